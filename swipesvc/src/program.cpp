// The zynsvc program: the command line, the single-instance check, and the
// service run in the foreground or under the service manager.
#include <CLI/CLI.hpp>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "plat/clock.h"
#include "plat/file_lock.h"
#include "plat/library.h"
#include "plat/paths.h"
#include "plat/runtime.h"
#include "plat/service.h"
#include "plat/sync.h"
#include "program_cli.h"
#include "protocol.h"
#include "service_shell.h"
#include "simulated_sensor.h"
#include "usb_ids.h"
#include "vutil/persistent_setting.h"
#include "vutil/vtrace.h"
#include "zyn101_sensor.h"
#include "zynsvc_unit.h"

namespace zynsvc {

namespace {

// A stop ends the process within this time, whatever its teardown waits for
// (locks and objects that other users of the group can hold or damage).
constexpr uint32_t kStopDeadlineMs = 5000;

const char* stateName(uint32_t state) {
  switch (state) {
    case plat::kServiceStopped: return "stopped";
    case plat::kServiceStartPending: return "starting";
    case plat::kServiceStopPending: return "stopping";
    case plat::kServiceRunning: return "running";
    default: return "unknown";
  }
}

// The landed unit file, starting `program`.
std::string unitFileText(const std::filesystem::path& program) {
  std::istringstream in(kUnitTemplate);
  std::string text, line;
  while (std::getline(in, line)) text += (line.rfind("ExecStart=", 0) == 0 ? "ExecStart=" + program.string() : line) + "\n";
  return text;
}

int install(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "zynsvc.service";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  std::ofstream out(file, std::ios::trunc);
  out << unitFileText(plat::paths::ProgramPath());
  if (!out) {
    std::cerr << "zynsvc: cannot write the unit file " << file << "\n";
    return 1;
  }
  std::cout << "zynsvc: installed " << file.string()
            << "; run 'systemctl daemon-reload' and 'systemctl enable --now zynsvc'\n";
  return 0;
}

int remove(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "zynsvc.service";
  std::error_code error;
  if (!std::filesystem::remove(file, error)) {
    std::cerr << "zynsvc: no unit file " << file.string() << (error ? " (" + error.message() + ")" : "")
              << "\n";
    return 1;
  }
  std::cout << "zynsvc: removed " << file.string() << "; run 'systemctl daemon-reload'\n";
  return 0;
}

// The running service holds the service's lock (its dispatcher's) and the
// single-instance lock (until its main returns): it has stopped when both are
// free. Both are private to the service's user; nothing the group can write
// decides it.
bool serviceGone() {
  return !plat::ServiceRunning(kServiceName) &&
         !plat::FileLock::IsHeld(kSingleInstanceName, plat::FileLock::Reach::Private);
}

// How long --stop waits for the service to end (the service manager's stop
// time-out).
constexpr int kStopWaitMs = 90000;

// Sends SIGTERM to the process `pid` that the service's lock records name,
// through a descriptor of that very process taken before the records are read
// again: a process that got the id after the service ended is never
// signalled. The records lie in folders only the service's user (or root) can
// write. False when the signal was not sent (EPERM: the caller is another user).
bool signalService(int pid) {
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return false;
  const bool named =
      plat::ServiceProcessId(kServiceName) == pid || plat::FileLock::HolderProcessId(kSingleInstanceName) == pid;
  const bool sent = named && ::syscall(SYS_pidfd_send_signal, process, SIGTERM, nullptr, 0) == 0;
  ::close(process);
  return sent;
}

// The service's user and root end the service with SIGTERM, sent to the
// process its locks name: nothing another user wrote keeps that from working.
// Another user of the group asks through the service's stop event.
int stopRunning() {
  int pid = plat::ServiceProcessId(kServiceName);
  if (pid == 0) pid = plat::FileLock::HolderProcessId(kSingleInstanceName);
  if (pid == 0 && serviceGone()) {
    std::cerr << "zynsvc: no running service to stop\n";
    return 1;
  }
  const bool signalled = pid > 0 && signalService(pid);
  if (!signalled && !plat::ControlService(kServiceName, plat::kControlStop)) {
    std::cerr << "zynsvc: cannot reach the running service to stop it\n";
    return 1;
  }
  for (int waited = 0; waited < kStopWaitMs && !serviceGone(); waited += 50) plat::Sleep(50);
  if (!serviceGone()) {
    std::cerr << "zynsvc: the service did not stop within " << kStopWaitMs / 1000 << " seconds\n";
    return 1;
  }
  std::cout << "zynsvc: stopped\n";
  return 0;
}

// Plugs `count` simulated sensors on this process's simulated bus through the
// stand-in library that the loader finds by name; the driver then finds them
// as it finds real ones.
bool plugBusSensors(int count, const std::string& print) {
  plat::LibraryError error = plat::LibraryError::None;
  static plat::Library* library =
      new plat::Library(plat::Library::Open("zynsimbus.dll", reinterpret_cast<const void*>(&plugBusSensors), &error));
  using Plug = int (*)(const char*, const char*);
  const Plug plug = library->IsOpen() ? library->Bind<Plug>("zynSimBusPlug", &error) : nullptr;
  if (!plug) {
    std::cerr << "zynsvc: cannot load the simulated bus's sensors (libzynsimbus.so): " << plat::ToString(error)
              << "\n";
    return false;
  }
  for (int i = 0; i < count; ++i) {
    const std::string path = "\\\\?\\zynbus#unit" + std::to_string(i);
    if (!plug(path.c_str(), print.c_str())) {
      std::cerr << "zynsvc: cannot plug the simulated sensor " << path
                << (print.empty() ? "" : " with the print " + print) << "\n";
      return false;
    }
  }
  return true;
}

}  // namespace

int runProgram(int argc, char** argv) {
  CLI::App app{"zynsvc: the swipe-sensor service. Owns the machine's swipe-sensor units and serves "
               "client processes. Without a mode it runs as a service (under systemd)."};
  bool console = false, doInstall = false, doRemove = false, doStop = false;
  std::string root, unitDir = "/etc/systemd/system";
  int simulate = 0, simulateBus = 0;
  std::string busPrint;
  std::string plug, unplug, power;
  app.add_flag("--console", console, "Run in the foreground, status on standard output; Ctrl+C stops");
  app.add_flag("--install", doInstall, "Write the systemd unit file zynsvc.service into --unit-dir");
  app.add_flag("--remove", doRemove, "Remove the systemd unit file from --unit-dir");
  app.add_flag("--stop", doStop, "Ask the running service to stop and wait until it has");
  app.add_option("--unit-dir", unitDir, "Folder of systemd unit files")->capture_default_str();
  app.add_option("--root", root,
                 "Settings root (registry, folders and named objects; default $FPSUITE_ROOT or "
                 "~/.local/share/fpsuite); settings live under HKLM \"SOFTWARE\\Ostrel\\\". A root given here "
                 "must exist; the default one is made on first start")
      ->check(CLI::ExistingDirectory);
  app.add_option("--simulate", simulate, "Serve this many simulated sensor units")->check(CLI::Range(0, 8));
  auto* busOption = app.add_option("--simulate-bus", simulateBus,
                                   "Plug this many simulated sensors on the process's simulated USB bus "
                                   "(libzynsimbus.so) and drive them with the real driver and transport")
                        ->check(CLI::Range(0, 8));
  app.add_option("--bus-print", busPrint, "Image file whose print the --simulate-bus sensors deliver "
                                          "(default: the built-in print)")
      ->needs(busOption)
      ->check(CLI::ExistingFile);
  app.add_option("--plug", plug, "Simulated device manager: plug in a simulated sensor of this device name "
                                 "and tell the running service");
  app.add_option("--unplug", unplug, "Simulated device manager: unplug the simulated sensor of this name");
  app.add_option("--power", power, "Simulated device manager: tell the running service the machine is "
                                   "suspending or resuming")
      ->check(CLI::IsMember({"suspend", "resume", "resume-automatic"}));
  fpcli::AddVersion(app, "zynsvc");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return fpcli::Exit(app, e);
  }
  if (!root.empty()) setenv("FPSUITE_ROOT", root.c_str(), 1);
  if (doInstall + doRemove + doStop + !plug.empty() + !unplug.empty() + !power.empty() > 1) {
    std::cerr << "zynsvc: give only one of --install, --remove, --stop, --plug, --unplug and --power\n";
    return 2;
  }
  if (!plug.empty() || !unplug.empty() || !power.empty()) {
    // The simulated device manager stands in for the system: only the
    // service's user and root plug, unplug and power the machine's sensors.
    std::string why;
    if (!plat::runtime::TrustedWithMachine(&why)) {
      std::cerr << "zynsvc: --plug, --unplug and --power are the system's: " << why << "\n";
      return 1;
    }
    bool told = false;
    if (!plug.empty()) told = SimulatedDevices::arrive(plug);
    if (!unplug.empty()) told = SimulatedDevices::depart(unplug);
    if (!power.empty())
      told = SimulatedDevices::power(power == "suspend" ? kPowerSuspend
                                     : power == "resume" ? kPowerResumeSuspend
                                                         : kPowerResumeAutomatic);
    if (!told) {
      std::cerr << "zynsvc: no running service was told (is it running on this root?)\n";
      return 1;
    }
    return 0;
  }
  if (doInstall) return install(unitDir);
  if (doRemove) return remove(unitDir);
  if (doStop) return stopRunning();

