/*
 * Serves the bridge's page and script, and an API under /palvexctl/ where each request is first
 * admitted by a pre-routing handler (host, origin, token, body memory) and then routed to a
 * handler that finds a session by its 32-hex id and runs work on that session's control, with a
 * timeout. Sessions live in `sessions_` under `mutex_`. A reaper thread expires idle ones about
 * every second. Start must run first: it builds the BoundedServer, registers the routes, binds,
 * and records `port_`, which host and origin checks compare against. Stop takes every session out
 * of the map and closes it, then stops the server and joins both threads.
 */
#include "bridge.h"

#include <httplib.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

#include "body_json.h"
#include "json_values.h"
#include "session.h"
#include "web_assets.h"

namespace palvexbridge {
namespace {

// Paths with this prefix are API calls, which need an admitted origin and the token. Every other
// path is a page and takes only GET and HEAD.
constexpr char kApiPrefix[] = "/palvexctl/";
// The id is captured as `matches[1]`: exactly 32 lowercase hex digits, the form RandomHex(16)
// gives. An id of any other form matches no route.
constexpr char kSessionPattern[] = "/palvexctl/session/([0-9a-f]{32})/";
constexpr char kJsonType[] = "application/json";
// How long a stop lets the answers under way go out before it closes their connections.
constexpr std::chrono::seconds kStopGrace{1};

// Each char goes through unsigned char, so bytes above 0x7F never reach tolower as negative
// values.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Outside text in a log line: printable, and not too long.
std::string Printable(const std::string& s) {
  std::string out;
  // Only the first 200 bytes are kept, and control bytes and DEL become '?', so an outside value
  // cannot break a log line into several.
  for (char c : s.substr(0, 200)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
  return out;
}

// `diff` starts at 1 when the lengths differ, so a given value that is a prefix of the token still
// fails. Bytes past the end of `given` are compared with 0, and the loop always runs
// `token.size()` times.
bool SameToken(const std::string& given, const std::string& token) {
  // Every byte is compared, so the time taken does not tell how much matched.
  unsigned char diff = given.size() == token.size() ? 0 : 1;
  for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(token[i] ^ (i < given.size() ? given[i] : 0));
  return diff == 0;
}

void SendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(Dump(body), kJsonType);
}

void SendError(httplib::Response& res, int status, std::string_view kind, const std::string& error) {
  SendJson(res, status, {{"status", kind}, {"error", error}});
}

// These are the same three properties that Events writes for each event record.
Json PropertiesOf(const palvexctl::Control& c) {
  return {{"result", c.result}, {"action", c.action}, {"RegistrationNo", c.registrationNo}};
}

// Each marker, including its empty-array placeholder, is replaced once by the member or event
// table. A missing marker throws, so the Bridge constructor fails instead of serving a script
// without its tables.
std::string ScriptWithTable() {
  std::string script(WebAsset("/palvexctl.js")->body);
  const auto fill = [&](std::string_view marker, const std::string& value) {
    const size_t at = script.find(marker);
    if (at == std::string::npos) throw std::logic_error("palvexctl.js lacks " + std::string(marker));
    script.replace(at, marker.size(), value);
  };
  fill("/*MEMBERS*/[]", MembersJson().dump());
  fill("/*EVENTS*/[]", EventsJson().dump());
  return script;
}

}  // namespace

// getrandom may return fewer bytes than asked, so the loop continues from `got`. EINTR is retried,
// and any other failure throws. Each byte becomes two hex characters, high nibble first (0x3c
// gives "3c"), so the result has 2*bytes characters.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  size_t got = 0;
  while (got < bytes) {
    const ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random bytes from the kernel");
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Bridge::Bridge(BridgeOptions options) : options_(std::move(options)) {
  // An empty token becomes 32 random bytes, written as 64 hex characters.
  if (options_.token.empty()) options_.token = RandomHex(32);
  for (std::string& o : options_.origins) {
    o = Lower(o);
    while (!o.empty() && o.back() == '/') o.pop_back();
  }
  if (!options_.imageFolder.empty()) options_.imageFolder = std::filesystem::absolute(options_.imageFolder);
  // The script is built once here and then served unchanged for each request.
  script_ = ScriptWithTable();
}

// Stop returns at once if it has already run, so an explicit Stop followed by this destructor is
// fine.
Bridge::~Bridge() { Stop(); }

void Bridge::Log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    std::fprintf(stderr, "palvexbridge: %s\n", line.c_str());
    std::fflush(stderr);
  }
}

