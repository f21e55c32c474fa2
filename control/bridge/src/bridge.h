// palvexbridge's server: makes the browser control scriptable from a web page.
// It listens on the loopback address (127.0.0.1, and ::1 so that the name
// "localhost" leads to it alone) and hosts one control per page session; the
// page's script (palvexctl.js, served here) calls the control's members by
// name through the control's one dispatch table and receives its events as a
// stream of server-sent events.
//
// Every request must name this server as its host (no other name may reach
// it through DNS). A request that carries an Origin must come from an
// admitted origin, and every call of the control's interface must carry both
// an admitted Origin and the per-start token; anything else is answered 403
// and logged. CORS answers go to admitted origins only. A request's body is
// read only after these checks: the pages take GET and HEAD only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "body_json.h"
#include "bounded_server.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace palvexbridge {

class Session;

// The header that carries the token.
inline constexpr char kTokenHeader[] = "X-Palvexctl-Token";

struct BridgeOptions {
  uint16_t port = 0;                 // 0: any free port
  std::vector<std::string> origins;  // admitted page origins, "scheme://host[:port]"
  std::string token;                 // empty: a random one for this start
  std::filesystem::path imageFolder; // SaveAsBitmap writes only here; empty: nowhere
  bool allowServerChange = false;    // pages may change the client's server (SetServerInfo)
  std::chrono::seconds sessionIdle{300};
  size_t maxSessions = 8;
  size_t maxBodyBytes = 64 * 1024;
  ConnectionLimits connections;      // per peer, header size and lines, header deadline
  uint32_t callTimeoutMs = 60000;    // longest wait for one call of the control
  uint32_t keepAliveMs = 10000;      // an idle event stream says so this often
  std::function<void(const std::string&)> log;  // default: standard error
};

class Bridge {
 public:
  explicit Bridge(BridgeOptions options);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Binds 127.0.0.1 and ::1 at the port and serves on threads of its own;
  // false (the reason in `error`) when either is taken.
  bool Start(std::string* error);
  // Ends every session and event stream (a call that waits is answered 503),
  // then the server and its connections, within a couple of seconds.
  void Stop();

  uint16_t Port() const { return port_; }
  const std::string& Token() const { return options_.token; }
  std::string BaseUrl() const;
  size_t SessionCount() const;
  // Ends sessions idle longer than the limit (Start runs this every second).
  void ExpireSessions();

 private:
  void Routes();
  bool Admit(const httplib::Request& req, httplib::Response& res);
  bool OriginAdmitted(const std::string& origin) const;
  bool HostAllowed(const std::string& host) const;
  void Refuse(const httplib::Request& req, httplib::Response& res, const std::string& why);
  // What reading the request's body may take: memory counted against all
  // bodies in flight, until the bridge stops.
  BodyLimits BodyLimitsOf(const httplib::Request& req);
  // Answers a body whose reading gave up (no memory left, or the bridge
  // stops) with 503; false for one read whole or malformed.
  bool Unparsed(const ParsedBody& body, httplib::Response& res) const;
  std::shared_ptr<Session> FindSession(const std::string& id);
  // A call the control did not answer: the bridge is stopping (503), or the
  // control took too long (504).
  void NoAnswer(httplib::Response& res) const;
  void Log(const std::string& line) const;

  void CreateSession(const httplib::Request& req, httplib::Response& res);
  void Call(const httplib::Request& req, httplib::Response& res);
  void Events(const httplib::Request& req, httplib::Response& res);
  void Image(const httplib::Request& req, httplib::Response& res);
  // The control's area as a PNG; the body names its size (and design mode).
  void Draw(const httplib::Request& req, httplib::Response& res);
  void PropertyPage(const httplib::Request& req, httplib::Response& res);
  void CloseSession(const httplib::Request& req, httplib::Response& res);

  BridgeOptions options_;
  std::unique_ptr<BoundedServer> server_;
  std::string script_;  // palvexctl.js with the dispatch table filled in
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread serving_, reaper_;
  mutable std::mutex mutex_;
  std::condition_variable reaperWake_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

// A random text of `bytes` random bytes in hex, from the kernel's generator.
std::string RandomHex(size_t bytes);

}  // namespace palvexbridge
