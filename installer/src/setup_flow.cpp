/*
 * Runs the setup. RunDrvSetup takes its Settings from the command line, or from drvsetup.ini when
 * the line is blank. RunSetup then checks the system and the installer program's version before
 * handing off to Run. Run either removes the service or installs in a fixed order: the KPC driver,
 * the IC-Card driver for DUO or S2, the KUS driver for KUS or DUO, the service package, the
 * libraries, and finally a udev trigger and the restart. The first failing step ends the run with
 * its code, with a Stop box when messages are on.
 */
#include "setup_flow.h"

#include <fstream>
#include <system_error>

#include "driver_install.h"
#include "file_copy.h"
#include "library_copy.h"
#include "osversion.h"
#include "plat/paths.h"
#include "plat/prompt.h"
#include "plat/registry.h"

namespace drvsetup {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCaption = "DrvSetup";
constexpr const char* kCopyFailed = "Fail to copy Driver.";

// Holds references, so the Settings and Machine must outlive it; RunSetup builds it as a local of
// its own call.
struct Run {
  const Settings& settings;
  const Machine& machine;
  SetupLog log;

  bool Messages() const { return settings.messages != 0; }
  void Box(const char* text, const char* caption, plat::PromptIcon icon) const {
    if (Messages()) plat::Prompt::Show(text, caption, plat::PromptButtons::Ok, icon);
  }
  // The code is returned whether or not a box is shown.
  int Fail(const char* text, const char* caption, int code) const {
    Box(text, caption, plat::PromptIcon::Stop);
    return code;
  }

  int Restart() const {
    // A failed restart request is only logged and the run still reports kDone; without a system
    // command nothing is requested.
    if (machine.systemCommand && !machine.systemCommand({"systemctl", "reboot"}))
      log.Write("Restart:the restart could not be requested\n");
    return kDone;
  }

  // Asks for the restart when boxes are shown; restarts without asking otherwise.
  int OfferRestart(const char* question) const {
    // In quiet mode Messages() is false, so the restart happens without asking; any answer but Yes
    // ends with kDone and no restart.
    if (Messages() &&
        plat::Prompt::Show(question, kCaption, plat::PromptButtons::YesNo, plat::PromptIcon::Question) !=
            plat::PromptAnswer::Yes)
      return kDone;
    return Restart();
  }

  // The installer program must be newer than version 2 when a package is run through it.
  bool InstallerRecentEnough() const {
    std::error_code ec;
    const fs::path package =
        plat::paths::FindNoCase(machine.packageFolder / "drivers" / "S1" / "OstrelSensors_x86.msi");
    // Without the package nothing runs through the installer, so any version will do.
    if (!fs::is_regular_file(package, ec)) return true;
    // "3" means version 3 or above: "3.1" passes and "2.0" fails. An empty version reads as 0 and
    // fails.
    return CompareVersions(InstallerVersion(), "3") >= 0;
  }

  bool InstallDriver(const char* folder, const char* driver, const char* inf, const char* catalog,
                     const char* hardwareId) const {
    const fs::path source = machine.packageFolder / "drivers" / folder;
    const fs::path drivers = machine.systemFolder / "drivers";
    // Source files are looked up case-insensitively in the package; the target is drivers/<driver>
    // in the system folder.
    DriverJob job{hardwareId,
                  catalog,
                  drivers,
                  plat::paths::FindNoCase(source / driver),
                  drivers / driver,
                  plat::paths::FindNoCase(source / inf)};
    // The rule is written only after the driver step returned exactly 1.
    if (InstallSensorDriver(job, log) != 1) return false;
    return WriteUdevRule(hardwareId, catalog);
  }