// `port_` stays 0 until Start has bound, so this URL and the host checks only hold after Start.
std::string Bridge::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Routes are registered before Bind and Listen, so no request is served without the admission
// handler.
bool Bridge::Start(std::string* error) {
  // Each connection is served by a thread of its own, so that connections
  // that send slowly (within the header deadline) hold up no other.
  server_ = std::make_unique<BoundedServer>(options_.connections, [this](const std::string& line) { Log(line); });
  // Bodies longer than this are refused by the library, so Admit counts only lengths up to this
  // limit.
  server_->set_payload_max_length(options_.maxBodyBytes);
  server_->set_keep_alive_max_count(1000);
  // These timeouts are in seconds.
  server_->set_read_timeout(5);
  server_->set_write_timeout(5);
  Routes();
  std::string why;
  if (!server_->Bind(options_.port, &why)) {
    if (error) *error = why;
    return false;
  }
  // With port 0 the kernel picks the port, so `port_` is read back from the server before any
  // request can be served.
  port_ = server_->Port();
  serving_ = std::thread([this] { server_->Listen(); });
  // The reaper wakes every second, or when Stop notifies it. It unlocks `mutex_` before
  // ExpireSessions because that call locks `mutex_` itself.
  reaper_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      reaperWake_.wait_for(lock, std::chrono::seconds(1));
      lock.unlock();
      ExpireSessions();
      lock.lock();
    }
  });
  return true;
}

void Bridge::Stop() {
  // The exchange makes only the first call do the work.
  if (stopping_.exchange(true)) return;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mutex_);
    // The map is swapped out under `mutex_`. CreateSession checks `stopping_` under the same lock,
    // so a new session either lands in this map before the swap and is closed below, or is
    // refused.
    sessions.swap(sessions_);
    reaperWake_.notify_all();
  }
  // Closed sessions end their event streams and answer the calls that wait
  // (503), so the server's threads come free; the connections end with them.
  for (auto& [id, session] : sessions) session->Close();
  // The server stops only after the sessions are closed, so handlers blocked in a session's work
  // or event wait can return. `serving_` can then be joined because Listen has ended.
  if (server_) server_->Stop(kStopGrace);
  if (serving_.joinable()) serving_.join();
  if (reaper_.joinable()) reaper_.join();
  // The bridge's references are dropped last, after both threads have ended.
  sessions.clear();
}

size_t Bridge::SessionCount() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

// Expired sessions are gathered under the lock and closed after it is released, so Close runs
// without `mutex_` held. Only the id's first 8 characters go to the log.
void Bridge::ExpireSessions() {
  std::vector<std::shared_ptr<Session>> expired;
  {
    std::lock_guard lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->IdleLongerThan(options_.sessionIdle)) {
        Log("session " + it->first.substr(0, 8) + "... expired");
        expired.push_back(it->second);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : expired) s->Close();
}

