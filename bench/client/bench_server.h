// Benchmark setup shared by the capture client's and the browser control's
// benchmarks: one runtime folder for the whole run, a settings root per setup,
// and the identification server stand-in on a fresh store (by default holding
// person "1234"), started on a free TCP port. The target defines IDSERVER_PROGRAM.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "plat/process.h"
#include "store.h"

namespace bench_setup {

// Makes `folder` afresh as the settings root; the runtime folder is made once
// per run (a process keeps the first it uses) and shared with the programs it
// starts and with nobody else.
inline void UseFolders(const std::filesystem::path& folder, const std::string& name) {
  namespace fs = std::filesystem;
  fs::remove_all(folder);
  fs::create_directories(folder);
  static const fs::path runtime = [&] {
    fs::path r = fs::temp_directory_path() / (name + "-runtime-" + std::to_string(getpid()));
    fs::remove_all(r);
    fs::create_directories(r);
    setenv("FPSUITE_RUNTIME", r.c_str(), 1);
    return r;
  }();
  setenv("FPSUITE_ROOT", folder.c_str(), 1);
}

inline std::vector<idserver::Person> DefaultPersons() {
  idserver::Template t{idserver::TemplateKind::Engine, std::vector<uint8_t>(200, 7), 0};
  return {{"1234", 1, 2, t, t}};
}

// Starts the server in `folder` on a store of `persons`; `port` receives its
// TCP port (0 when it did not come up).
inline plat::Process StartServer(const std::filesystem::path& folder, int& port,
                                 const std::vector<idserver::Person>& persons = DefaultPersons()) {
  idserver::Store((folder / "persons.db").string()).InsertAll(persons);
  plat::Process server = plat::Process::Start(
      {IDSERVER_PROGRAM,
       {"--port", "0", "--port-file", (folder / "port").string(), "--database", (folder / "persons.db").string(),
        "--log", (folder / "idserver.log").string()},
       {}});
  port = 0;
  for (int i = 0; i < 3000 && port == 0; ++i) {
    std::ifstream in(folder / "port");
    if (!(in >> port)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return server;
}

}  // namespace bench_setup
