// Whole drvsetup runs in a private settings root: a package folder with
// drivers, the swipe-sensor package and libraries, the stand-in installer
// program on the search path, and system commands recorded instead of run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "osversion.h"
#include "plat/driver_store.h"
#include "plat/paths.h"
#include "plat/prompt.h"
#include "plat/registry.h"
#include "setup_flow.h"
#include "test_root.h"

namespace drvsetup {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// Hardware id of the USB sensor; the device tests add devices under this id, with and without an
// instance suffix, to see which ones a KUS install removes.
constexpr const char* kKusId = "USB\\VID_061A&PID_0200";

// SetUp builds a fresh package folder and machine description for whole RunDrvSetup runs, and the
// helpers read back what a run left behind: prompts, driver-store files, installer requests,
// recorded commands and the log.
class SetupRun : public ::testing::Test {
 protected:
  // Looping tests call SetUp again for each case; PrivateRoot wipes and recreates the same folder
  // each time, so every case starts from an empty root with cleared prompt records and the default
  // prompt policy.
  void SetUp() override {
    root_ = testing::PrivateRoot();
    // Null is passed here and in TearDown so that an OS version set by one case does not carry
    // into the next case or test.
    osSetVersion(nullptr);
    plat::Prompt::ClearRecords();
    plat::Prompt::ResetPolicy();
    machine_.packageFolder = root_ / "pkg";
    machine_.systemFolder = plat::paths::SystemFolder();
    machine_.unitFolder = root_ / "units";
    machine_.rulesFolder = root_ / "rules";
    machine_.sensorGroup = "fpsensor";
    // The first entry names a folder that does not exist, so finding the installer program has to
    // move past it to the folder that holds the test installer program.
    machine_.searchPath = std::string("/nonexistent:") + MSIEXEC_STANDIN_DIR;
    // Two minutes; the installer-failure cases set their own limits.
    machine_.installerTimeoutMs = 120000;
    machine_.serviceProgram = "/opt/fp/bin/zynsvc";
    // Each command is recorded as one space-joined line ({"systemctl","reboot"} becomes "systemctl
    // reboot") for Ran to match, and every command reports success, so nothing is enabled or
    // rebooted on the test machine.
    machine_.systemCommand = [this](const std::vector<std::string>& command) {
      std::string line;
      for (const std::string& part : command) line += (line.empty() ? "" : " ") + part;
      commands_.push_back(line);
      return true;
    };
    // Four driver folders: the KPC card sensor, two IC-Card variants that share the oz773 file
    // names, and the KUS USB sensor; the failure cases delete single files from these.
    const fs::path drivers = machine_.packageFolder / "drivers";
    Driver(drivers / "KPC40" / "WIN2KXP", "KPCDRV.SYS", "KPCDRV.inf", "kpcdrv.cat");
    Driver(drivers / "IC-Card" / "Vista", "oz773.sys", "oz773.inf", "oz773.cat");
    Driver(drivers / "IC-Card" / "Win2kXP", "oz773.sys", "oz773.inf", "oz773.cat");
    Driver(drivers / "KUS40" / "WIN2KXP", "KUSDRV.SYS", "KUSDRV.inf", "kusdrv.cat");
    // The swipe-sensor installer package under drivers/S1; the tests vary only whether it exists.
    WriteFile(Package(), "outside package");
    WriteFile(machine_.packageFolder / "lib" / "libsenctl.so", "senctl");
    WriteFile(machine_.packageFolder / "lib" / "libridgematch.so", "ridgematch");
    SetInstallerVersion("10.0");  // newer than 3, though its first digit is smaller
  }
  void TearDown() override {
    plat::Prompt::ResetPolicy();
    osSetVersion(nullptr);
  }