// The shared_ptr keeps the session alive for the handler even if it is removed from the map
// meanwhile.
std::shared_ptr<Session> Bridge::FindSession(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// ---- admission ----

bool Bridge::HostAllowed(const std::string& host) const {
  const std::string h = Lower(host);
  const size_t colon = h.rfind(':');
  if (colon == std::string::npos || h.compare(colon + 1, std::string::npos, std::to_string(port_)) != 0) return false;
  const std::string_view name(h.data(), colon);
  return name == "127.0.0.1" || name == "localhost";
}

bool Bridge::OriginAdmitted(const std::string& origin) const {
  const std::string o = Lower(origin);
  // The bridge's own pages are admitted under either host name. Other origins must match a
  // configured one exactly after lowering, and a trailing slash in the header is not removed.
  if (o == BaseUrl() || o == "http://localhost:" + std::to_string(port_)) return true;  // our own pages
  return std::find(options_.origins.begin(), options_.origins.end(), o) != options_.origins.end();
}

void Bridge::Refuse(const httplib::Request& req, httplib::Response& res, const std::string& why) {
  Log("refused " + Printable(req.method) + " " + Printable(req.path) + " (origin \"" +
      Printable(req.get_header_value("Origin")) + "\"): " + why);
  SendError(res, 403, "forbidden", why);
}

// Runs before routing for every request. False means the response is already final and no route
// runs. The two headers are set first so that refusals carry them too.
bool Bridge::Admit(const httplib::Request& req, httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
  if (!HostAllowed(req.get_header_value("Host"))) {
    Refuse(req, res, "not addressed to this bridge's host");
    return false;
  }
  const bool hasOrigin = req.has_header("Origin");
  const std::string origin = req.get_header_value("Origin");
  if (hasOrigin && !OriginAdmitted(origin)) {
    Refuse(req, res, "origin not admitted");
    return false;
  }
  if (hasOrigin) {
    // The admitted origin is echoed back, and Vary keeps a cached answer from serving another
    // origin.
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Vary", "Origin");
  }
  const bool api = req.path.rfind(kApiPrefix, 0) == 0;
  // Preflights are answered here and never reach a route. They name the token header so that the
  // browser will send it.
  if (req.method == "OPTIONS") {
    if (!hasOrigin) {
      Refuse(req, res, "a preflight without an origin");
      return false;
    }
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, POST");
    res.set_header("Access-Control-Allow-Headers", std::string("Content-Type, ") + kTokenHeader);
    res.set_header("Access-Control-Max-Age", "600");
    if (req.get_header_value("Access-Control-Request-Private-Network") == "true")
      res.set_header("Access-Control-Allow-Private-Network", "true");
    return false;
  }
  // A body is read only once the token has been checked: the pages take none.
  if (!api && req.method != "GET" && req.method != "HEAD") {
    // The Allow header lists the only methods pages accept, to go with the 405.
    res.set_header("Allow", "GET, HEAD");
    SendError(res, 405, "not-allowed", "a page takes GET and HEAD only");
    return false;
  }
  if (api) {
    if (!hasOrigin) {
      Refuse(req, res, "a call without an origin");
      return false;
    }
    if (!SameToken(req.get_header_value(kTokenHeader), options_.token)) {
      Refuse(req, res, req.has_header(kTokenHeader) ? "wrong token" : "no token");
      return false;
    }
    // The body counts against the memory of all bodies in flight before it is
    // read: twice its length (the text it is read into grows by doubling). A
    // body over the limit is refused unread (413).
    const uint64_t length = req.get_header_value<uint64_t>("Content-Length");
    // With Content-Length 1000, 2000 bytes are counted against the total before the body is read.
    if (length > 0 && length <= options_.maxBodyBytes && !server_->TakeBodyMemory(req, 2 * length)) {
      SendError(res, 503, "busy", "the bridge holds as many request bodies as it may; try again");
      return false;
    }
  }
  return true;
}

// Captures `req` by reference, so these limits are valid only while the handler for `req` runs.
// Parsing counts its memory against the same total as the body, and ends when the bridge stops.
BodyLimits Bridge::BodyLimitsOf(const httplib::Request& req) {
  return {[this, &req](size_t bytes) { return server_->TakeBodyMemory(req, bytes); },
          [this] { return stopping_.load(std::memory_order_relaxed); }};
}

// True when an answer has already been set, meaning the caller must return.
bool Bridge::Unparsed(const ParsedBody& body, httplib::Response& res) const {
  if (body.end == ParsedBody::End::Stopped) {
    SendError(res, 503, "busy", "the bridge is stopping");
    return true;
  }
  if (body.end == ParsedBody::End::OutOfMemory) {
    SendError(res, 503, "busy", "the bridge holds as many request bodies as it may; try again");
    return true;
  }
  return false;
}

// Used when a session's Run yields no value. While stopping the answer is 503 rather than 504.
void Bridge::NoAnswer(httplib::Response& res) const {
  if (stopping_) return SendError(res, 503, "busy", "the bridge is stopping");
  SendError(res, 504, "no-answer", "the control did not answer");
}

// ---- routes ----

void Bridge::Routes() {
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return Admit(req, res) ? httplib::Server::HandlerResponse::Unhandled : httplib::Server::HandlerResponse::Handled;
  });
  // Answers that already have a body, such as a handler's JSON 404, are left as they are. Only
  // bare library errors get a JSON body.
  server_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    const std::string kind = res.status == 413 ? "too-large" : res.status == 404 ? "not-found" : "error";
    SendError(res, res.status, kind, "HTTP " + std::to_string(res.status));
  });
  // The exception text goes only to the log. The client gets a generic 500.
  server_->set_exception_handler([this](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    Log("failure in " + Printable(req.path) + ": " + what);
    SendError(res, 500, "internal", "the bridge failed to answer");
  });

  server_->Get("/palvexctl.js", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(script_, "text/javascript; charset=utf-8");
  });
  // The root path redirects to the demo page.
  server_->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/demo.html"); });
  server_->Get("/demo.html", [](const httplib::Request&, httplib::Response& res) {
    const auto* asset = WebAsset("/demo.html");
    res.set_content(std::string(asset->body), std::string(asset->contentType));
  });
  server_->Post("/palvexctl/session", [this](const httplib::Request& q, httplib::Response& r) { CreateSession(q, r); });
  const std::string s = kSessionPattern;
  server_->Post(s + "call", [this](const httplib::Request& q, httplib::Response& r) { Call(q, r); });
  server_->Post(s + "events", [this](const httplib::Request& q, httplib::Response& r) { Events(q, r); });
  server_->Post(s + "image", [this](const httplib::Request& q, httplib::Response& r) { Image(q, r); });
  server_->Post(s + "draw", [this](const httplib::Request& q, httplib::Response& r) { Draw(q, r); });
  server_->Post(s + "propertypage", [this](const httplib::Request& q, httplib::Response& r) { PropertyPage(q, r); });
  server_->Post(s + "close", [this](const httplib::Request& q, httplib::Response& r) { CloseSession(q, r); });
}