  // The service makes the machine's names, which only root and the machine
  // root's owner may: run as another user it could serve nobody.
  std::string why;
  if (!plat::runtime::TrustedWithMachine(&why)) {
    std::cerr << "zynsvc: " << why << "; run the service as that user or root, or give it a runtime root of "
                 "its own (--root, FPSUITE_RUNTIME)\n";
    return 1;
  }
  // The machine has one service: a second instance is refused, before it
  // touches anything the first one uses. The lock is the kernel's, held until
  // this process ends; the named mutex beside it only tells the trace.
  const plat::FileLock single = plat::FileLock::TryAcquire(kSingleInstanceName, plat::FileLock::Reach::Private, &why);
  if (!single.Held()) {
    vutil::tracef(vutil::kChService | vutil::kError, false, "another instance of zynsvc is running");
    if (plat::FileLock::IsHeld(kSingleInstanceName, plat::FileLock::Reach::Private))
      std::cerr << "zynsvc: another instance is already running\n";
    else
      std::cerr << "zynsvc: cannot take the single-instance lock: " << why << "\n";
    return 1;
  }
  // Every object of the service lies in the machine's namespace: one that
  // cannot be used (another process keeps it locked) ends the start here.
  bool existed = false;
  plat::ObjectError error = plat::ObjectError::None;
  plat::Mutex instance = plat::Mutex::Create(kSingleInstanceName, false, &existed, &error);
  if (!instance.Valid()) {
    std::cerr << "zynsvc: cannot use the machine's named objects in " << plat::runtime::GlobalFolder().string()
              << ": " << plat::ToString(error) << "\n";
    return 1;
  }
  if (existed) vutil::tracef(vutil::kChService | vutil::kError, false, "the single-instance mutex already existed");

