// palvexclient: the fingerprint capture client. One instance runs per user
// session and takes requests from the browser control, from a second start of
// the program and from its own tray menu.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_app.h"
#include "client_log.h"
#include "client_messages.h"
#include "clientparts/key_injection.h"
#include "desktop/client_views.h"
#include "desktop/desktop_session.h"
#include "ini_file.h"
#include "plat/clock.h"
#include "plat/keyboard.h"
#include "plat/stop_signals.h"
#include "plat/window.h"
#include "program_cli.h"
#include "scan_dlg.h"
#include "scanner_families.h"
#include "single_instance.h"

namespace {

constexpr uint32_t kQuitWaitMs = 30000;

std::string JoinCommandLine(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (i) line += ' ';
    line += argv[i];
  }
  return line;
}

int Quit() {
  if (!palvex::IsClientRunning()) {
    std::fprintf(stderr, "palvexclient: no capture client is running\n");
    return 1;
  }
  plat::SendNotifyMessage(plat::kBroadcast, plat::RegisterWindowMessage(palvex::kQuitMessageName), 0, 0);
  const uint32_t start = plat::TickCount();
  while (palvex::IsClientRunning()) {
    if (plat::TicksSince(start, plat::TickCount()) > kQuitWaitMs) {
      std::fprintf(stderr, "palvexclient: the running client did not end within %u seconds\n", kQuitWaitMs / 1000);
      return 1;
    }
    plat::Sleep(20);
  }
  return 0;
}

// Waits until a running client takes requests (its request window is there),
// so that a script that started it in the background can send it requests.
int WaitReady(int seconds) {
  const uint32_t start = plat::TickCount();
  while (!plat::FindWindow(std::string_view(palvex::kRequestWindowClass), std::nullopt)) {
    if (plat::TicksSince(start, plat::TickCount()) >= static_cast<uint32_t>(seconds) * 1000u) {
      std::fprintf(stderr, "palvexclient: no capture client took requests within %d seconds\n", seconds);
      return 1;
    }
    plat::Sleep(20);
  }
  return 0;
}

// Says when client.ini is missing (its defaults act) or cannot be written
// (changed settings would not be kept).
void ReportSettingsFile(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path file(path);
  if (fs::exists(file, ec)) {
    if (::access(file.c_str(), W_OK) != 0)
      palvex::ClientLog::Line("settings file " + path + " cannot be written: changed settings are not kept");
    return;
  }
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  palvex::ClientLog::Line("settings file " + path + " does not exist: the defaults act" +
                          (::access(folder.c_str(), W_OK) == 0 ? std::string("")
                                                               : "; it cannot be created, changed settings are not kept"));
}