void Bridge::CreateSession(const httplib::Request&, httplib::Response& res) {
  // A full table is first cleared of idle sessions, then checked again.
  if (SessionCount() >= options_.maxSessions) ExpireSessions();
  if (SessionCount() >= options_.maxSessions) {
    SendError(res, 503, "busy", "all " + std::to_string(options_.maxSessions) + " sessions are in use");
    return;
  }
  auto session = std::make_shared<Session>(options_.imageFolder, options_.allowServerChange);
  if (!session->Ready()) {
    SendError(res, 500, "failed", "the control could not be created");
    return;
  }
  // 16 random bytes give the 32 hex digits that kSessionPattern requires.
  const std::string id = RandomHex(16);
  {
    std::lock_guard lock(mutex_);
    // Checked under `mutex_` to order this against Stop's swap of the map.
    if (stopping_) return SendError(res, 503, "busy", "the bridge is stopping");
    sessions_[id] = session;
  }
  Log("session " + id.substr(0, 8) + "... opened");
  SendJson(res, 200, {{"status", "ok"}, {"session", id}});
}

void Bridge::Call(const httplib::Request& req, httplib::Response& res) {
  // Touch marks the session as used, which resets its idle time for ExpireSessions.
  const std::shared_ptr<Session> session = FindSession(req.matches[1]);
  if (!session) return SendError(res, 404, "no-session", "no such session (it may have expired)");
  session->Touch();
  const ParsedBody parsed = ParseBody(req.body, BodyLimitsOf(req));
  if (Unparsed(parsed, res)) return;
  const Json& body = parsed.value;
  if (parsed.end != ParsedBody::End::Whole || !body.is_object())
    return SendError(res, 400, "malformed", "the body is not a JSON object of at most " +
                                                std::to_string(kMaxJsonDepth) + " levels");
  // A missing field reads as JSON null, so the type checks below reject it.
  static const Json kNone;
  const auto field = [&body](const char* key) -> const Json& {
    const auto it = body.find(key);
    return it == body.end() ? kNone : *it;
  };
  // The member may be named by a string or by a number. Numbers outside int range, such as
  // 4294967296, find no member and get a 404.
  const Json& name = field("member");
  const palvexctl::Member* member = nullptr;
  if (name.is_string()) {
    member = palvexctl::FindMember(name.get_ref<const std::string&>());
  } else if (name.is_number_unsigned()) {
    if (name.get<uint64_t>() <= static_cast<uint64_t>(INT_MAX)) member = palvexctl::FindMember(name.get<int>());
  } else if (name.is_number_integer()) {
    const int64_t n = name.get<int64_t>();
    if (n >= INT_MIN && n <= INT_MAX) member = palvexctl::FindMember(static_cast<int>(n));
  }
  if (!member) return SendError(res, 404, "unknown-member", "no member " + Printable(Dump(name)));
  std::string error;
  auto args = ArgumentsFromJson(*member, field("args"), &error);
  if (!args) return SendError(res, 400, "bad-arguments", error);

  // The arguments are moved into the work. `seq` is read after Invoke, so a client can match the
  // properties to the event stream.
  const std::optional<Json> answer = session->Run<Json>(
      [member, values = std::move(*args), s = session.get()](palvexctl::Control& c, Session::Messages& boxes) {
        palvexctl::Value result;
        const palvexctl::Status status = palvexctl::Invoke(c, *member, values, &result);
        return Json{{"status", StatusName(status)},
                    {"code", static_cast<int>(status)},
                    {"result", ResultToJson(*member, result)},
                    {"properties", PropertiesOf(c)},
                    {"seq", s->LastEventSeq()},  // the properties are as of this event
                    {"messages", boxes}};
      },
      options_.callTimeoutMs);
  if (!answer) return NoAnswer(res);
  // An invocation whose status is "bad-arguments" gets a 400, and any other status gets a 200.
  SendJson(res, (*answer)["status"] == "bad-arguments" ? 400 : 200, *answer);
}

