// drvsetup: installs the sensor drivers, the swipe-sensor service and the SDK
// libraries on this machine, as an administrator asks on the command line or
// in drvsetup.ini.
#include <CLI/CLI.hpp>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <iostream>

#include "plat/paths.h"
#include "plat/process.h"
#include "plat/prompt.h"
#include "driver_install.h"
#include "program_cli.h"
#include "setup_flow.h"

namespace {

namespace fs = std::filesystem;

// Limit, in ms, for each wait in RunCommand: first for the command itself, then again after it is
// terminated.
constexpr uint32_t kCommandTimeoutMs = 120000;

std::atomic<bool> gStopRequested{false};
// The signal handler only stores into this flag, and a lock-free atomic keeps that store valid
// inside a handler. RunOutsidePackage polls it through Machine::stopRequested.
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void OnStopSignal(int) { gStopRequested.store(true); }

// SIGINT and SIGTERM ask the run to stop: the installer program it waits for is
// stopped, and the run ends with that step's failure.
void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Words for the failure codes RunDrvSetup can return. The default case covers the codes of
// kLibraryFiles, which are all -203 or below (e.g. -301 for TqCardUtil.dll).
const char* Explain(int code) {
  switch (code) {
    case drvsetup::kInvalidOption: return "the command line is not valid";
    case drvsetup::kUnsupportedSystem: return "this system or its installer program is not supported";
    case drvsetup::kServiceInstallFailed: return "the swipe-sensor service could not be installed";
    case drvsetup::kServiceRemoveFailed: return "the swipe-sensor service could not be removed";
    case drvsetup::kCardSensorFailed: return "the card sensor driver could not be installed";
    case drvsetup::kCombinedSensorFailed: return "the combined sensor's driver could not be installed";
    case drvsetup::kUsbSensorFailed: return "the USB sensor driver could not be installed";
    case drvsetup::kS1Failed: return "the S1 swipe-sensor package could not be installed";
    case drvsetup::kS2Failed: return "the S2 sensor's driver or package could not be installed";
    default: return code <= -203 ? "an SDK library could not be copied into the system folder" : "it failed";
  }
}

// An exit code as the program gives it and as a shell shows it (modulo 256).
std::string CodeText(int code) {
  // The low byte is what a shell shows: -203 & 0xFF is 53, so -203 prints as "code -203, exit
  // status 53".
  return "code " + std::to_string(code) + ", exit status " + std::to_string(code & 0xFF);
}

// True when the components of `root` are a prefix of those of `folder`, both made canonical first.
// /srv/r/units lies under /srv/r, but /srv/rx does not, because whole components are compared, not
// characters.
bool Under(const fs::path& folder, const fs::path& root) {
  const fs::path a = fs::weakly_canonical(folder), b = fs::weakly_canonical(root);
  auto it = a.begin();
  for (const fs::path& part : b) {
    if (it == a.end() || *it != part) return false;
    ++it;
  }
  return true;
}

// Runs a system command whose front element is the program and the rest its arguments. Only exit
// code 0 counts as success, and `command` must not be empty.
bool RunCommand(const std::vector<std::string>& command) {
  std::string error;
  plat::Process process = plat::Process::Start({command.front(), {command.begin() + 1, command.end()}, {}}, &error);
  if (!process.Valid()) {
    std::cerr << "drvsetup: cannot run " << command.front() << ": " << error << "\n";
    return false;
  }
  // A command still running after the limit is terminated and waited for once more, so it is not
  // left behind, and it counts as failed.
  if (process.Wait(kCommandTimeoutMs) != plat::Process::WaitResult::Exited) {
    process.Terminate();
    process.Wait(kCommandTimeoutMs);
    std::cerr << "drvsetup: " << command.front() << " did not finish and was stopped\n";
    return false;
  }
  return process.ExitCode() == 0;
}

// Message boxes on the terminal: each is printed; a question is answered on
// standard input, and anything but "y" (or no input at all) is No, so the
// machine is never restarted on a guess.
plat::PromptAnswer TerminalBox(const plat::PromptRecord& box) {
  // Stop boxes go to standard error, all others to standard output.
  std::ostream& out = box.icon == plat::PromptIcon::Stop ? std::cerr : std::cout;
  out << box.caption << ": " << box.text << "\n";
  // Boxes without Yes/No need no answer and count as Ok.
  if (box.buttons != plat::PromptButtons::YesNo) return plat::PromptAnswer::Ok;
  out << "[y/N] " << std::flush;
  std::string answer;
  // End of input or a read error counts as No.
  if (!std::getline(std::cin, answer)) return plat::PromptAnswer::No;
  return answer == "y" || answer == "Y" || answer == "yes" ? plat::PromptAnswer::Yes : plat::PromptAnswer::No;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "drvsetup: installs the fingerprint sensors' drivers (udev rules), the swipe-sensor service and the SDK "
      "libraries. Tokens, each after a \"/\": service, uninstallservice, library, device, all, "
      "separately<models> (KPC,KUS,DUO,S1,S2), quiet, noreboot; none reads drvsetup.ini in the package folder. "
      "Example: drvsetup /separately KUS,S1 /library /noreboot"};
  std::vector<std::string> tokens;
  drvsetup::Machine machine;
  // PATH is read once here; FindProgram later searches it, through machine.searchPath, for the
  // installer program.
  std::string root, searchPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  unsigned timeoutSeconds = 600;
  bool noSystemCommands = false;
  // Defaults are set before parsing so that --unit-dir and --rules-dir replace them and
  // capture_default_str can show them.
  machine.unitFolder = "/etc/systemd/system";
  machine.rulesFolder = "/etc/udev/rules.d";
  app.add_option("tokens", tokens, "The installation tokens (\"/quiet/noreboot\", \"/separately S1 /library\")");
  app.add_option("--root", root, "Settings root, an existing folder (default $FPSUITE_ROOT or "
                                  "~/.local/share/fpsuite); the system folder lies under it")
      ->check(CLI::ExistingDirectory);
  app.add_option("--package-folder", machine.packageFolder,
                 "Folder of drvsetup.ini, DrvSetup.log, lib/ and drivers/ (default: the program's folder when it "
                 "holds them, else " DRVSETUP_INSTALLED_PACKAGE " beside it, whose libraries are in "
                 DRVSETUP_INSTALLED_LIBRARIES ")");
  app.add_option("--unit-dir", machine.unitFolder, "Folder of systemd unit files")->capture_default_str();
  app.add_option("--rules-dir", machine.rulesFolder, "Folder of udev rules")->capture_default_str();
  app.add_option("--group", machine.sensorGroup, "Group that gets the sensors' device nodes")
      ->capture_default_str()
      ->check([](const std::string& group) {
        return drvsetup::ValidGroupName(group) ? std::string()
                                               : std::string("a group name holds only letters, digits, '_', '-' and '.'");
      });
  app.add_option("--service-program", machine.serviceProgram,
                 "The swipe-sensor service program the unit starts (default: zynsvc beside drvsetup)");
  // The range of 1 to 86400 seconds keeps timeoutSeconds * 1000 within uint32_t, at most
  // 86,400,000 ms.
  app.add_option("--installer-timeout", timeoutSeconds, "Seconds the installer program may run")
      ->capture_default_str()
      ->check(CLI::Range(1u, 86400u));
  app.add_flag("--no-system-commands", noSystemCommands,
               "Never run systemctl or udevadm (also the case when the unit or rules folder lies under the "
               "settings root)");
  fpcli::AddVersion(app, "drvsetup");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return fpcli::Exit(app, e);
  }
  // Exported before the plat::paths calls below, so the root given here is the one $FPSUITE_ROOT
  // names for them.
  if (!root.empty()) setenv("FPSUITE_ROOT", root.c_str(), 1);
  // Remembered before the default is filled in, so the error below adds the --package-folder hint
  // only when no folder was given.
  const bool packageGiven = !machine.packageFolder.empty();
  if (!packageGiven) machine.packageFolder = drvsetup::DefaultPackageFolder(plat::paths::ProgramFolder());
  if (machine.serviceProgram.empty()) machine.serviceProgram = plat::paths::ProgramFolder() / "zynsvc";
  // Made absolute once, so the folder printed below and every path built from it (log, ini,
  // drivers, lib) are absolute.
  machine.packageFolder = fs::absolute(machine.packageFolder);
  // Without its package folder drvsetup has nothing to install from, and each
  // step would fail with a code that does not say why.
  std::error_code folderError;
  if (!fs::is_directory(machine.packageFolder, folderError)) {
    std::cerr << "drvsetup: the package folder " << machine.packageFolder.string()
              << (fs::exists(machine.packageFolder, folderError) ? " is not a folder" : " does not exist")
              << (packageGiven ? "" : " (--package-folder names the folder of drvsetup.ini, lib/ and drivers/)")
              << "\n";
    return fpcli::kUsageError;
  }
  // Computed after the package folder is final, because the library folder depends on whether that
  // is the installed package folder.
  machine.libraryFolder = drvsetup::DefaultLibraryFolder(plat::paths::ProgramFolder(), machine.packageFolder);
  machine.systemFolder = plat::paths::SystemFolder();
  machine.searchPath = searchPath;
  machine.installerTimeoutMs = timeoutSeconds * 1000u;
  const fs::path settingsRoot = plat::paths::SettingsRoot();
  // Otherwise systemCommand stays empty. Command and the other callers then skip systemctl and
  // udevadm, so units and rules written under the settings root are never loaded by the running
  // system.
  if (!noSystemCommands && !Under(machine.unitFolder, settingsRoot) && !Under(machine.rulesFolder, settingsRoot))
    machine.systemCommand = RunCommand;

  // Boxes are routed to the terminal and the signals caught before RunDrvSetup starts, since the
  // setup shows boxes and waits for programs.
  plat::Prompt::SetPolicy(TerminalBox);
  CatchStopSignals();
  machine.stopRequested = &gStopRequested;
  std::string commandLine;
  // Tokens are joined with single spaces: "/separately", "KUS,S1" and "/library" become
  // "/separately KUS,S1 /library". ParseCommandLine then splits this at the slashes again.
  for (const std::string& token : tokens) commandLine += (commandLine.empty() ? "" : " ") + token;
  const int result = drvsetup::RunDrvSetup(commandLine, machine);
  if (result == drvsetup::kInvalidOption) {
    // RunDrvSetup returns only the code, so the line is parsed once more to get the reason in
    // words.
    std::cerr << "drvsetup: " << drvsetup::ParseCommandLine(commandLine).error << " (" << CodeText(result) << ")\n";
  } else if (gStopRequested.load()) {
    std::cerr << "drvsetup: stopped on request (" << CodeText(result) << ")\n";
  } else if (result != drvsetup::kDone) {
    // The log is mentioned only when it exists.
    const fs::path log = machine.packageFolder / "DrvSetup.log";
    std::cerr << "drvsetup: " << Explain(result) << " (" << CodeText(result) << ")";
    std::error_code ec;
    if (fs::exists(log, ec)) std::cerr << "; details in " << log.string();
    std::cerr << "\n";
  }
  // The code is returned unchanged; the shell sees its low byte.
  return result;
}
