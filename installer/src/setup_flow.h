// The whole run of drvsetup: options, checks, drivers, the service package,
// the library copy, the report and the restart.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"
#include "setup_log.h"

namespace drvsetup {

// Exit codes of drvsetup.
inline constexpr int kDone = 0;
inline constexpr int kInvalidOption = -1;
inline constexpr int kUnsupportedSystem = -2;
inline constexpr int kServiceInstallFailed = -3;
inline constexpr int kServiceRemoveFailed = -4;
inline constexpr int kCardSensorFailed = -101;
inline constexpr int kCombinedSensorFailed = -102;
inline constexpr int kUsbSensorFailed = -103;
inline constexpr int kS1Failed = -104;
inline constexpr int kS2Failed = -105;

// Where and how drvsetup works on this machine.
struct Machine {
  std::filesystem::path packageFolder;  // drvsetup.ini, DrvSetup.log, lib/ and drivers/ live here
  // The SDK libraries the library step copies; empty: the package folder's lib/.
  std::filesystem::path libraryFolder;
  std::filesystem::path systemFolder;   // the libraries go here, the driver binaries into its "drivers"
  std::filesystem::path unitFolder;     // systemd unit files
  std::filesystem::path rulesFolder;    // udev rules
  std::string sensorGroup = "plugdev";  // the group that gets the sensors' device nodes
  std::string searchPath;               // ":"-separated folders the installer program is looked for in
  std::string installerProgram = "msiexec";
  uint32_t installerTimeoutMs = 10 * 60 * 1000;
  std::filesystem::path serviceProgram;  // the swipe-sensor service program the unit starts
  // Runs a command of the machine (systemctl, udevadm); empty where the
  // machine must not be touched (a test root). Returns whether it succeeded.
  std::function<bool(const std::vector<std::string>&)> systemCommand;
  // Set (from a signal handler) when the administrator asks drvsetup to stop:
  // a running installer program is stopped and the step fails.
  const std::atomic<bool>* stopRequested = nullptr;
};

// Where the installer program's version is recorded (value "Version").
inline constexpr const char* kInstallerKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer";
// The installer version a machine has when nothing else was recorded.
inline constexpr const char* kFreshMachineInstallerVersion = "5.0";
// The installer program's version: the recorded one, else a fresh machine's;
// empty when the record cannot be read.
std::string InstallerVersion();

#ifndef DRVSETUP_INSTALLED_PACKAGE
#define DRVSETUP_INSTALLED_PACKAGE "../share/fpsuite/drvsetup"
#endif
#ifndef DRVSETUP_INSTALLED_LIBRARIES
#define DRVSETUP_INSTALLED_LIBRARIES "../lib/fpsuite/drvsetup"
#endif
// The package folder the build makes and installs, relative to the program's
// folder; its libraries are architecture-dependent files and lie in the
// library folder instead (the same layout in the build tree).
inline constexpr const char* kInstalledPackageFolder = DRVSETUP_INSTALLED_PACKAGE;
inline constexpr const char* kInstalledLibraryFolder = DRVSETUP_INSTALLED_LIBRARIES;
// The program's folder when it holds a package (drivers/, lib/ or
// drvsetup.ini), else the installed package folder beside it.
std::filesystem::path DefaultPackageFolder(const std::filesystem::path& programFolder);
// The libraries of `packageFolder`: the installed ones when it is the
// installed package folder beside the program, else its lib/.
std::filesystem::path DefaultLibraryFolder(const std::filesystem::path& programFolder,
                                           const std::filesystem::path& packageFolder);

// Whole run: the command line ("/"-separated tokens; empty reads drvsetup.ini).
int RunDrvSetup(std::string_view commandLine, const Machine& machine);
// The run after the options were read.
int RunSetup(const Settings& settings, const Machine& machine);

// Package installation (install) or removal: 1 done, 0 or less failed.
int RunServicePackage(bool install, const Machine& machine, const SetupLog& log);

// `name` in the absolute folders of `searchPath`, never the current folder; empty when absent.
std::filesystem::path FindProgram(std::string_view name, std::string_view searchPath);

// The systemd unit of the swipe-sensor service, starting `program`; empty when
// the path holds control characters.
std::string ServiceUnitText(const std::filesystem::path& program);

}  // namespace drvsetup