  // The rule that gives the sensor's device nodes to the sensor group.
  bool WriteUdevRule(std::string_view hardwareId, std::string_view catalog) const {
    if (!ValidGroupName(machine.sensorGroup)) {
      log.Write("UdevRule:the group name \"" + machine.sensorGroup + "\" is not a plain group name\n");
      return false;
    }
    if (HasControlCharacters(hardwareId)) {
      log.Write("UdevRule:the hardware id holds control characters\n");
      return false;
    }
    const std::string rule = UdevRuleText(hardwareId, machine.sensorGroup);
    // Tested after the checks above, so a bad group name fails even for a device that needs no
    // rule.
    if (rule.empty()) return true;  // no USB device: nothing for udev to do
    std::error_code ec;
    fs::create_directories(machine.rulesFolder, ec);
    // Named after the catalog, so "kusdrv.cat" gives 60-fpsuite-kusdrv.rules. Each driver has its
    // own file, and a rerun overwrites it.
    const fs::path file = machine.rulesFolder / ("60-fpsuite-" + fs::path(catalog).stem().string() + ".rules");
    std::ofstream out(file, std::ios::trunc | std::ios::binary);
    out << rule;
    if (!out.flush()) {
      log.Write("UdevRule:cannot write " + file.string() + "\n");
      return false;
    }
    // The results of udevadm are ignored; only writing the rule file decides the step.
    if (machine.systemCommand) {
      machine.systemCommand({"udevadm", "control", "--reload-rules"});
      machine.systemCommand({"udevadm", "trigger", "--subsystem-match=usb"});
    }
    return true;
  }

  int Remove() const {
    if (RunServicePackage(false, machine, log) <= 0)
      return Fail("Service Uninstallation is failed.", kCaption, kServiceRemoveFailed);
    if (!settings.reboot) {
      Box("Service Uninstallation is successful.", kCaption, plat::PromptIcon::Information);
      return kDone;
    }
    return OfferRestart("Service Uninstallation is successful.\nThe PC will be restarted. Would you like to restart now?");
  }

  int Install(bool vista) const {
    const uint8_t d = settings.devices;
    if ((d & kDeviceKPC) &&
        !InstallDriver("KPC40/WIN2KXP", "KPCDRV.SYS", "KPCDRV.inf", "kpcdrv.cat",
                       "PCMCIA\\QRT-FINGERPRINT_SENSOR_PC_CARD_ADAPTER_2-E942"))
      return Fail(kCopyFailed, "KPC-40 Install", kCardSensorFailed);
    // One IC-Card driver serves both DUO and S2; when it fails with both chosen, DUO's code is
    // reported.
    if ((d & (kDeviceDUO | kDeviceS2)) &&
        !InstallDriver(vista ? "IC-Card/Vista" : "IC-Card/Win2kXP", "oz773.sys", "oz773.inf", "oz773.cat",
                       "USB\\VID_0B97&PID_7732")) {
      if (d & kDeviceDUO) return Fail(kCopyFailed, "KUSB40-DUO Install", kCombinedSensorFailed);
      return Fail(kCopyFailed, "S2 Install", kS2Failed);
    }
    // DUO also needs the KUS driver; when both KUS and DUO are chosen and it fails, KUS's code is
    // reported.
    if ((d & (kDeviceKUS | kDeviceDUO)) &&
        !InstallDriver("KUS40/WIN2KXP", "KUSDRV.SYS", "KUSDRV.inf", "kusdrv.cat", "USB\\VID_061A&PID_0200")) {
      if (d & kDeviceKUS) return Fail(kCopyFailed, "KUS-40 Install", kUsbSensorFailed);
      return Fail(kCopyFailed, "KUSB40-DUO Install", kCombinedSensorFailed);
    }
    const char* swipeCaption = (d & kDeviceS1) ? "S1 Install" : "S2 Install";
    // Choosing S1 or S2 runs the service package whatever settings.service says. The check below
    // runs it only when neither was chosen, so it runs at most once.
    const bool swipe = (d & (kDeviceS1 | kDeviceS2)) != 0;
    if (swipe && RunServicePackage(true, machine, log) <= 0)
      return Fail("Fail to copy Driver.(Msi)", swipeCaption, (d & kDeviceS1) ? kS1Failed : kS2Failed);
    if (settings.service == kServiceInstall && !swipe && RunServicePackage(true, machine, log) <= 0)
      return Fail("Service install failed.(Msi)", swipeCaption, kServiceInstallFailed);
    // Only the value 1 copies the libraries.
    if (settings.library == 1) {
      // An empty library folder falls back to the package's own lib folder.
      const fs::path libraries = machine.libraryFolder.empty() ? machine.packageFolder / "lib" : machine.libraryFolder;
      const int code = CopyLibraries(libraries, machine.systemFolder);
      if (code != 0) return Fail("Library copy failed.", kCaption, code);
    }
    // Reached only when every step succeeded.
    if (machine.systemCommand) machine.systemCommand({"udevadm", "trigger"});  // re-enumerate the devices
    if (!settings.reboot) {
      Box("Installation is successful.", kCaption, plat::PromptIcon::Information);
      return kDone;
    }
    return OfferRestart("Installation complete.\nThe PC will be restarted. Would you like to restart now?");
  }
};

}  // namespace

