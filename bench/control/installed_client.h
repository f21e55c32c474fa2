// Setup of the browser control's benchmarks: a settings root and the
// identification server stand-in (holding person "1234") for the run, and the
// capture client installed as the control finds it: client.ini naming the
// server, the program beside it, and the registry value that names client.ini.
// The control starts the client itself on its first request; the end of the
// run quits the client and stops the server. The target defines
// IDSERVER_PROGRAM and PALVEXCLIENT_PROGRAM.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench_server.h"
#include "control.h"
#include "plat/process.h"
#include "plat/registry.h"

namespace bench_setup {

class InstalledClient {
 public:
  explicit InstalledClient(const std::string& name)
      : folder_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()))) {
    UseFolders(folder_, name);
    int port = 0;
    server_ = StartServer(folder_, port);
    std::ofstream(folder_ / "client.ini") << "[Harbeck]\nRequest_Handler=SERVER\n[Server]\nIP=127.0.0.1\nPORT="
                                          << port << "\n[KEY]\nLOCATION_ID=42\n";
    std::filesystem::create_symlink(PALVEXCLIENT_PROGRAM, folder_ / "palvexclient");
    // The control starts the client, which draws no windows without a desktop.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    plat::RegistryKey(plat::RegHive::LocalMachine, palvexctl::kClientKey)
        .SetString(palvexctl::kClientIniValue, (folder_ / "client.ini").string());
  }
  ~InstalledClient() {
    plat::Process quit = plat::Process::Start({PALVEXCLIENT_PROGRAM, {"--quit"}, {}});
    quit.Wait(30000);
    ::kill(server_.Id(), SIGTERM);
    server_.Wait(20000);
    std::filesystem::remove_all(folder_);
  }
  InstalledClient(const InstalledClient&) = delete;
  InstalledClient& operator=(const InstalledClient&) = delete;

 private:
  std::filesystem::path folder_;
  plat::Process server_;
};

}  // namespace bench_setup
