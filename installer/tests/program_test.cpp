// The drvsetup program itself: its command line, exit codes and what it leaves.
#include <gtest/gtest.h>

#include "plat/process.h"
#include "test_root.h"

namespace drvsetup {
namespace {

namespace fs = std::filesystem;

struct ProgramCase {
  const char* name;
  std::vector<std::string> arguments;  // after the folders
  uint32_t exitCode;
  bool libraryCopied;
};

TEST(DrvsetupProgram, CommandLinesGiveExitCodes) {
  const ProgramCase cases[] = {
      {"library", {"/library", "/noreboot"}, 0, true},
      {"tokens with blanks", {"/separately", "s1", "/library", "/noreboot", "/quiet"}, 0, true},
      {"invalid token", {"/library", "/bogus"}, 255, false},  // -1
      {"unsafe group", {"--group", "a\"b", "/library"}, 105, false},
      {"unknown option", {"--frobnicate"}, 109, false},
      {"help", {"--help"}, 0, false},
  };
  for (const ProgramCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = testing::PrivateRoot();
    testing::WriteFile(root / "pkg" / "lib" / "libsenctl.so", "senctl");
    // The unit and rules folders lie under the settings root: systemctl and udevadm are never run.
    plat::Process::Options options{DRVSETUP_PROGRAM,
                                   {"--root", root.string(), "--package-folder",
                                    (root / "pkg").string(), "--unit-dir", (root / "units").string(), "--rules-dir",
                                    (root / "rules").string(), "--service-program", "/opt/fp/bin/zynsvc"},
                                   root};
    options.arguments.insert(options.arguments.end(), c.arguments.begin(), c.arguments.end());
    plat::Process program = plat::Process::Start(options);
    ASSERT_TRUE(program.Valid());
    ASSERT_EQ(program.Wait(120000), plat::Process::WaitResult::Exited);
    EXPECT_EQ(program.ExitCode(), c.exitCode);
    EXPECT_EQ(fs::exists(root / "drive_c" / "Windows" / "System32" / "libsenctl.so"), c.libraryCopied);
  }
}

}  // namespace
}  // namespace drvsetup
