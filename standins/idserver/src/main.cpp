// idserver: stands in for the outside identification server that the capture
// client and the device broker talk to. It serves the TCP route and the LOCAL
// shared-memory route at the same time, keeps enrolled persons in an SQLite
// file, compares engine templates with the client matching engine and minutia
// templates with ridgematch (where those are built in), and logs one line per
// request. For tests it can answer "-0", delay its answers or never answer.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "contract.h"
#include "local_server.h"
#include "plat/profile.h"
#include "plat/stop_signals.h"
#include "program_cli.h"
#include "tcp_server.h"

namespace {

// The port goes to a ".tmp" file that is then renamed onto the path, so a test polling for the
// file never reads a half-written number. It returns false when the write or the rename fails.
bool WritePortFile(const std::string& path, uint16_t port) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp);
    out << port << "\n";
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Identification server stand-in: TCP and LOCAL routes over an SQLite person store"};
  std::string address = "127.0.0.1", database = "idserver.db", logPath, portFile, ini, suffix;
  uint16_t port = 7410;
  bool noTcp = false, noLocal = false, databaseDown = false;
  idserver::Behaviour behaviour;
  uint32_t waitMs = 90000;
  size_t maxConnections = idserver::TcpServer::kDefaultMaxConnections;
  size_t searchThreads = 0;
  app.add_option("--address", address, "IPv4 address to listen on")->capture_default_str();
  app.add_option("--port", port, "TCP port (0: any free port)")->capture_default_str();
  app.add_option("--database", database, "SQLite file of enrolled persons")->capture_default_str();
  app.add_option("--log", logPath, "request log file (default: standard error)");
  app.add_option("--port-file", portFile, "write the TCP port here once the server is ready");
  app.add_option("--settings", ini, "INI file whose [Server] GreetingKey and CipherKey (24 hex digits) replace the built-in keys");
  app.add_option("--name-suffix", suffix, "appended to every LOCAL object name");
  app.add_option("--wait-ms", waitMs, "how long a TCP receive waits for the caller")->capture_default_str();
  app.add_option("--max-connections", maxConnections, "TCP connections served at once; more callers wait")
      ->capture_default_str()
      ->check(CLI::Range(size_t(1), size_t(4096)));
  app.add_option("--search-threads", searchThreads, "threads of one identification (0: one per processor)")
      ->capture_default_str()
      ->check(CLI::Range(size_t(0), size_t(256)));
  app.add_flag("--no-tcp", noTcp, "do not serve TCP");
  app.add_flag("--no-local", noLocal, "do not serve the LOCAL route");
  app.add_flag("--answer-db-down", databaseDown, "answer every request with \"-0\" (database unavailable)");
  app.add_option("--delay-ms", behaviour.delayMs, "wait this long before every answer");
  app.add_flag("--never-answer", behaviour.neverAnswer, "read requests but answer none");
  fpcli::AddVersion(app, "idserver");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return fpcli::Exit(app, e);
  }

  // The log is appended to and never truncated; without --log it goes to standard error, which is
  // not closed at the end.
  std::FILE* logFile = logPath.empty() ? stderr : std::fopen(logPath.c_str(), "a");
  if (!logFile) {
    std::fprintf(stderr, "idserver: cannot open the log %s\n", logPath.c_str());
    return 2;
  }
  idserver::RequestLog log(logFile);

  // The link starts from the client's built-in parameters; only the receive wait and, from the INI
  // file, the keys are replaced.
  serverlink::LinkParameters keys = serverlink::LinkParameters::Client();
  keys.receiveWaitMs = waitMs;
  if (!ini.empty()) {
    std::error_code ec;
    // A missing settings file ends the program with 1, while a bad key inside an existing one is
    // only logged.
    if (!std::filesystem::is_regular_file(ini, ec)) {
      std::fprintf(stderr, "idserver: the settings file %s does not exist\n", ini.c_str());
      return 1;
    }
    std::string error;
    serverlink::LoadLinkKeys(plat::Profile(ini), "Server", keys, &error);
    if (!error.empty()) log.Line("settings: " + error + "; the built-in key stays");
  }

  std::unique_ptr<idserver::Store> store;
  // An unusable database ends the program here with 1, so the contract is always built with a
  // store from main.
  try {
    store = std::make_unique<idserver::Store>(database);
  } catch (const idserver::StoreError& e) {
    std::fprintf(stderr, "idserver: the database %s cannot be used: %s\n", database.c_str(), e.what());
    return 1;
  }
  // The engine matchers are created before the servers start, and LogMatchers records which ones
  // are real or only answer no-match.
  idserver::Contract contract(std::move(store), idserver::MakeEngineMatcher(), idserver::MakeMinutiaMatcher(), log,
                              databaseDown, searchThreads);
  contract.LogMatchers();

  // Signals end the server; sends never raise SIGPIPE.
  const plat::StopSignals stopSignals;

  // Both servers are built whatever the flags say, and a route is only opened by Start; either
  // route failing to start ends the program with 1.
  idserver::TcpServer tcp(contract, log, keys, behaviour, maxConnections);
  idserver::LocalServer local(contract, behaviour, suffix);
  std::string error;
  if (!noTcp && !tcp.Start(address, port, &error)) {
    log.Line("tcp: " + error);
    return 1;
  }
  if (!noLocal && !local.Start(&error)) {
    log.Line("local: " + error);
    return 1;
  }
  log.Line("idserver ready:" + (noTcp ? std::string() : " tcp " + address + ":" + std::to_string(tcp.Port())) +
           (noLocal ? std::string() : " local" + (suffix.empty() ? std::string() : " (names + " + suffix + ")")) +
           ", store " + database);
  // The port file is written only after every enabled route has started, so its appearance means
  // the server is ready.
  if (!portFile.empty() && !WritePortFile(portFile, tcp.Port())) log.Line("cannot write the port file " + portFile);

  // Blocks until a stop signal. Both servers are stopped before the contract, which they
  // reference, goes out of scope.
  stopSignals.Wait();
  log.Line("idserver stopping");
  local.Stop();
  tcp.Stop();
  // Only a file opened here is closed; standard error is left alone.
  if (logFile != stderr) std::fclose(logFile);
  return 0;
}
