// The identification server stand-in as a real process for tests of its
// clients: a fresh store in the test's folder, a free TCP port, and the LOCAL
// route of the test's runtime folder. The test target defines
// IDSERVER_PROGRAM as the program's path.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plat/process.h"

namespace fp_testing {

// The identification server stand-in in its own process, on a free TCP port
// and the LOCAL route of this test's runtime folder.
class IdServer {
 public:
  explicit IdServer(const std::filesystem::path& folder) : folder_(folder) {}
  ~IdServer() { Stop(); }

  ::testing::AssertionResult Start(std::vector<std::string> extra = {}) {
    std::filesystem::remove(folder_ / "port");
    std::vector<std::string> args{"--port", "0", "--port-file", (folder_ / "port").string(), "--database",
                                  (folder_ / "persons.db").string(), "--log", (folder_ / "idserver.log").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    process_ = plat::Process::Start({IDSERVER_PROGRAM, args, {}}, &error);
    if (!process_.Valid()) return ::testing::AssertionFailure() << "idserver did not start: " << error;
    for (int i = 0; i < 3000 && !std::filesystem::exists(folder_ / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(folder_ / "port");
    if (!(in >> port_)) return ::testing::AssertionFailure() << "idserver did not become ready";
    return ::testing::AssertionSuccess();
  }
  void Stop() {
    if (!process_.Valid()) return;
    ::kill(process_.Id(), SIGTERM);
    process_.Wait(20000);
    process_ = plat::Process();
  }
  uint16_t Port() const { return port_; }
  std::filesystem::path Database() const { return folder_ / "persons.db"; }
  std::string Log() const {
    std::ifstream in(folder_ / "idserver.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path folder_;
  plat::Process process_;
  uint16_t port_ = 0;
};

}  // namespace fp_testing