std::string InstallerVersion() {
  std::string version;
  const plat::RegistryKey key(plat::RegHive::LocalMachine, kInstallerKey);
  const plat::RegStatus status = key.GetString("Version", version);
  // A machine whose installer was never recorded has the one it came with.
  if (status == plat::RegStatus::NotFound) return kFreshMachineInstallerVersion;
  // Any other registry failure gives an empty version, which InstallerRecentEnough rejects.
  return status == plat::RegStatus::Ok ? version : std::string();
}

fs::path DefaultPackageFolder(const fs::path& programFolder) {
  std::error_code ec;
  // Any one of drivers, lib or drvsetup.ini, found case-insensitively, makes the program folder
  // the package folder.
  for (const char* entry : {"drivers", "lib", "drvsetup.ini"})
    if (fs::exists(plat::paths::FindNoCase(programFolder / entry), ec)) return programFolder;
  return (programFolder / kInstalledPackageFolder).lexically_normal();
}

fs::path DefaultLibraryFolder(const fs::path& programFolder, const fs::path& packageFolder) {
  std::error_code installedError, givenError;
  const fs::path installed = fs::weakly_canonical(programFolder / kInstalledPackageFolder, installedError);
  const fs::path given = fs::weakly_canonical(packageFolder, givenError);
  // The installed library folder is used only when both paths resolve and name the same folder;
  // otherwise the package's lib folder is used.
  if (!installedError && !givenError && given == installed)
    return (programFolder / kInstalledLibraryFolder).lexically_normal();
  return packageFolder / "lib";
}

int RunSetup(const Settings& settings, const Machine& machine) {
  const Run run{settings, machine, SetupLog(machine.packageFolder / "DrvSetup.log")};
  OsVersionInfo os{};
  const bool known = osGetVersion(&os) == 1;
  // Windows 2000, XP and Server 2003 (5.0 to 5.2), and 6.x.
  const bool supported = (os.major == 5 && os.minor >= 0 && os.minor <= 2) || os.major == 6;
  // A failed version query counts as unsupported too.
  if (!known || os.platform != OS_PLATFORM_NT || !supported) {
    run.Box("This OS version is not supported.", kCaption, plat::PromptIcon::Stop);
    return kUnsupportedSystem;
  }
  // Only runs that touch the service package need this check. Its box appears even in quiet mode,
  // as does the invalid-option box below.
  if ((settings.service != kServiceNone || (settings.devices & (kDeviceS1 | kDeviceS2))) &&
      !run.InstallerRecentEnough()) {
    plat::Prompt::Show("Please install higher than Windows Installer 3.", kCaption, plat::PromptButtons::Ok,
                       plat::PromptIcon::Stop);
    return kUnsupportedSystem;
  }
  // Removal ignores the device and library settings.
  if (settings.service == kServiceRemove) return run.Remove();
  return run.Install(os.major == 6);
}

int RunDrvSetup(std::string_view commandLine, const Machine& machine) {
  bool empty = true;
  // Only spaces and tabs count as blank, so an empty line or one of blanks reads drvsetup.ini.
  for (char c : commandLine)
    if (c != ' ' && c != '\t') empty = false;
  Settings settings;
  if (empty) {
    settings = ReadSettingsFile((machine.packageFolder / "drvsetup.ini").string());
  } else {
    const ParseResult parsed = ParseCommandLine(commandLine);
    if (!parsed.valid) {
      plat::Prompt::Show("It is invalid option.", kCaption, plat::PromptButtons::Ok, plat::PromptIcon::Stop);
      return kInvalidOption;
    }
    settings = parsed.settings;
  }
  return RunSetup(settings, machine);
}

}  // namespace drvsetup