void Bridge::Events(const httplib::Request& req, httplib::Response& res) {
  const std::shared_ptr<Session> session = FindSession(req.matches[1]);
  if (!session) return SendError(res, 404, "no-session", "no such session (it may have expired)");
  uint64_t after = 0;
  // At most 19 digits keeps stoull from overflowing: 9999999999999999999 is below 2^64, about
  // 1.8e19.
  if (req.has_param("after")) {
    const std::string a = req.get_param_value("after");
    if (a.empty() || a.size() > 19 || !std::all_of(a.begin(), a.end(), ::isdigit))
      return SendError(res, 400, "malformed", "\"after\" must be an event number");
    after = std::stoull(a);
  }
  // Each session limits its open streams. The releaser below gives the place back when the stream
  // ends.
  if (!session->StreamOpened())
    return SendError(res, 429, "too-many-streams", "this session's event streams are all open");
  const uint32_t keepAliveMs = options_.keepAliveMs;
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, session, after, keepAliveMs](size_t, httplib::DataSink& sink) mutable {
        bool lost = false;
        const std::vector<EventRecord> events = session->EventsAfter(after, keepAliveMs, &lost);
        // Checked after the wait, so a stop or close that happens during the wait ends the stream
        // cleanly.
        if (stopping_ || session->Closing()) {
          sink.done();
          return true;
        }
        // A comment line is sent when no event came, so the connection carries data at least every
        // `keepAliveMs`. "lost" tells the client that some events were dropped.
        std::string text = events.empty() ? ": keep-alive\n\n" : "";
        if (lost) text += "event: lost\ndata: {}\n\n";
        for (const EventRecord& e : events) {
          const Json data = {{"seq", e.seq},
                             {"dispid", static_cast<int>(e.event)},
                             {"name", palvexctl::EventName(e.event)},
                             {"properties",
                              {{"result", e.properties.result},
                               {"action", e.properties.action},
                               {"RegistrationNo", e.properties.registrationNo}}}};
          text += "id: " + std::to_string(e.seq) + "\nevent: " + std::string(palvexctl::EventName(e.event)) +
                  "\ndata: " + Dump(data) + "\n\n";
          after = e.seq;
        }
        return sink.write(text.data(), text.size());
      },
      [session](bool) { session->StreamClosed(); });
}