int Forward(const std::vector<std::string>& arguments) {
  std::string error;
  const palvex::ForwardedRequest request = palvex::BuildForwardedRequest(arguments, &error);
  if (!error.empty()) {
    std::fprintf(stderr, "palvexclient: request refused: %s\n", error.c_str());
    return 2;
  }
  if (!palvex::ForwardRequest(request, &error)) {
    std::fprintf(stderr, "palvexclient: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

// The scanner manager's and the SecuGen libraries belong to the client as
// its own libraries do: a client without one of them does not start (the log
// says why the library could not be loaded).
bool ScannerLibrariesPresent() {
  for (const char* name : {"ScanHub.dll", "sgfu03m.dll"}) {
    if (palvex::OutsideLibrary(name)) continue;
    std::fprintf(stderr, "palvexclient: cannot start: %s (%s) is missing or cannot be loaded\n", name,
                 plat::Library::LinuxFileName(name).c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "palvexclient: fingerprint capture client (one per user session).\n"
      "  palvexclient                      start the client (it runs until asked to end)\n"
      "  palvexclient ACTION [ID]          forward a request to the running client, e.g. CHKID 1234\n"
      "  palvexclient SERVICE FILE         start scanning at once and write each result to FILE\n"
      "  palvexclient --quit               ask the running client to end\n"
      "  palvexclient --wait-ready         wait until a client started meanwhile takes requests\n"
      "Settings: client.ini, and the enrolment images <LOCATION_ID>L.jpg and R.jpg, beside the program when it\n"
      "runs from its build tree, else in <settings root>/palvexclient (the settings root: $FPSUITE_ROOT, else\n"
      "$XDG_DATA_HOME/fpsuite, else ~/.local/share/fpsuite); --settings names another client.ini, and the\n"
      "enrolment images go beside it.\n"
      "Windows: the dialogs, message boxes and tray icon are drawn on the desktop when DISPLAY or\n"
      "WAYLAND_DISPLAY is set; without a desktop, or with --headless, the dialogs press their own buttons.\n"
      "A stop signal (SIGTERM, SIGINT) ends the client cleanly."};
  std::string settings = palvex::DefaultIniPath().string();
  std::string logPath;
  bool quit = false;
  int waitSeconds = 30;
  bool headless = false;
  bool trayIcon = false;
  std::vector<std::string> arguments;
  app.add_option("--settings", settings, "client.ini to read and write (the enrolment images go beside it)")
      ->capture_default_str();
  app.add_option("--log", logPath, "append the client's log lines to this file (default: standard error)");
  app.add_flag("--quit", quit, "ask the running client to end, and wait until it has");
  CLI::Option* waitReady =
      app.add_option("--wait-ready", waitSeconds,
                     "wait until a running client takes requests (up to SECONDS, 30 when not given); "
                     "exit 0 then, 1 when none does in time")
          ->expected(0, 1)
          ->default_str("30")
          ->check(CLI::Range(0, 3600));
  app.add_flag("--headless", headless, "draw no windows, even when a desktop is there");
  app.add_flag("--tray-icon", trayIcon, "show the tray icon (it is added hidden otherwise)");
  app.add_option("request", arguments, "ACTION [ID] forwarded to the running client, or SERVICE FILE");
  app.allow_extras(false);
  fpcli::AddVersion(app, "palvexclient");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return fpcli::Exit(app, e);
  }

  std::FILE* log = nullptr;
  if (!logPath.empty()) {
    log = std::fopen(logPath.c_str(), "a");
    if (!log) {
      std::fprintf(stderr, "palvexclient: cannot open the log file %s\n", logPath.c_str());
      return 2;
    }
    palvex::ClientLog::SetFile(log);
  }
  if (!ScannerLibrariesPresent()) return 1;
  if (quit) return Quit();
  if (waitReady->count()) {
    if (!arguments.empty()) {
      std::fprintf(stderr, "palvexclient: --wait-ready sends no request; send it once the client is ready\n");
      return 2;
    }
    return WaitReady(waitSeconds);
  }

  palvex::CSingleInstance instance(JoinCommandLine(argc, argv));
  if (!instance.Valid()) {
    std::fprintf(stderr, "palvexclient: the session's shared objects cannot be used (runtime folder?)\n");
    return 1;
  }
  if (!instance.IsFirstInstance()) return Forward(arguments);

  ReportSettingsFile(settings);
  // Service mode is there to write its results: a file it cannot write ends the start.
  if (arguments.size() == 2 && arguments[0] == "SERVICE") {
    std::string error;
    if (!palvex::CanAppendServiceResults(arguments[1], &error)) {
      palvex::ClientLog::Line("the service result file " + arguments[1] + " cannot be written: " + error);
      return 1;
    }
  }

  // Stop signals are taken by one thread and end the message loop.
  const plat::StopSignals stopSignals;

  // Qt on this thread when there is a desktop to draw on.
  std::unique_ptr<desktop::DesktopSession> session;
  if (!headless && desktop::DisplayAvailable()) {
    std::string noDisplay;
    session = desktop::DesktopSession::Start("palvexclient", &noDisplay);
    if (!session) {
      palvex::ClientLog::Line(noDisplay + "; running headless");
      // Nothing else of the program (the keyboard for "SK" answers) tries that display.
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
    } else if (!session->Valid()) {
      std::fprintf(stderr, "palvexclient: the message queue cannot be served by the desktop; running headless\n");
      session.reset();
    }
  }

  int exitCode = 0;
  int unfinished = 0;
  {
    // "SK" answers are typed on the desktop's display, or recorded when there is none.
    const std::unique_ptr<plat::Keyboard> keyboard = plat::OpenKeyboard();
    palvex::ClientOptions options;
    options.iniPath = settings;
    options.arguments = arguments;
    if (session) options.frontEnd = desktop::ClientWindows();
    options.showTrayIcon = trayIcon;
    options.keys = [&keyboard](const KeyTarget& target, std::string_view result, KeyDelays& delays) {
      return clientparts::DeliverResultByKeys(*keyboard, target, result, delays);
    };
    palvex::CClientApp client(std::move(options));
    std::atomic<bool> running{true};
    std::thread signals([&client, &stopSignals, &running] {
      stopSignals.Wait();
      if (running) client.RequestStop();
    });
    exitCode = client.Run();
    unfinished = client.UnfinishedExchanges();
    running = false;
    plat::StopSignals::Wake(signals.native_handle());  // ends the signal thread if no signal came
    signals.join();
    if (unfinished) {
      // A server exchange still waits for its server; its records must outlive it.
      palvex::ClientLog::Line("leaving " + std::to_string(unfinished) + " server exchange(s) unfinished");
      std::fflush(nullptr);
      std::_Exit(exitCode);
    }
  }
  if (log) std::fclose(log);
  return exitCode;
}
