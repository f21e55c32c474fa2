/*
 * Installs or removes the swipe-sensor service. RunServicePackage first hands the S1 package, when
 * the package folder has one, to the installer program found by FindProgram. Only when that step
 * succeeds does it write or delete the systemd unit built by ServiceUnitText. systemctl runs
 * through Machine::systemCommand, and each call counts as successful when none is set. The results
 * are 1 for done, 0 for failed, and -1 for a missing installer program or, on install, one that
 * could not be started; reasons go to the setup log.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "plat/clock.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "driver_install.h"
#include "service_unit_template.h"
#include "setup_flow.h"

namespace drvsetup {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnitName = "zynsvc.service";
constexpr uint32_t kKillWaitMs = 30000;
constexpr uint32_t kStopPollMs = 200;

// "N seconds", or "N ms" below a second.
std::string Duration(uint32_t ms) {
  return ms < 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " seconds";
}

// Without a system command nothing is run and the call counts as done.
bool Command(const Machine& machine, std::vector<std::string> command) {
  return machine.systemCommand ? machine.systemCommand(command) : true;
}

// The outside swipe-sensor package, when the package folder carries one: run
// through the installer program. 1 done (also without a package), else 0 or -1.
int RunOutsidePackage(bool install, const Machine& machine, const SetupLog& log) {
  std::error_code ec;
  const fs::path package = plat::paths::FindNoCase(machine.packageFolder / "drivers" / "S1" / "OstrelSensors_x86.msi");
  // No package means nothing to run, and the service still gets its unit.
  if (!fs::is_regular_file(package, ec)) return 1;
  const fs::path program = FindProgram(machine.installerProgram, machine.searchPath);
  if (program.empty()) {
    log.Write("FindExecutable:" + std::to_string(ENOENT) + "\n");  // the program is not on the system path
    return -1;
  }
  int error = 0;
  plat::Process process = plat::Process::Start(
      {program, {install ? "/i" : "/x", package.string(), "/passive", "/norestart"}, machine.packageFolder}, nullptr,
      &error);
  if (!process.Valid()) {
    log.Write("CreateProcess:" + std::to_string(error) + "\n");
    // A start failure blocks installing (-1) but only fails removal (0).
    return install ? -1 : 0;
  }
  // Waits in slices, so that a request to stop is seen while the program runs.
  plat::Clock& clock = plat::CurrentClock();
  const uint64_t start = clock.NowMs();
  for (;;) {
    const uint64_t waited = clock.NowMs() - start;
    const bool stop = machine.stopRequested && machine.stopRequested->load();
    // The stop request and the time limit are checked before each wait; either one ends the
    // program and counts as failed.
    if (stop || waited >= machine.installerTimeoutMs) {
      process.Terminate();
      process.Wait(kKillWaitMs);
      log.Write(stop ? std::string("OstrelMsi:stopped on request\n")
                     : "OstrelMsi:the installer program did not finish within " + Duration(machine.installerTimeoutMs) +
                           " and was stopped\n");
      return 0;
    }
    // Each wait lasts at most 200 ms and never runs past the limit: with a limit of 600000 ms and
    // 599900 ms waited, the last slice is 100 ms. The check above keeps the difference positive.
    const uint32_t slice = static_cast<uint32_t>(std::min<uint64_t>(kStopPollMs, machine.installerTimeoutMs - waited));
    if (process.Wait(slice) == plat::Process::WaitResult::Exited) break;
  }
  const uint32_t code = process.ExitCode();
  // Both exit codes count as success.
  if (code == 0 || code == 3010) return 1;
  log.Write("OstrelMsi:" + std::to_string(static_cast<int32_t>(code)) + "\n");
  return 0;
}

}  // namespace

fs::path FindProgram(std::string_view name, std::string_view searchPath) {
  // Names with a slash, "." and ".." are refused, so only plain program names are searched.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return {};
  std::size_t start = 0;
  while (start <= searchPath.size()) {
    const std::size_t colon = searchPath.find(':', start);
    const fs::path folder(searchPath.substr(start, colon == std::string_view::npos ? std::string_view::npos
                                                                                   : colon - start));
    // Relative and empty PATH entries are skipped: of "/usr/bin::bin:/bin" only /usr/bin and /bin
    // are searched, and the first hit wins.
    if (folder.is_absolute()) {
      const fs::path candidate = folder / std::string(name);
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return {};
}

std::string ServiceUnitText(const fs::path& program) {
  // An empty text tells the caller the path could not be put into the unit.
  if (HasControlCharacters(program.string())) return {};
  std::istringstream lines{std::string(kServiceUnitTemplate)};
  std::string text, line;
  while (std::getline(lines, line)) {
    // Every ExecStart line of the template is replaced by the program path; the other lines are
    // kept, each ending with a newline.
    if (line.rfind("ExecStart=", 0) == 0) line = "ExecStart=" + program.string();
    text += line + "\n";
  }
  return text;
}

int RunServicePackage(bool install, const Machine& machine, const SetupLog& log) {
  const int outside = RunOutsidePackage(install, machine, log);
  // The unit is touched only after the outside package succeeded or was absent.
  if (outside <= 0) return outside;
  std::error_code ec;
  const fs::path unit = machine.unitFolder / kUnitName;
  if (install) {
    fs::create_directories(machine.unitFolder, ec);
    const std::string text = ServiceUnitText(machine.serviceProgram);
    if (text.empty()) {
      log.Write("ServiceUnit:the program path holds control characters\n");
      return 0;
    }
    // Written beside the unit and renamed over it, so the unit holds either the old text or the
    // complete new one.
    const fs::path temporary = unit.string() + ".new";
    {
      std::ofstream out(temporary, std::ios::trunc | std::ios::binary);
      out << text;
      // A failed open also sets the stream's fail state, so this one check covers both opening and
      // writing.
      if (!out.flush()) {
        log.Write("ServiceUnit:cannot write " + temporary.string() + "\n");
        fs::remove(temporary, ec);
        return 0;
      }
    }
    fs::rename(temporary, unit, ec);
    if (ec) {
      log.Write("ServiceUnit:cannot write " + unit.string() + ": " + ec.message() + "\n");
      fs::remove(temporary, ec);
      return 0;
    }
    // daemon-reload comes first so systemd knows the new unit before enable --now starts it.
    if (!Command(machine, {"systemctl", "daemon-reload"}) ||
        !Command(machine, {"systemctl", "enable", "--now", kUnitName})) {
      log.Write("ServiceUnit:systemctl could not enable the service\n");
      return 0;
    }
    return 1;
  }
  if (fs::exists(unit, ec)) {
    // The result of disable is ignored; only a failed file removal fails the step.
    Command(machine, {"systemctl", "disable", "--now", kUnitName});  // a stopped service is fine
    if (!fs::remove(unit, ec)) {
      log.Write("ServiceUnit:cannot remove " + unit.string() + ": " + ec.message() + "\n");
      return 0;
    }
    Command(machine, {"systemctl", "daemon-reload"});
  }
  // No unit file means nothing to remove.
  return 1;
}

}  // namespace drvsetup