void Bridge::Image(const httplib::Request& req, httplib::Response& res) {
  const std::shared_ptr<Session> session = FindSession(req.matches[1]);
  if (!session) return SendError(res, 404, "no-session", "no such session (it may have expired)");
  session->Touch();
  using Bitmap = std::optional<std::vector<uint8_t>>;
  // The outer optional being empty means no answer in time. The inner one being empty means no
  // image was captured.
  const std::optional<Bitmap> bmp = session->Run<Bitmap>(
      [](palvexctl::Control& c, Session::Messages&) { return c.BitmapFile(); }, options_.callTimeoutMs);
  if (!bmp) return NoAnswer(res);
  if (!*bmp) return SendError(res, 404, "no-image", "there is no captured image");
  res.set_content(std::string((*bmp)->begin(), (*bmp)->end()), "image/bmp");
}

void Bridge::Draw(const httplib::Request& req, httplib::Response& res) {
  const std::shared_ptr<Session> session = FindSession(req.matches[1]);
  if (!session) return SendError(res, 404, "no-session", "no such session (it may have expired)");
  session->Touch();
  const ParsedBody parsed = ParseBody(req.body, BodyLimitsOf(req));
  if (Unparsed(parsed, res)) return;
  const Json& body = parsed.value;
  // A missing, non-integer or out-of-range side gives 0, which is also the failure value. Width 0,
  // or kMaxDrawSide+1, or a body that is not an object, all lead to the 400.
  const auto side = [&body](const char* key) -> int {
    const auto it = body.is_object() ? body.find(key) : body.end();
    if (it == body.end() || !it->is_number_integer()) return 0;
    const int64_t v = it->get<int64_t>();
    return v >= 1 && v <= palvexctl::kMaxDrawSide ? static_cast<int>(v) : 0;
  };
  const int width = side("width"), height = side("height");
  const auto design = body.is_object() ? body.find("designMode") : body.end();
  if (!width || !height || (design != body.end() && !design->is_boolean()))
    return SendError(res, 400, "bad-arguments",
                     "width and height must be whole numbers from 1 to " + std::to_string(palvexctl::kMaxDrawSide) +
                         ", designMode true or false");
  const bool designMode = design != body.end() && design->get<bool>();
  using Png = std::optional<std::vector<uint8_t>>;
  const std::optional<Png> png = session->Run<Png>(
      [width, height, designMode](palvexctl::Control& c, Session::Messages&) -> Png {
        cv::Mat area;
        std::vector<uint8_t> bytes;
        // Both a failed draw and a failed PNG encoding give an empty inner value, which becomes
        // the 500.
        if (c.Draw(width, height, designMode, &area) != palvexctl::Status::Ok || !cv::imencode(".png", area, bytes))
          return std::nullopt;
        return bytes;
      },
      options_.callTimeoutMs);
  if (!png) return NoAnswer(res);
  if (!*png) return SendError(res, 500, "failed", "the control could not draw");
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::string((*png)->begin(), (*png)->end()), "image/png");
}

void Bridge::PropertyPage(const httplib::Request& req, httplib::Response& res) {
  const std::shared_ptr<Session> session = FindSession(req.matches[1]);
  if (!session) return SendError(res, 404, "no-session", "no such session (it may have expired)");
  session->Touch();
  const std::optional<Json> page = session->Run<Json>(
      [](palvexctl::Control& c, Session::Messages&) {
        // The page's texts and names are copied into the JSON before Run returns.
        const palvexctl::PropertyPage& p = c.PropertiesVerb();
        Json texts = Json::array();
        for (std::string_view t : p.texts) texts.push_back(std::string(t));
        return Json{{"status", "ok"},         {"progId", std::string(p.progId)},
                    {"name", std::string(p.name)}, {"dialog", p.dialog},
                    {"caption", std::string(p.caption)}, {"texts", texts}};
      },
      options_.callTimeoutMs);
  if (!page) return NoAnswer(res);
  SendJson(res, 200, *page);
}

void Bridge::CloseSession(const httplib::Request& req, httplib::Response& res) {
  std::shared_ptr<Session> session;
  {
    // The session is removed under the lock, so of two concurrent closes only one finds it and the
    // other gets a 404. Close then runs outside the lock.
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(req.matches[1]);
    if (it != sessions_.end()) {
      session = it->second;
      sessions_.erase(it);
    }
  }
  if (!session) return SendError(res, 404, "no-session", "no such session (it may have expired)");
  session->Close();
  Log("session " + std::string(req.matches[1]).substr(0, 8) + "... closed");
  SendJson(res, 200, {{"status", "ok"}});
}

}  // namespace palvexbridge