  if (simulate > 0 && simulateBus > 0) {
    std::cerr << "zynsvc: give only one of --simulate and --simulate-bus\n";
    return 2;
  }
  if (simulateBus > 0 && !plugBusSensors(simulateBus, busPrint)) return 1;

  vutil::traceBuildBanner();
  // Simulated units, or the driver for the units the transport finds.
  if (simulate > 0) {
    SimulatedSensor::install();
  } else {
    zyn101Sensor_zynsvc::install();
    // A wrong id is said where the person who set it looks: the console, or the journal.
    std::vector<std::string> refused;
    const std::optional<UsbIds> ids = registerSensorUsbIds(&refused);
    for (const std::string& why : refused) std::cerr << "zynsvc: " << why << "\n";
    if (ids)
      vutil::tracef(vutil::kChService, false, "swipe sensors on USB: %04x:%04x", ids->vendor, ids->product);
    else
      vutil::tracef(vutil::kChService, false,
                    "swipe sensors on USB: none (the settings UsbVendorId and UsbProductId name no ids)");
  }
  for (int i = 0; i < simulate; ++i) SimulatedDevices::plug("\\\\?\\zynsim#unit" + std::to_string(i));

  int exitCode = 0;
  {
    ServiceState state;
    if (simulate > 0)
      state.unitCounter = [] { return static_cast<int>(SimulatedDevices::present().size()); };
    else
      state.unitCounter = [] { return zyn101Sensor_zynsvc::unitsPresent(); };
    setState(&state);
    ++state.gAliveCounter;
    ServiceShell shell(state);
    plat::ServiceOptions options;
    options.name = kServiceName;
    options.stopDeadlineMs = kStopDeadlineMs;
    if (console)
      options.observer = [](const plat::ServiceStatus& s) {
        std::printf("zynsvc: %s (check point %u)\n", stateName(s.currentState), s.checkPoint);
        std::fflush(stdout);
      };
    if (!plat::RunServiceDispatcher(options, [&](const std::vector<std::string>&) { shell.serviceMain(); },
                                    &why)) {
      vutil::tracef(vutil::kChService | vutil::kError, false, "main - the service dispatcher did not start: %s",
                    why.c_str());
      std::cerr << "zynsvc: cannot start the service dispatcher: " << why << "\n";
      exitCode = 1;
    }
    shell.killService();
    setState(nullptr);
  }
  instance.Close();
  vutil::tracef(vutil::kChService, false, "main - zynsvc exits, code %d", exitCode);
  vutil::deleteGlobal();
  return exitCode;
}

}  // namespace zynsvc
