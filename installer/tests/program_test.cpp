// The drvsetup program itself: its command line, exit codes and what it leaves.
#include <gtest/gtest.h>

#include <signal.h>

#include "plat/clock.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "test_root.h"

namespace drvsetup {
namespace {

namespace fs = std::filesystem;

// exitCode is what the parent sees, the low eight bits of drvsetup's result, so -1 appears as 255
// and -3 as 253.
struct ProgramCase {
  const char* name;
  std::vector<std::string> arguments;  // after the folders
  uint32_t exitCode;
  bool libraryCopied;
};

TEST(DrvsetupProgram, CommandLinesGiveExitCodes) {
  // A --group value with a quote and an unknown option end with 2 and copy nothing, --help ends
  // with 0 without copying, and only the valid /library lines copy.
  const ProgramCase cases[] = {
      {"library", {"/library", "/noreboot"}, 0, true},
      {"tokens with blanks", {"/separately", "s1", "/library", "/noreboot", "/quiet"}, 0, true},
      {"invalid token", {"/library", "/bogus"}, 255, false},  // -1
      {"unsafe group", {"--group", "a\"b", "/library"}, 2, false},
      {"unknown option", {"--frobnicate"}, 2, false},
      {"help", {"--help"}, 0, false},
  };
  for (const ProgramCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = testing::PrivateRoot();
    // One SDK library makes up the whole package, so the copy's result shows in a single file.
    testing::WriteFile(root / "pkg" / "lib" / "libsenctl.so", "senctl");
    // The unit and rules folders lie under the settings root: systemctl and udevadm are never run.
    plat::Process::Options options{DRVSETUP_PROGRAM,
                                   {"--root", root.string(), "--package-folder",
                                    (root / "pkg").string(), "--unit-dir", (root / "units").string(), "--rules-dir",
                                    (root / "rules").string(), "--service-program", "/opt/fp/bin/zynsvc"},
                                   root};
    // The case's tokens follow the folder options, so "--group" and "--frobnicate" are read
    // together with them.
    options.arguments.insert(options.arguments.end(), c.arguments.begin(), c.arguments.end());
    plat::Process program = plat::Process::Start(options);
    ASSERT_TRUE(program.Valid());
    ASSERT_EQ(program.Wait(120000), plat::Process::WaitResult::Exited);
    EXPECT_EQ(program.ExitCode(), c.exitCode);
    // With --root, the system folder lies under root/drive_c/Windows/System32.
    EXPECT_EQ(fs::exists(root / "drive_c" / "Windows" / "System32" / "libsenctl.so"), c.libraryCopied);
  }
}

// Without --package-folder drvsetup installs from the package the build made
// (and installs): the drivers of every model and the SDK libraries.
TEST(DrvsetupProgram, InstallsFromThePackageTheBuildMade) {
  const fs::path root = testing::PrivateRoot();
  plat::Process program = plat::Process::Start(
      {DRVSETUP_PROGRAM,
       {"--root", root.string(), "--unit-dir", (root / "units").string(), "--rules-dir", (root / "rules").string(),
        "/device/library/noreboot/quiet"},
       root});
  ASSERT_TRUE(program.Valid());
  ASSERT_EQ(program.Wait(120000), plat::Process::WaitResult::Exited);
  EXPECT_EQ(program.ExitCode(), 0u);
  const fs::path system = root / "drive_c" / "Windows" / "System32";
  for (const char* file : {"drivers/KPCDRV.SYS", "drivers/oz773.sys", "drivers/KUSDRV.SYS", "libsenctl.so",
                           "libridgext.so", "libridgematch.so", "libswipectl.so"})
    EXPECT_TRUE(fs::exists(system / file)) << file;
  // The device step also writes the udev rules of the KUS driver into --rules-dir.
  EXPECT_TRUE(fs::exists(root / "rules" / "60-fpsuite-kusdrv.rules"));
}

// SIGTERM while the installer program runs: drvsetup stops that program and
// ends with the step's failure, leaving no process behind.
TEST(DrvsetupProgram, AStopSignalEndsTheRunAndItsInstallerProgram) {
  const fs::path root = testing::PrivateRoot();
  // An S1 .msi in the package gives the service step something to run the installer program on.
  testing::WriteFile(root / "pkg" / "drivers" / "S1" / "OstrelSensors_x86.msi", "package");
  testing::WriteFile(root / "msiexec" / "behaviour.ini", "[Run]\nHang=1\n");
  // Records the installer version that drvsetup reads through InstallerVersion.
  plat::RegistryKey(plat::RegHive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer")
      .SetString("Version", "5.0");
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The child takes its environment at Start, so the folder MSIEXEC_STANDIN_DIR names is searched
  // first for msiexec. PATH is restored right after for the tests that follow.
  setenv("PATH", (std::string(MSIEXEC_STANDIN_DIR) + ":" + path).c_str(), 1);
  plat::Process program = plat::Process::Start(
      {DRVSETUP_PROGRAM,
       {"--root", root.string(), "--package-folder", (root / "pkg").string(), "--unit-dir",
        (root / "units").string(), "--rules-dir", (root / "rules").string(), "/service/noreboot/quiet"},
       root});
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(program.Valid());
  int installer = 0;
  // Polls pid.txt every 20 ms for up to 60 s, until the file yields a positive process id.
  for (int waited = 0; waited < 60000 && installer <= 0; waited += 20) {
    std::istringstream(testing::ReadFile(root / "msiexec" / "pid.txt")) >> installer;
    if (installer <= 0) plat::Sleep(20);
  }
  ASSERT_GT(installer, 0) << "the installer program did not start";
  // SIGTERM goes to drvsetup alone, so drvsetup itself must end the installer program, as Exists
  // checks below.
  ASSERT_EQ(::kill(program.Id(), SIGTERM), 0);
  ASSERT_EQ(program.Wait(60000), plat::Process::WaitResult::Exited);
  EXPECT_EQ(program.ExitCode(), 253u);  // -3: the service was not installed
  EXPECT_FALSE(plat::Process::Exists(installer));
  // The log lies in the package folder and records the stop.
  EXPECT_NE(testing::ReadFile(root / "pkg" / "DrvSetup.log").find("] OstrelMsi:stopped on request"), std::string::npos);
  // The failed step leaves no unit file behind.
  EXPECT_FALSE(fs::exists(root / "units" / "zynsvc.service"));
}

}  // namespace
}  // namespace drvsetup