  // Writes a driver binary and an INF whose CatalogFile line names the catalog; the device tests
  // place store packages with the same line to mimic earlier installs of these drivers.
  static void Driver(const fs::path& folder, const std::string& binary, const std::string& inf,
                     const std::string& catalog) {
    WriteFile(folder / binary, "driver " + binary);
    WriteFile(folder / inf, "[Version]\nSignature=\"$Windows NT$\"\nCatalogFile=" + catalog + "\n");
  }
  // Path of the package the installer program is asked to install or remove; InstallRequest embeds
  // it.
  fs::path Package() const { return machine_.packageFolder / "drivers" / "S1" / "OstrelSensors_x86.msi"; }
  // Stores the Windows Installer version where drvsetup looks for it; the refusal cases show that
  // versions below 3 are refused and that a missing value is accepted.
  static void SetInstallerVersion(const std::string& version) {
    plat::RegistryKey(plat::RegHive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer")
        .SetString("Version", version);
  }
  // Writes the behaviour file the test installer program follows, such as "[Run] ExitCode=n" or
  // "Hang=1" in the failure cases.
  void InstallerBehaves(const std::string& ini) const { WriteFile(root_ / "msiexec" / "behaviour.ini", ini); }

  // Each run of the test installer program appends one line to requests.txt, in the form
  // InstallRequest builds; with no runs ReadFile finds no file and returns an empty string, which
  // gives an empty list.
  std::vector<std::string> InstallerRuns() const {
    std::vector<std::string> lines;
    std::istringstream text(ReadFile(root_ / "msiexec" / "requests.txt"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
  // For "/i" this gives "/i", a tab, the package path, a tab, "/passive", a tab and "/norestart",
  // the exact line a run must leave.
  std::string InstallRequest(const char* verb) const {
    return std::string(verb) + "\t" + Package().string() + "\t/passive\t/norestart";
  }
  // Texts of the boxes shown since SetUp cleared the records, in the order they appeared.
  static std::vector<std::string> BoxTexts() {
    std::vector<std::string> texts;
    for (const plat::PromptRecord& box : plat::Prompt::Records()) texts.push_back(box.text);
    return texts;
  }
  // Every file name in the driver store's INF folder, compiled .PNF files included, sorted so that
  // lists compare without depending on directory order.
  static std::vector<std::string> InfPackages() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(plat::DriverStore::InfFolder()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Exact match against the joined command lines that systemCommand recorded.
  bool Ran(const std::string& command) const {
    return std::find(commands_.begin(), commands_.end(), command) != commands_.end();
  }
  // A successful run leaves this empty; failure lines contain "] " followed by the step name and a
  // colon, which the failure tests search for.
  std::string Log() const { return ReadFile(machine_.packageFolder / "DrvSetup.log"); }
  fs::path SystemFile(const char* name) const { return machine_.systemFolder / name; }

  // This test's private folder, also exported as FPSUITE_ROOT by PrivateRoot.
  fs::path root_;
  // Machine description passed to every RunDrvSetup call; tests change single fields before
  // running.
  Machine machine_;
  // Command lines recorded by systemCommand; SetUp does not clear them, so a looping test also
  // sees the commands of its earlier cases.
  std::vector<std::string> commands_;
};

TEST_F(SetupRun, AllInstallsDriversServiceAndLibraries) {
  EXPECT_EQ(RunDrvSetup("/all/noreboot", machine_), kDone);
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Installation is successful."});
  EXPECT_EQ(ReadFile(SystemFile("drivers/KPCDRV.SYS")), "driver KPCDRV.SYS");
  EXPECT_EQ(ReadFile(SystemFile("drivers/oz773.sys")), "driver oz773.sys");
  EXPECT_EQ(ReadFile(SystemFile("drivers/KUSDRV.SYS")), "driver KUSDRV.SYS");
  // The store starts empty, so the three new packages take the numbers 0 to 2.
  EXPECT_EQ(InfPackages(), (std::vector<std::string>{"oem0.inf", "oem1.inf", "oem2.inf"}));
  // The rule carries the vendor part of the hardware id in lower case, "061a" for VID_061A.
  EXPECT_NE(ReadFile(machine_.rulesFolder / "60-fpsuite-kusdrv.rules").find("ATTRS{idVendor}==\"061a\""),
            std::string::npos);
  // The rule gives access to the group named in machine_.sensorGroup.
  EXPECT_NE(ReadFile(machine_.rulesFolder / "60-fpsuite-oz773.rules").find("GROUP=\"fpsensor\""), std::string::npos);
  EXPECT_FALSE(fs::exists(machine_.rulesFolder / "60-fpsuite-kpcdrv.rules"));  // a card sensor: no USB node
  // The swipe-sensor package runs once (for S1), the service unit is in place and enabled.
  EXPECT_EQ(InstallerRuns(), std::vector<std::string>{InstallRequest("/i")});
  // The unit's ExecStart is machine_.serviceProgram as given, and an [Install] section is needed
  // for enabling it.
  const std::string unit = ReadFile(machine_.unitFolder / "zynsvc.service");
  EXPECT_NE(unit.find("\nExecStart=/opt/fp/bin/zynsvc\n"), std::string::npos);
  EXPECT_NE(unit.find("[Install]"), std::string::npos);
  EXPECT_TRUE(Ran("systemctl enable --now zynsvc.service"));
  EXPECT_EQ(ReadFile(SystemFile("libsenctl.so")), "senctl");
  EXPECT_EQ(ReadFile(SystemFile("libridgematch.so")), "ridgematch");
  EXPECT_FALSE(Ran("systemctl reboot"));
  EXPECT_EQ(Log(), "");
}

// One row per command line: which of the three driver binaries reach the system folder, whether
// the installer program ran, and whether the libraries were copied.
struct SelectionCase {
  const char* line;
  bool kpc, oz773, kus, package, libraries;
};

// /device installs all drivers and the package but no libraries; /separately takes a comma list in
// any case ("kpc, s1"); S2 brings the oz773 driver plus the package; /library alone copies only
// the libraries.
const SelectionCase kSelections[] = {
    {"/device/noreboot/quiet", true, true, true, true, false},
    {"/separately kpc, s1 /library/noreboot", true, false, false, true, true},
    {"/separately KUS/noreboot", false, false, true, false, false},
    {"/separately S2/noreboot", false, true, false, true, false},
    {"/library/noreboot", false, false, false, false, true},
};

TEST_F(SetupRun, SelectionsInstallWhatTheyName) {
  for (const SelectionCase& c : kSelections) {
    SCOPED_TRACE(c.line);
    // Re-running SetUp empties the root, so each line is checked against a fresh machine.
    SetUp();
    EXPECT_EQ(RunDrvSetup(c.line, machine_), kDone);
    EXPECT_EQ(fs::exists(SystemFile("drivers/KPCDRV.SYS")), c.kpc);
    EXPECT_EQ(fs::exists(SystemFile("drivers/oz773.sys")), c.oz773);
    EXPECT_EQ(fs::exists(SystemFile("drivers/KUSDRV.SYS")), c.kus);
    EXPECT_EQ(InstallerRuns().size(), c.package ? 1u : 0u);
    EXPECT_EQ(fs::exists(SystemFile("libsenctl.so")), c.libraries);
  }
}

// With a command line of only spaces the choices come from drvsetup.ini in the package folder:
// only KUS and the libraries are on, Quiet=1 suppresses every box, and with S1, S2 and S1Service
// at 0 the installer program never runs.
TEST_F(SetupRun, IniFileIsReadWhenTheCommandLineIsEmpty) {
  WriteFile(machine_.packageFolder / "drvsetup.ini",
            "[Device]\nKPC=0\nKUS=1\nDUO=0\nS1=0\nS2=0\n[Library]\nLib=1\n[Service]\nS1Service=0\n"
            "[Option]\nReboot=0\nQuiet=1\n");
  EXPECT_EQ(RunDrvSetup("  ", machine_), kDone);
  EXPECT_TRUE(fs::exists(SystemFile("drivers/KUSDRV.SYS")));
  EXPECT_FALSE(fs::exists(SystemFile("drivers/KPCDRV.SYS")));
  EXPECT_TRUE(fs::exists(SystemFile("libsenctl.so")));
  EXPECT_TRUE(InstallerRuns().empty());
  EXPECT_TRUE(BoxTexts().empty());
}

// Install and removal run in one root and append to the same requests file, so the /i and /x
// requests appear in that order; removal also disables the unit through systemctl.
TEST_F(SetupRun, ServiceIsInstalledAndRemoved) {
  EXPECT_EQ(RunDrvSetup("/service/noreboot", machine_), kDone);
  EXPECT_TRUE(fs::exists(machine_.unitFolder / "zynsvc.service"));
  EXPECT_FALSE(fs::exists(SystemFile("drivers/KUSDRV.SYS")));
  EXPECT_EQ(RunDrvSetup("/uninstallservice/noreboot", machine_), kDone);
  EXPECT_FALSE(fs::exists(machine_.unitFolder / "zynsvc.service"));
  EXPECT_TRUE(Ran("systemctl disable --now zynsvc.service"));
  EXPECT_EQ(InstallerRuns(), (std::vector<std::string>{InstallRequest("/i"), InstallRequest("/x")}));
  EXPECT_EQ(BoxTexts(),
            (std::vector<std::string>{"Installation is successful.", "Service Uninstallation is successful."}));
}

// /quiet alone installs the drivers and the service but not the libraries, shows no box and
// reboots without asking.
TEST_F(SetupRun, QuietInstallsEverythingAndRestartsWithoutAsking) {
  EXPECT_EQ(RunDrvSetup("/quiet", machine_), kDone);
  EXPECT_TRUE(BoxTexts().empty());
  EXPECT_TRUE(fs::exists(SystemFile("drivers/KPCDRV.SYS")));
  EXPECT_TRUE(fs::exists(machine_.unitFolder / "zynsvc.service"));
  EXPECT_FALSE(fs::exists(SystemFile("libsenctl.so")));
  EXPECT_TRUE(Ran("systemctl reboot"));
}

TEST_F(SetupRun, RestartOnlyWhenTheAdministratorSaysYes) {
  // No must come first: commands_ keeps every case's lines, so a reboot recorded by the Yes case
  // would make the No case's check fail.
  for (plat::PromptAnswer answer : {plat::PromptAnswer::No, plat::PromptAnswer::Yes}) {
    SetUp();
    // The policy answers the box in place of a person; /library without /noreboot asks once, with
    // Yes and No buttons.
    plat::Prompt::SetPolicy([answer](const plat::PromptRecord&) { return answer; });
    EXPECT_EQ(RunDrvSetup("/library", machine_), kDone);
    ASSERT_EQ(plat::Prompt::Records().size(), 1u);
    EXPECT_EQ(plat::Prompt::Records()[0].text,
              "Installation complete.\nThe PC will be restarted. Would you like to restart now?");
    EXPECT_EQ(plat::Prompt::Records()[0].buttons, plat::PromptButtons::YesNo);
    EXPECT_EQ(Ran("systemctl reboot"), answer == plat::PromptAnswer::Yes);
  }
}

TEST_F(SetupRun, RefusalsAndWhichBoxesQuietKeeps) {
  // osMinor comes last, with a default of 1, so most rows can leave it out.
  struct Case {
    const char* line;
    int osMajor;
    const char* installerVersion;
    int result;
    std::vector<std::string> boxes;
    int osMinor = 1;
  };
  // An invalid option and an old installer version are reported even under /quiet, while an
  // unsupported OS under /quiet shows no box.
  const Case cases[] = {
      {"/quiet/bogus", 6, "10.0", kInvalidOption, {"It is invalid option."}},
      // Windows 2000, XP and Server 2003 (5.0 to 5.2) and 6.x; no other 5.x.
      {"/noreboot", 5, "10.0", kDone, {"Installation is successful."}, 0},
      {"/noreboot", 5, "10.0", kDone, {"Installation is successful."}, 2},
      {"/noreboot", 5, "10.0", kUnsupportedSystem, {"This OS version is not supported."}, 3},
      {"/noreboot", 6, "10.0", kDone, {"Installation is successful."}, 3},
      {"/quiet", 6, "2.0", kUnsupportedSystem, {"Please install higher than Windows Installer 3."}},
      {"/noreboot", 6, "2.9.1", kUnsupportedSystem, {"Please install higher than Windows Installer 3."}},
      {"/quiet", 4, "10.0", kUnsupportedSystem, {}},
      {"/noreboot", 4, "10.0", kUnsupportedSystem, {"This OS version is not supported."}},
      {"/noreboot", 7, "10.0", kUnsupportedSystem, {"This OS version is not supported."}},
      {"/noreboot", 5, "3", kDone, {"Installation is successful."}},
      {"/noreboot", 6, nullptr, kDone, {"Installation is successful."}},  // a fresh machine's installer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " on " + std::to_string(c.osMajor) + "." + std::to_string(c.osMinor) + " with " +
                 (c.installerVersion ? c.installerVersion : "no recorded installer version"));
    SetUp();
    // Each case runs on an NT platform of the given major.minor version.
    const OsVersionInfo os{OS_PLATFORM_NT, c.osMajor, c.osMinor};
    osSetVersion(&os);
    if (c.installerVersion) {
      SetInstallerVersion(c.installerVersion);
    } else {
      // The null row removes the Version value, so no installer version is recorded, and the run
      // still succeeds.
      plat::RegistryKey(plat::RegHive::LocalMachine, kInstallerKey).DeleteValue("Version");
    }
    EXPECT_EQ(RunDrvSetup(c.line, machine_), c.result);
    EXPECT_EQ(BoxTexts(), c.boxes);
  }
}

TEST_F(SetupRun, PresentDeviceIsRemovedWithItsPackagesAndTheNewOneRegistered) {
  const fs::path inf = plat::DriverStore::InfFolder();
  // The USB sensor is present as a device bound to oem4.inf, and oem5.inf carries the same
  // catalog; an unrelated device is bound to oem6.inf, which has another catalog.
  WriteFile(inf / "oem4.inf", "[Version]\nCatalogFile=kusdrv.cat\n");
  WriteFile(inf / "oem4.PNF", "compiled");
  WriteFile(inf / "oem5.inf", "[Version]\nCatalogFile=kusdrv.cat\n");  // an older copy of the package
  WriteFile(inf / "oem5.PNF", "compiled");
  WriteFile(inf / "oem6.inf", "[Version]\nCatalogFile=other.cat\n");
  // Device records hold an instance id, hardware ids and the bound INF; the instance id here is
  // the hardware id plus an instance suffix.
  ASSERT_TRUE(plat::DriverStore::AddDevice({std::string(kKusId) + "\\5&2A3B", {kKusId}, "oem4.inf"}));
  ASSERT_TRUE(plat::DriverStore::AddDevice({"USB\\VID_0B97&PID_7732\\1", {"USB\\VID_0B97&PID_7732"}, "oem6.inf"}));
  EXPECT_EQ(RunDrvSetup("/separately KUS/noreboot/quiet", machine_), kDone);
  // Only the unrelated device remains, oem4 and oem5 are gone together with their .PNF files, and
  // the new KUS package took oem0 with its INF copied byte for byte.
  const auto devices = plat::DriverStore::Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].instanceId, "USB\\VID_0B97&PID_7732\\1");
  EXPECT_EQ(InfPackages(), (std::vector<std::string>{"oem0.inf", "oem6.inf"}));
  EXPECT_EQ(ReadFile(inf / "oem0.inf"), "[Version]\nSignature=\"$Windows NT$\"\nCatalogFile=kusdrv.cat\n");
}

// A device whose hardware id only starts with kKusId (one extra character) is not the sensor: the
// device and its oem4 package stay, and the new package still takes oem0.
TEST_F(SetupRun, DeviceWithALongerIdIsLeftAlone) {
  const fs::path inf = plat::DriverStore::InfFolder();
  WriteFile(inf / "oem4.inf", "[Version]\nCatalogFile=kusdrv.cat\n");
  ASSERT_TRUE(plat::DriverStore::AddDevice({std::string(kKusId) + "1\\7", {std::string(kKusId) + "1"}, "oem4.inf"}));
  EXPECT_EQ(RunDrvSetup("/separately KUS/noreboot/quiet", machine_), kDone);
  EXPECT_EQ(plat::DriverStore::Devices().size(), 1u);
  EXPECT_EQ(InfPackages(), (std::vector<std::string>{"oem0.inf", "oem4.inf"}));
}

// A PCMCIA device with no hardware ids, bound to a package with the card driver's catalog, is
// removed together with oem3 when KPC is installed, leaving only the new oem0.
TEST_F(SetupRun, CardSensorUnderAnOlderIdIsRemovedToo) {
  const fs::path inf = plat::DriverStore::InfFolder();
  WriteFile(inf / "oem3.inf", "[Version]\nCatalogFile=kpcdrv.cat\n");
  ASSERT_TRUE(plat::DriverStore::AddDevice(
      {"PCMCIA\\RVK-FINGERPRINT_SENSOR_PC_CARD_ADAPTER_2-A5DA\\1", {}, "oem3.inf"}));
  EXPECT_EQ(RunDrvSetup("/separately KPC/noreboot/quiet", machine_), kDone);
  EXPECT_TRUE(plat::DriverStore::Devices().empty());
  EXPECT_EQ(InfPackages(), std::vector<std::string>{"oem0.inf"});
}

// Each row deletes one file under drivers/ and expects the selection's failure code, a single
// "Fail to copy Driver." box captioned for the selection, and three log lines tagged with the
// failing step.
TEST_F(SetupRun, DriverFailuresGiveTheirCodeCaptionAndLogLines) {
  struct Case {
    const char* line;
    const char* missing;  // under drivers/
    int result;
    const char* caption;
  };
  // DUO needs both the IC-Card Vista files and the KUS files, so losing either fails it; S2 needs
  // the IC-Card Vista files.
  const Case cases[] = {
      {"/separately KPC/noreboot", "KPC40/WIN2KXP/KPCDRV.SYS", kCardSensorFailed, "KPC-40 Install"},
      {"/separately DUO/noreboot", "IC-Card/Vista/oz773.sys", kCombinedSensorFailed, "KUSB40-DUO Install"},
      {"/separately S2/noreboot", "IC-Card/Vista/oz773.sys", kS2Failed, "S2 Install"},
      {"/separately KUS/noreboot", "KUS40/WIN2KXP/KUSDRV.SYS", kUsbSensorFailed, "KUS-40 Install"},
      {"/separately DUO/noreboot", "KUS40/WIN2KXP/KUSDRV.SYS", kCombinedSensorFailed, "KUSB40-DUO Install"},
      {"/separately KUS/noreboot", "KUS40/WIN2KXP/KUSDRV.inf", kUsbSensorFailed, "KUS-40 Install"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " without " + c.missing);
    SetUp();
    fs::remove(machine_.packageFolder / "drivers" / c.missing);
    EXPECT_EQ(RunDrvSetup(c.line, machine_), c.result);
    ASSERT_EQ(plat::Prompt::Records().size(), 1u);
    EXPECT_EQ(plat::Prompt::Records()[0].text, "Fail to copy Driver.");
    EXPECT_EQ(plat::Prompt::Records()[0].caption, c.caption);
    const std::string log = Log();
    // A missing .inf fails when the INF is copied into the store (SetupCopyOEMInf tag); any other
    // missing file fails in the binary copy (CopyFileReadOnly tag).
    const bool binary = std::string(c.missing).find(".inf") == std::string::npos;
    const std::string tag = binary ? "] CopyFileReadOnly:" : "] SetupCopyOEMInf:";
    int lines = 0;
    // Counts the tag's occurrences, searching on from one past each hit.
    for (std::size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) ++lines;
    EXPECT_EQ(lines, 3) << log;
    // The first line carries the system's error number: the missing file's.
    EXPECT_EQ(log.find(tag), log.find(tag + std::to_string(ENOENT) + "\n")) << log;
  }
}

// A group name holding a quote and a comma is refused before any rule is written: the KUS install
// fails, no rule file exists, and the log names the UdevRule step.
TEST_F(SetupRun, AGroupNameThatIsNotPlainNeverReachesARule) {
  machine_.sensorGroup = "x\", RUN+=\"/bin/sh";
  EXPECT_EQ(RunDrvSetup("/separately KUS/noreboot/quiet", machine_), kUsbSensorFailed);
  EXPECT_FALSE(fs::exists(machine_.rulesFolder / "60-fpsuite-kusdrv.rules"));
  EXPECT_NE(Log().find("] UdevRule:the group name"), std::string::npos) << Log();
}

// Each row sets how the installer program behaves or whether it can be found, and expects a
// failure code, one box with the given caption, a log fragment, and no unit file after any
// failure.
TEST_F(SetupRun, InstallerProgramFailuresAreBoundedAndReported) {
  struct Case {
    const char* name;
    const char* line;
    const char* behaviour;
    bool onPath;
    int result;
    const char* caption;
    const char* logged;
  };
  const Case cases[] = {
      {"exit code", "/service/noreboot", "[Run]\nExitCode=67\n", true, kServiceInstallFailed, "S2 Install",
       "] OstrelMsi:67\n"},
      {"S1 package", "/separately S1/noreboot", "[Run]\nExitCode=1\n", true, kS1Failed, "S1 Install",
       "] OstrelMsi:1\n"},
      {"never ends", "/service/noreboot", "[Run]\nHang=1\n", true, kServiceInstallFailed, "S2 Install",
       "did not finish within"},
      {"not on the path", "/service/noreboot", "", false, kServiceInstallFailed, "S2 Install",
       "] FindExecutable:2\n"},
      // An installer program the system cannot start: its error number is logged.
      {"cannot start", "/service/noreboot", "", false, kServiceInstallFailed, "S2 Install", "] CreateProcess:8\n"},
      {"cannot start removal", "/uninstallservice/noreboot", "", false, kServiceRemoveFailed, "DrvSetup",
       "] CreateProcess:8\n"},
      {"removal", "/uninstallservice/noreboot", "[Run]\nExitCode=67\n", true, kServiceRemoveFailed, "DrvSetup",
       "] OstrelMsi:67\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    InstallerBehaves(c.behaviour);
    // The program that never ends is stopped after half a second; the others
    // have a minute, so a slow start under load still ends on its own.
    machine_.installerTimeoutMs = std::string(c.behaviour).find("Hang") != std::string::npos ? 500 : 60'000;
    // The path now holds only folders without an installer program.
    if (!c.onPath) machine_.searchPath = ".:" + (root_ / "pkg").string();
    // rfind at position 0 tests for the prefix "cannot start", which matches both rows of that
    // name.
    if (std::string(c.name).rfind("cannot start", 0) == 0) {
      // A file named msiexec that is not a valid program, made executable for its owner and the
      // only folder on the path, so it is found but cannot be started.
      const fs::path broken = root_ / "broken" / "msiexec";
      WriteFile(broken, "\x01\x02\x03 not a program");
      fs::permissions(broken, fs::perms::owner_all);
      machine_.searchPath = broken.parent_path().string();
    }
    EXPECT_EQ(RunDrvSetup(c.line, machine_), c.result);
    ASSERT_EQ(plat::Prompt::Records().size(), 1u);
    EXPECT_EQ(plat::Prompt::Records()[0].caption, c.caption);
    if (c.logged) {
      EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    }
    // Install rows expect no unit once the installer program has failed; removal rows run in a
    // fresh root where no unit was ever written.
    if (c.result != kDone) {
      EXPECT_FALSE(fs::exists(machine_.unitFolder / "zynsvc.service"));
    }
  }
}

// A line break in the service program path would add a line of its own to the unit, so the run
// must fail with no unit written and a ServiceUnit log line; removing the package and setting
// installer 1.0 leave only the unit step in play.
TEST_F(SetupRun, AServiceProgramPathWithALineBreakWritesNoUnit) {
  fs::remove(Package());
  SetInstallerVersion("1.0");
  machine_.serviceProgram = "/opt/fp/bin/zynsvc\nExecStartPre=/bin/sh -c id";
  EXPECT_EQ(RunDrvSetup("/service/noreboot/quiet", machine_), kServiceInstallFailed);
  EXPECT_FALSE(fs::exists(machine_.unitFolder / "zynsvc.service"));
  EXPECT_NE(Log().find("ServiceUnit:"), std::string::npos) << Log();
}

// Without the package file the installer program is never run and its version is not checked, so
// the unit alone is installed.
TEST_F(SetupRun, WithoutTheOutsidePackageOnlyTheServiceUnitIsInstalled) {
  fs::remove(Package());
  SetInstallerVersion("1.0");  // not asked: nothing runs through the installer program
  EXPECT_EQ(RunDrvSetup("/service/noreboot/quiet", machine_), kDone);
  EXPECT_TRUE(InstallerRuns().empty());
  EXPECT_TRUE(fs::exists(machine_.unitFolder / "zynsvc.service"));
}

}  // namespace
}  // namespace drvsetup
