// The bridge program end to end: headless Chromium loads a page of another
// origin that includes palvexctl.js from the bridge and captures, enrols,
// verifies and identifies through it against a scripted capture client; the
// page posts what it saw back to the test's own server. The bridge's own demo
// page, whose buttons the test presses through Chromium's DevTools protocol.
// Also the program's clean stop on SIGTERM and its private token file.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "capture_test_support.h"
#include "control.h"
#include "devtools_client.h"
#include "ipc_test_util.h"
#include "idserver_process.h"
#include "json_values.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "program_folder.h"
#include "raw_connection.h"
#include "serverlink/base64.h"
#include "test_files.h"

namespace palvexbridge {
namespace {

namespace fs = std::filesystem;

using fp_testing::ReadText;

// Waits (generously: a sanitized program that loads its many libraries on a
// busy machine starts slowly) until `path` holds a line other than
// `previous`, and returns it.
std::string WaitForLine(const fs::path& path, const std::string& previous = "") {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = ReadText(path);
    if (!text.empty() && text.back() == '\n' && text != previous + "\n") return text.substr(0, text.size() - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

// Ends a program with SIGTERM and tells whether it ended by itself with 0
// within `waitMs` (else it is killed): a hang guard, not a measure.
bool StopsCleanly(plat::Process& p, uint32_t waitMs = 120000) {
  if (!p.Valid() || p.ExitCode() != plat::kStillActive) return false;
  ::kill(p.Id(), SIGTERM);
  if (p.Wait(waitMs) != plat::Process::WaitResult::Exited) {
    p.Terminate();
    p.Wait(10000);
    return false;
  }
  return p.ExitCode() == 0;
}

// `size` zero bytes in the content coding `coding` (gzip, deflate or br): a
// body of some kB that decodes to `size` bytes.
std::string Coded(const std::string& coding, size_t size) {
  const std::vector<uint8_t> zeros(1 << 20);
  std::string out;
  uint8_t buffer[1 << 16];
  if (coding == "br") {
    BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, 5);
    for (size_t left = size;;) {
      size_t in = std::min(left, zeros.size());
      const uint8_t* next = zeros.data();
      const BrotliEncoderOperation op = in == left ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
      left -= in;
      do {
        size_t room = sizeof buffer;
        uint8_t* to = buffer;
        BrotliEncoderCompressStream(state, op, &in, &next, &room, &to, nullptr);
        out.append(reinterpret_cast<char*>(buffer), sizeof buffer - room);
      } while (in > 0 || BrotliEncoderHasMoreOutput(state));
      if (op == BROTLI_OPERATION_FINISH && BrotliEncoderIsFinished(state)) break;
    }
    BrotliEncoderDestroyInstance(state);
    return out;
  }
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, coding == "gzip" ? 15 + 16 : 15, 9, Z_DEFAULT_STRATEGY);
  for (size_t left = size;;) {
    const size_t in = std::min(left, zeros.size());
    left -= in;
    z.next_in = const_cast<uint8_t*>(zeros.data());
    z.avail_in = static_cast<uInt>(in);
    int result;
    do {
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      result = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.append(reinterpret_cast<char*>(buffer), sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
    if (left == 0 && result == Z_STREAM_END) break;
  }
  deflateEnd(&z);
  return out;
}

// A process's resident memory in kB: now, and at its peak since the last ResetPeak.
struct Resident {
  long now = 0, peak = 0;
};
Resident ResidentOf(pid_t pid) {
  std::istringstream status(ReadText("/proc/" + std::to_string(pid) + "/status"));
  Resident r;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) r.now = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) r.peak = std::stol(line.substr(6));
  }
  return r;
}
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// A request of a peer without the token for the bridge at `port`: `head`
// (its request line and fields, "Connection: close" added), then `body`.
std::string RequestFor(const std::string& port, const std::string& head, const std::string& body = "") {
  return head + "\r\nHost: 127.0.0.1:" + port + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A call's body of nearly `bytes` bytes that is JSON whole: VerifyFingerData
// with an array of zeros (far more than the control takes).
std::string LargeCallBody(size_t bytes) {
  std::string body = R"({"member": "VerifyFingerData", "args": [[0)";
  body.reserve(bytes + 64);
  while (body.size() + 8 < bytes) body += ",0";
  return body + "], 1]}";
}

// A call's body of nearly `bytes` bytes that is JSON whole: VerifyFingerData
// with an object of that many members (which no argument takes).
std::string LargeObjectBody(size_t bytes) {
  std::string body = R"({"member": "VerifyFingerData", "args": [{"k0": 0)";
  body.reserve(bytes + 64);
  for (int i = 1; body.size() + 24 < bytes; ++i) body += ", \"k" + std::to_string(i) + "\": 0";
  return body + "}, 1]}";
}

// A call of one argument, `token` as it is: a number, a string or anything else.
std::string OneTokenBody(const std::string& token) { return R"({"member": "VerifyPrint", "args": [)" + token + "]}"; }

// A call of the page of origin http://page.test in the session `session` of
// the bridge at `port`, with the token `token` and the body `body`.
std::string CallRequest(const std::string& port, const std::string& token, const std::string& session,
                        const std::string& body) {
  return "POST /palvexctl/session/" + session + "/call HTTP/1.1\r\nHost: 127.0.0.1:" + port +
         "\r\nOrigin: http://page.test\r\nX-Palvexctl-Token: " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Sends `request` on `count` connections side by side; the first line of
// each answer.
std::vector<std::string> SideBySide(uint16_t port, const std::string& request, int count) {
  std::vector<std::string> answers(static_cast<size_t>(count));
  std::vector<std::thread> peers;
  for (int i = 0; i < count; ++i)
    peers.emplace_back([&, i] {
      testing::RawConnection conn(port);
      conn.Send(request);
      answers[static_cast<size_t>(i)] = conn.ReadLine();
    });
  for (std::thread& t : peers) t.join();
  return answers;
}

// The process's resident memory once it is `boundKb` or less, or as it is
// after a minute of waiting for that (the memory of calls just answered is
// given back by the threads that served them, after the answer).
long SettledResident(pid_t pid, long boundKb) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  long now = ResidentOf(pid).now;
  while (now > boundKb && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = ResidentOf(pid).now;
  }
  return now;
}

// AddressSanitizer keeps freed memory aside for a while (its quarantine): a
// program started in this scope keeps none, so that what it holds resident
// is what it uses. (Without AddressSanitizer nothing changes.)
class NoQuarantine {
 public:
  NoQuarantine() {
    const char* options = std::getenv("ASAN_OPTIONS");
    if (options) saved_ = options;
    ::setenv("ASAN_OPTIONS", (saved_ ? *saved_ + ":" : std::string()).append("quarantine_size_mb=0").c_str(), 1);
  }
  ~NoQuarantine() {
    if (saved_) {
      ::setenv("ASAN_OPTIONS", saved_->c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
  }
  NoQuarantine(const NoQuarantine&) = delete;
  NoQuarantine& operator=(const NoQuarantine&) = delete;

 private:
  std::optional<std::string> saved_;
};

// A Range field of `parts` ranges, each the whole answer.
std::string ManyRanges(int parts) {
  std::string range = "Range: bytes=0-";
  for (int i = 1; i < parts; ++i) range += ",0-";
  return range;
}

fs::path FindChromium() {
  for (const char* name : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"})
    if (fs::exists(name)) return name;
  return {};
}

// The test's own web server: the pages' origin, and where a page reports
// what it saw (one JSON object posted to /result).
class PageServer {
 public:
  PageServer() {
    server_.Get("/page.html", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m_);
      res.set_content(page_, "text/html");
    });
    server_.Post("/result", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_);
      result_ = req.body;
      reported_.notify_all();
      res.status = 204;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PageServer() {
    server_.stop();
    serving_.join();
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Loads `page` in headless Chromium and returns what it reported (null when
  // nothing came within three minutes); Chromium is ended afterwards.
  Json RunInChromium(const std::string& page, const fs::path& profile) {
    {
      std::lock_guard lock(m_);
      page_ = page;
    }
    std::string error;
    plat::Process browser = plat::Process::Start(
        {FindChromium(),
         {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
          "--no-default-browser-check", "--disable-extensions", "--user-data-dir=" + profile.string(),
          Origin() + "/page.html"},
         {}},
        &error);
    if (!browser.Valid()) return Json{{"error", "chromium did not start: " + error}};
    std::unique_lock lock(m_);
    reported_.wait_for(lock, std::chrono::seconds(180), [&] { return !result_.empty(); });
    lock.unlock();
    ::kill(browser.Id(), SIGTERM);
    if (browser.Wait(30000) != plat::Process::WaitResult::Exited) browser.Terminate();
    browser.Wait(10000);
    lock.lock();
    return result_.empty() ? Json{{"error", "the page reported nothing"}} : Json::parse(result_, nullptr, false);
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread serving_;
  std::mutex m_;
  std::condition_variable reported_;
  std::string page_, result_;
};

// Headless Chromium with its DevTools port open and one page to drive.
class DemoBrowser {
 public:
  explicit DemoBrowser(fs::path profile) : profile_(std::move(profile)) {}
  ~DemoBrowser() { Stop(); }

  bool Start(std::string* error) {
    process_ = plat::Process::Start(
        {FindChromium(),
         {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
          "--no-default-browser-check", "--disable-extensions", "--hide-scrollbars", "--window-size=1000,760",
          "--remote-debugging-port=0", "--user-data-dir=" + profile_.string(), "about:blank"},
         {}},
        error);
    if (!process_.Valid()) return false;
    // Chromium names the port it chose in DevToolsActivePort, then lists its page at /json/list.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      std::istringstream active(ReadText(profile_ / "DevToolsActivePort"));
      int port = 0;
      std::string browserPath;
      if (active >> port >> browserPath) {
        httplib::Client http("127.0.0.1", port);
        const auto listed = http.Get("/json/list");
        const Json targets = listed ? Json::parse(listed->body, nullptr, false) : Json();
        for (const Json& t : targets.is_array() ? targets : Json::array()) {
          if (t.value("type", "") != "page") continue;
          const std::string url = t.value("webSocketDebuggerUrl", "");
          const size_t path = url.find("/devtools/");
          if (path == std::string::npos) continue;
          return page_.Connect(port, url.substr(path), error);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    *error = "chromium opened no DevTools page";
    return false;
  }

  testing::DevToolsClient& Page() { return page_; }

  // A screenshot of the page as a PNG file at `path`, and as OpenCV read it back.
  cv::Mat Screenshot(const fs::path& path, std::string* error) {
    const Json shot = page_.Call("Page.captureScreenshot", {{"format", "png"}});
    if (!shot.contains("data")) {
      *error = "no screenshot: " + shot.dump();
      return {};
    }
    const std::string text = shot["data"];
    serverlink::CBase64 base64;
    base64.Decode(text.c_str(), static_cast<uint32_t>(text.size()));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(base64.DecodedMessage()), base64.DecodedLength());
    cv::Mat image = cv::imread(path.string(), cv::IMREAD_GRAYSCALE);
    if (image.empty()) *error = "the screenshot at " + path.string() + " is not a PNG file";
    return image;
  }

  void Stop() {
    if (!process_.Valid() || process_.ExitCode() != plat::kStillActive) return;
    ::kill(process_.Id(), SIGTERM);
    if (process_.Wait(30000) != plat::Process::WaitResult::Exited) process_.Terminate();
    process_.Wait(10000);
  }

 private:
  fs::path profile_;
  plat::Process process_;
  testing::DevToolsClient page_;
};

// Evaluates `expression` in the page until `done` accepts its value (or two
// minutes pass), and returns the last value.
Json WaitUntil(testing::DevToolsClient& page, const std::string& expression,
               const std::function<bool(const Json&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  Json value;
  do {
    value = page.Evaluate(expression);
    if (done(value) || (value.is_object() && value.contains("error"))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return value;
}

// A text the page answered, or what came instead (an error, null).
std::string Text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// The demo page's state line once the page is there and no work is under way
// ("enrolling..."). The line may be read while the parser has made the
// element but not yet its text ("connecting..."): empty is not a state.
std::string DemoPageState(testing::DevToolsClient& page) {
  const Json state = WaitUntil(page, "document.getElementById('state')?.textContent ?? null", [](const Json& v) {
    return v.is_string() && !v.get<std::string>().empty() && v.get<std::string>().find("...") == std::string::npos;
  });
  return Text(state);
}

// Another local user (in a child process) that listens on ::1 at a port, if
// it can, and answers every request with a page of its own (whose state line
// says so), as a program that means to catch the bridge's pages would.
class AnotherUsersPage {
 public:
  static constexpr char kState[] = "another user's page";

  AnotherUsersPage(uid_t uid, uint16_t port) {
    if (::pipe(told_) != 0 || ::pipe(stop_) != 0) return;
    child_ = plat::testing::RunChild([&] {
      ::close(stop_[1]);
      if (!plat::testing::BecomeUser(uid, uid)) return 99;
      const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
      const int one = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(port);
      const bool listening = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0;
      if (::write(told_[1], listening ? "L" : "N", 1) != 1 || !listening) return 0;
      const std::string page = std::string("<!doctype html><title>not the bridge</title><p id=\"state\">") + kState + "</p>";
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                 std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
      for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 2, 60000) <= 0 || p[1].revents) return 0;
        const int c = ::accept(fd, nullptr, nullptr);
        char request[4096];
        if (c >= 0 && ::recv(c, request, sizeof request, 0) > 0) (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        if (c >= 0) ::close(c);
      }
    });
    ::close(told_[1]);
    told_[1] = -1;
  }
  ~AnotherUsersPage() {
    if (stop_[1] >= 0) ::close(stop_[1]);
    if (child_ > 0) plat::testing::JoinChild(child_);
    for (int fd : {told_[0], stop_[0]})
      if (fd >= 0) ::close(fd);
  }
  // Whether it listens (else it could not take the port).
  bool Listens() {
    char c = 0;
    return ::read(told_[0], &c, 1) == 1 && c == 'L';
  }

 private:
  int told_[2] = {-1, -1}, stop_[2] = {-1, -1};
  pid_t child_ = -1;
};

// The standard deviation of a grey image's pixels: near 0 for a blank one.
double Spread(const cv::Mat& grey) {
  cv::Scalar mean, deviation;
  cv::meanStdDev(grey, mean, deviation);
  return deviation[0];
}

class BridgeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // A short path: the control takes a client.ini path of 99 characters at most.
    folder_ = fs::temp_directory_path() / ("palvexbridge-test-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "images");
  }
  void TearDown() override {
    if (bridge_.Valid() && bridge_.ExitCode() == plat::kStillActive) StopsCleanly(bridge_);
    if (realClient_) QuitRealClient();
    fs::remove_all(folder_);
  }
  // Starts a bridge with its token and port files in the test's folder (and
  // the options `more`) and waits until it has written them (a port other
  // than `previousPort`).
  void StartBridge(const std::string& origin, plat::Process& bridge, const std::string& previousPort = "",
                   const std::vector<std::string>& more = {}) {
    std::string error;
    std::vector<std::string> arguments = {"--port", "0", "--origin", origin, "--image-folder",
                                          (folder_ / "images").string(), "--token-file", (folder_ / "token").string(),
                                          "--port-file", (folder_ / "port").string()};
    arguments.insert(arguments.end(), more.begin(), more.end());
    bridge = plat::Process::Start({PALVEXBRIDGE_PROGRAM, arguments, {}}, &error);
    ASSERT_TRUE(bridge.Valid()) << error;
    port_ = WaitForLine(folder_ / "port", previousPort);
    ASSERT_FALSE(port_.empty()) << "the bridge did not start";
    token_ = WaitForLine(folder_ / "token");
    ASSERT_EQ(token_.size(), 64u);
  }
  void StartBridge(const std::string& origin, const std::vector<std::string>& more = {}) {
    StartBridge(origin, bridge_, "", more);
  }
  // A page of origin http://page.test speaks to the bridge with these.
  httplib::Headers PageHeaders() const { return {{"Origin", "http://page.test"}, {"X-Palvexctl-Token", token_}}; }
  // A session of that page on the bridge; empty when none was opened.
  std::string NewSession() const {
    httplib::Client client("127.0.0.1", static_cast<uint16_t>(std::stoi(port_)));
    auto r = client.Post("/palvexctl/session", PageHeaders(), "{}", "application/json");
    return r && r->status == 200 ? Json::parse(r->body)["session"].get<std::string>() : std::string();
  }

  // The test page running `flow`, with the bridge's address and token filled in.
  std::string PageFor(const std::string& flow) const {
    std::string page = ReadText(BROWSER_PAGE);
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{{BRIDGE}}", "http://127.0.0.1:" + port_},
                                     {"{{TOKEN}}", token_}}) {
      page.replace(page.find(key), key.size(), value);
    }
    for (size_t at; (at = page.find("{{FLOW}}")) != std::string::npos;) page.replace(at, 8, flow);
    return page;
  }

  // The real capture client, installed under a settings root of this test
  // alone (which the bridge and the client it starts inherit), with the
  // simulated swipe sensor holding a finger and `server` as its
  // identification server.
  void InstallRealClient(fp_testing::IdServer& server) {
    const fs::path root = folder_ / "root";
    fs::create_directories(root / "standins");
    fs::create_directories(root / "client" / "bin");
    setenv("FPSUITE_ROOT", root.c_str(), 1);
    realClient_ = true;  // a test that stops early still ends the client
    const std::vector<uint8_t> finger = palvex::testing::SensorFinger(palvex::testing::LoadPrint(106, 1));
    std::ofstream(root / "standins" / "zynsensor.finger", std::ios::binary)
        .write(reinterpret_cast<const char*>(finger.data()), static_cast<std::streamsize>(finger.size()));
    fs::create_directories(folder_ / "idserver");
    ASSERT_TRUE(server.Start());
    // The client runs from a folder of its own and keeps its files under the root.
    const fs::path client = root / "client" / "bin";
    std::ofstream(client / "client.ini") << "[Harbeck]\nRequest_Handler=SERVER\n[Server]\nIP=127.0.0.1\nPORT="
                                         << server.Port() << "\n[KEY]\nLOCATION_ID=42\n";
    ASSERT_FALSE(fp_testing::ProgramInOwnFolder(PALVEXCLIENT_PROGRAM, root / "client").empty());
    ASSERT_EQ(plat::RegistryKey(plat::RegHive::LocalMachine, palvexctl::kClientKey)
                  .SetString(palvexctl::kClientIniValue, (client / "client.ini").string()),
              plat::RegStatus::Ok);
  }
  // Ends the capture client the control started with its own stop command.
  bool QuitRealClient() {
    realClient_ = false;
    plat::Process quit = plat::Process::Start({PALVEXCLIENT_PROGRAM, {"--quit"}, {}});
    return quit.Wait(120000) == plat::Process::WaitResult::Exited;
  }

  fs::path folder_;
  plat::Process bridge_;
  std::string port_, token_;
  bool realClient_ = false;
};

TEST_F(BridgeProgram, KeepsItsTokenPrivateAndStopsCleanlyOnSigterm) {
  plat::Process help = plat::Process::Start({PALVEXBRIDGE_PROGRAM, {"--help"}, {}});
  ASSERT_EQ(help.Wait(120000), plat::Process::WaitResult::Exited);
  EXPECT_EQ(help.ExitCode(), 0u);

  StartBridge("http://page.test");
  struct stat st {};
  ASSERT_EQ(::stat((folder_ / "token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A session with an open event stream does not keep the bridge from stopping.
  httplib::Client client("127.0.0.1", std::stoi(port_));
  httplib::Headers headers = {{"Origin", "http://page.test"}, {"X-Palvexctl-Token", token_}};
  auto r = client.Post("/palvexctl/session", headers, "{}", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const std::string session = Json::parse(r->body)["session"];
  std::thread stream([&] {
    httplib::Client c("127.0.0.1", std::stoi(port_));
    c.set_read_timeout(120, 0);
    c.Post(("/palvexctl/session/" + session + "/events").c_str(), headers, "{}", "application/json");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A bridge started later writes its own port and token into the files: the
  // first one's stop leaves them alone, the later one's removes them.
  const std::string firstPort = port_;
  plat::Process later;
  ASSERT_NO_FATAL_FAILURE(StartBridge("http://page.test", later, firstPort));
  const std::string laterToken = token_;
  EXPECT_TRUE(StopsCleanly(bridge_));
  stream.join();
  EXPECT_EQ(ReadText(folder_ / "port"), port_ + "\n");
  EXPECT_EQ(ReadText(folder_ / "token"), laterToken + "\n");
  EXPECT_TRUE(StopsCleanly(later));
  EXPECT_FALSE(fs::exists(folder_ / "port"));
  EXPECT_FALSE(fs::exists(folder_ / "token"));
}

// Whatever a request's body coding or ranges say, the bridge's resident
// memory stays bounded: many such requests side by side, from a peer without
// the token. The bound (far above what the bridge needs, far below what the
// requests would take if the bridge did what they ask) is a guard, not a measure.
TEST_F(BridgeProgram, ResidentMemoryStaysBoundedWhateverARequestSays) {
  StartBridge("http://page.test");
  const pid_t pid = bridge_.Id();
  constexpr long kBoundKb = 128 * 1024;
  struct Case {
    std::string name, request;
    int connections;
    bool readAll;  // else only the answer's first line is read, the rest left waiting
  };
  std::vector<Case> cases;
  for (const char* coding : {"gzip", "deflate", "br"})
    cases.push_back({std::string(coding) + " bodies",
                     RequestFor(port_, std::string("POST /demo.html HTTP/1.1\r\nContent-Encoding: ") + coding,
                                Coded(coding, 48 << 20)),
                     8, true});
  cases.push_back({"many ranges, left unread", RequestFor(port_, "GET /palvexctl.js HTTP/1.1\r\n" + ManyRanges(2700)), 8,
                   false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetPeak(pid);
    const Resident before = ResidentOf(pid);
    std::vector<std::unique_ptr<testing::RawConnection>> peers;
    for (int i = 0; i < c.connections; ++i) {
      peers.push_back(std::make_unique<testing::RawConnection>(static_cast<uint16_t>(std::stoi(port_))));
      peers.back()->Send(c.request);
    }
    for (auto& peer : peers) {
      const std::string answer = c.readAll ? peer->ReadAll() : peer->ReadLine();
      EXPECT_FALSE(answer.empty()) << "no answer";
      if (!c.readAll) {
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
      }
    }
    const Resident after = ResidentOf(pid);
    EXPECT_LT(after.peak - before.now, kBoundKb) << "resident memory grew from " << before.now << " kB to "
                                                 << after.peak << " kB";
  }
  httplib::Client client("127.0.0.1", std::stoi(port_));
  auto r = client.Get("/palvexctl.js");
  ASSERT_TRUE(r) << "the bridge no longer answers";
  EXPECT_EQ(r->status, 200);
}

// Many large calls side by side, each a body the control has no use for
// (JSON whole): the bodies in flight and what is parsed of them share one
// bound, so the bridge's resident memory stays bounded while they are served
// and afterwards; a call past the bound is answered 503. The bound below
// (far above what the bridge needs, far below what the calls would take if
// each were parsed whole) is a guard, not a measure.
TEST_F(BridgeProgram, ResidentMemoryStaysBoundedWithManyLargeCalls) {
  constexpr int kCalls = 256;
  StartBridge("http://page.test", {"--max-body", "1048576", "--peer-connections", std::to_string(kCalls)});
  const pid_t pid = bridge_.Id();
#if defined(__SANITIZE_ADDRESS__)
  constexpr long kBoundKb = (256 + 512) * 1024;  // AddressSanitizer keeps up to 256 MiB freed besides
#else
  constexpr long kBoundKb = 256 * 1024;
#endif
  const uint16_t port = static_cast<uint16_t>(std::stoi(port_));
  const std::string session = NewSession();
  ASSERT_FALSE(session.empty());
  const std::string call = CallRequest(port_, token_, session, LargeCallBody(1 << 20));

  ResetPeak(pid);
  const Resident before = ResidentOf(pid);
  const std::vector<std::string> answers = SideBySide(port, call, kCalls);
  const Resident during = ResidentOf(pid);
  std::map<std::string, int> statuses;
  for (const std::string& answer : answers) ++statuses[answer.substr(0, 12)];
  for (const auto& [status, count] : statuses) {
    EXPECT_TRUE(status == "HTTP/1.1 400" || status == "HTTP/1.1 503") << count << " answered \"" << status << "\"";
  }
  EXPECT_LT(during.peak - before.now, kBoundKb)
      << "resident memory grew from " << before.now << " kB to " << during.peak << " kB";
  EXPECT_LT(during.now - before.now, kBoundKb) << "resident memory kept: " << during.now << " kB";
  std::printf("resident memory with %d calls of 1 MiB (%d answered 503): %ld kB before, %ld kB at the peak, %ld kB after\n",
              kCalls, statuses["HTTP/1.1 503"], before.now, during.peak, during.now);
  // The bridge serves on.
  httplib::Client client("127.0.0.1", port);
  auto r = client.Post(("/palvexctl/session/" + session + "/call").c_str(), PageHeaders(),
                       R"({"member": "IsClientRunning", "args": []})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Calls of one long token each (a number, a string, a name, a run of
// blanks), side by side up to the bound that the bodies in flight and what
// is read of them share (64 MiB): whatever the token, the bridge's resident
// memory grows by little more than that bound. The margin above it (the
// threads, the answers) is a guard, not a measure.
TEST_F(BridgeProgram, ResidentMemoryStaysWithinTheBodyBoundWhateverTheTokens) {
  const NoQuarantine quarantine;
  StartBridge("http://page.test", {"--max-body", "16777216"});
  const pid_t pid = bridge_.Id();
  constexpr long kBoundKb = (64 + 24) * 1024;
  const uint16_t port = static_cast<uint16_t>(std::stoi(port_));
  const std::string session = NewSession();
  ASSERT_FALSE(session.empty());
  struct Case {
    std::string name, token;
    int calls;
  };
  const auto text = [](size_t bytes) { return "\"" + std::string(bytes, 't') + "\""; };
  const std::vector<Case> cases = {
      {"one number of 16 MiB", std::string((16 << 20) - 64, '7'), 1},
      {"five numbers of 6 MiB", std::string(6 << 20, '7'), 5},
      {"eight numbers of 4 MiB", std::string(4 << 20, '7'), 8},
      {"eight fractions of 4 MiB", "0." + std::string(4 << 20, '3'), 8},
      {"three strings of 8 MiB", text(8 << 20), 3},
      {"eight names of 4 MiB", "{" + text(4 << 20) + ": 1}", 8},
      {"eight runs of blanks of 4 MiB", std::string(4 << 20, ' ') + "1", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetPeak(pid);
    const Resident before = ResidentOf(pid);
    const std::vector<std::string> answers =
        SideBySide(port, CallRequest(port_, token_, session, OneTokenBody(c.token)), c.calls);
    const Resident after = ResidentOf(pid);
    for (const std::string& answer : answers) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << "no answer: \"" << answer << "\"";
    }
    EXPECT_LT(after.peak - before.now, kBoundKb)
        << "resident memory grew from " << before.now << " kB to " << after.peak << " kB";
    std::printf("%s: resident memory %ld kB before, %ld kB at the peak\n", c.name.c_str(), before.now, after.peak);
  }
}

// Round after round of many large calls side by side (objects of many
// members, each a body of 1 MiB): once they are answered, the memory they
// took does not stay resident, and what stays does not grow round after
// round. (AddressSanitizer's allocator keeps what it took and settles
// slowly: under it, only a looser bound on the growth holds.) The bounds are
// guards, not measures.
TEST_F(BridgeProgram, MemoryCallsTookIsGivenBackRoundAfterRound) {
  constexpr int kCalls = 128, kRounds = 5;
  constexpr long kKeptKb = 64 * 1024;
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool kGivenBack = false;
  constexpr long kGrowthKb = 96 * 1024;
#else
  constexpr bool kGivenBack = true;
  constexpr long kGrowthKb = 48 * 1024;
#endif
  const NoQuarantine quarantine;
  StartBridge("http://page.test", {"--max-body", "1048576", "--peer-connections", std::to_string(kCalls)});
  const pid_t pid = bridge_.Id();
  const uint16_t port = static_cast<uint16_t>(std::stoi(port_));
  const std::string session = NewSession();
  ASSERT_FALSE(session.empty());
  const std::string call = CallRequest(port_, token_, session, LargeObjectBody(1 << 20));
  const long before = ResidentOf(pid).now;
  std::vector<long> kept;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    // Answered 400 when read whole, or 503 when the bound left no room.
    for (const std::string& answer : SideBySide(port, call, kCalls)) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << "no answer: \"" << answer << "\"";
    }
    const long bound = kGivenBack ? before + kKeptKb : kept.empty() ? LONG_MAX : kept.front() + kGrowthKb;
    kept.push_back(SettledResident(pid, bound));
    if (kGivenBack) {
      EXPECT_LT(kept.back() - before, kKeptKb) << "resident memory kept: " << kept.back() << " kB, "
                                               << before << " kB before the calls";
    }
    EXPECT_LT(kept.back() - kept.front(), kGrowthKb) << "resident memory kept after the first round: "
                                                     << kept.front() << " kB, now " << kept.back() << " kB";
  }
  std::printf("resident memory kept after rounds of %d calls of 1 MiB objects (%ld kB before):", kCalls, before);
  for (const long k : kept) std::printf(" %ld", k);
  std::printf(" kB\n");
}

// SIGTERM ends the bridge within a couple of seconds whatever its peers do: a
// body or a header that trickles in keeps no connection open, a call whose
// body is being read or parsed is given up whatever its tokens, and a call
// that waits for a capture client that never gets ready is answered 503 at
// once. (The bound below is a hang guard, not a measure of speed: the time
// each stop took is printed.)
TEST_F(BridgeProgram, StopsOnSigtermWhateverItsPeersDo) {
  // A capture client that starts but never takes requests; it notes its
  // process id, so that it is ended afterwards.
  const fs::path root = folder_ / "root", clientPid = folder_ / "client.pid";
  fs::create_directories(root / "client");
  setenv("FPSUITE_ROOT", root.c_str(), 1);
  std::ofstream(root / "client" / "client.ini") << "[Harbeck]\nRequest_Handler=LOCAL\n";
  std::ofstream(root / "client" / "palvexclient") << "#!/bin/sh\necho $$ > '" << clientPid.string()
                                                  << "'\nexec sleep 120\n";
  fs::permissions(root / "client" / "palvexclient", fs::perms::owner_all);
  ASSERT_EQ(plat::RegistryKey(plat::RegHive::LocalMachine, palvexctl::kClientKey)
                .SetString(palvexctl::kClientIniValue, (root / "client" / "client.ini").string()),
            plat::RegStatus::Ok);

  enum class Peer { Raw, WaitingCall, EventStream, LargeCalls };
  struct Case {
    std::string name;
    Peer peer;
    // A raw peer's: sent at once, then once a second, its answers left
    // unread; for large calls `head` is the call's body.
    std::string head, trickled;
    int connections = 1;
    std::vector<std::string> options = {};  // the bridge's
  };
  std::string pipelined;
  for (int i = 0; i < 2000; ++i) pipelined += "GET /palvexctl.js HTTP/1.1\r\nHost: HOST\r\n\r\n";
  const std::string gzipBody = Coded("gzip", 48 << 20);
  const std::vector<Case> cases = {
      {"a trickled body", Peer::Raw,
       "POST /palvexctl/session HTTP/1.1\r\nHost: HOST\r\nOrigin: http://page.test\r\nX-Palvexctl-Token: TOKEN\r\n"
       "Content-Length: 1000\r\n\r\n",
       "a"},
      {"a trickled header", Peer::Raw, "GET /demo.html HTTP/1.1\r\nHost: HOST\r\n", "X-Slow: 1\r\n"},
      {"a header trickled after a line of a CR alone", Peer::Raw, "GET /demo.html HTTP/1.1\r\n\r\r\n", "X-Slow: 1\r\n"},
      {"coded bodies", Peer::Raw,
       "POST /demo.html HTTP/1.1\r\nHost: HOST\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(gzipBody.size()) + "\r\n\r\n" + gzipBody,
       "", 4},
      {"answers a peer does not read", Peer::Raw, pipelined, ""},
      {"ranges a peer does not read", Peer::Raw,
       "GET /palvexctl.js HTTP/1.1\r\nHost: HOST\r\n" + ManyRanges(2700) + "\r\n\r\n", "", 4},
      {"a call waiting for a client that never gets ready", Peer::WaitingCall, "", ""},
      {"an open event stream", Peer::EventStream, "", ""},
      {"large calls being read and parsed", Peer::LargeCalls, LargeCallBody(16 << 20), "", 8,
       {"--max-body", "16777216"}},
      {"calls of one long number being read", Peer::LargeCalls, OneTokenBody(std::string(16 << 20, '7')), "", 4,
       {"--max-body", "16777216"}},
      {"calls of one long text being read", Peer::LargeCalls,
       OneTokenBody("\"" + std::string((16 << 20) - 64, 't') + "\""), "", 4, {"--max-body", "16777216"}},
  };
  // Waits (generously) until `done` holds; whether it did.
  const auto waitUntil = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(folder_ / "port");
    fs::remove(folder_ / "token");
    fs::remove(clientPid);
    ASSERT_NO_FATAL_FAILURE(StartBridge("http://page.test", c.options));
    const uint16_t port = static_cast<uint16_t>(std::stoi(port_));

    std::atomic<bool> ended{false};
    std::atomic<int> underWay{0};
    std::vector<std::thread> peers;
    std::future<int> callStatus;
    const httplib::Headers headers = PageHeaders();
    if (c.peer == Peer::WaitingCall) {
      callStatus = std::async(std::launch::async, [&] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(120, 0);
        auto r = client.Post("/palvexctl/session", headers, "{}", "application/json");
        if (!r || r->status != 200) return 0;
        const std::string session = Json::parse(r->body)["session"];
        r = client.Post(("/palvexctl/session/" + session + "/call").c_str(), headers,
                        R"({"member": "VerifyPrint", "args": ["1"]})", "application/json");
        return r ? r->status : 0;
      });
      // The call waits once the control has started the client.
      EXPECT_FALSE(WaitForLine(clientPid).empty()) << "the control started no client";
    } else if (c.peer == Peer::LargeCalls) {
      const std::string session = NewSession();
      ASSERT_FALSE(session.empty());
      const std::string call = CallRequest(port_, token_, session, c.head);
      // Each peer sends one call after another, until the bridge is gone (a
      // call refused before its body is read ends its connection: the next
      // one follows). The peers outlive this block: each keeps its own copy
      // of the call.
      for (int i = 0; i < c.connections; ++i)
        peers.emplace_back([&, port, call] {
          while (!ended) {
            testing::RawConnection conn(port);
            if (!conn.Connected()) break;
            conn.Send(call);
            if (!conn.ReadLine().empty()) ++underWay;
          }
        });
      // The calls are under way: as many were answered as there are peers,
      // which send their next.
      EXPECT_TRUE(waitUntil([&] { return underWay >= c.connections; })) << "the calls were not answered";
    } else if (c.peer == Peer::EventStream) {
      const std::string session = NewSession();
      ASSERT_FALSE(session.empty());
      peers.emplace_back([&, session] {
        httplib::Client stream("127.0.0.1", port);
        stream.set_read_timeout(120, 0);
        httplib::Request req;
        req.method = "POST";
        req.path = "/palvexctl/session/" + session + "/events";
        req.headers = headers;
        req.headers.emplace("Content-Type", "application/json");
        req.body = "{}";
        req.response_handler = [&](const httplib::Response&) {
          ++underWay;
          return true;
        };
        req.content_receiver = [](const char*, size_t, uint64_t, uint64_t) { return true; };
        stream.send(req);
      });
      EXPECT_TRUE(waitUntil([&] { return underWay > 0; })) << "the event stream did not open";
    } else {
      std::string head = c.head;
      for (size_t at; (at = head.find("HOST")) != std::string::npos;) head.replace(at, 4, "127.0.0.1:" + port_);
      if (const size_t at = head.find("TOKEN"); at != std::string::npos) head.replace(at, 5, token_);
      for (int i = 0; i < c.connections; ++i)
        peers.emplace_back([&, head] {
          testing::RawConnection conn(port);
          conn.Send(head);
          ++underWay;
          for (int n = 0; n < 60 && !ended && conn.Send(c.trickled); ++n)
            for (int slice = 0; slice < 10 && !ended; ++slice)
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
        });
      // Every peer has sent what it sends at once; the bridge is given a moment
      // to take it (how far it got changes nothing the test asserts).
      EXPECT_TRUE(waitUntil([&] { return underWay >= c.connections; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_TRUE(StopsCleanly(bridge_)) << "the bridge did not end by itself with 0 (a hang guard of two minutes)";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    std::printf("stopped with %s under way after %lld ms\n", c.name.c_str(), static_cast<long long>(took.count()));
    ended = true;
    for (std::thread& t : peers) t.join();
    if (c.peer == Peer::WaitingCall) {
      EXPECT_EQ(callStatus.get(), 503);
    }
    EXPECT_FALSE(fs::exists(folder_ / "port")) << "the port file stayed";
    EXPECT_FALSE(fs::exists(folder_ / "token")) << "the token file stayed";
    const std::string pid = ReadText(clientPid);
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  }
}

TEST_F(BridgeProgram, APageInChromiumCapturesEnrolsVerifiesAndShowsTheImage) {
  if (FindChromium().empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  PageServer pages;
  std::string error;
  plat::Process client = plat::Process::Start(
      {SCRIPTED_CLIENT,
       {"--reply", "IL=83FB::C:\\capture.bmp", "--reply", "CAPTURE=8405:CAPTURE:0", "--capture", "CAPTURE",
        "--reply", "E=83FC:E:SUCCESS", "--reply", "V=83FE:V:MATCH", "--reply", "IQ=83FD:1001:FOUND"},
       {}},
      &error);
  ASSERT_TRUE(client.Valid()) << error;
  StartBridge(pages.Origin());
  const Json out = pages.RunInChromium(PageFor("scripted"), folder_ / "chromium");
  EXPECT_TRUE(StopsCleanly(bridge_));
  ::kill(client.Id(), SIGTERM);
  client.Wait(30000);

  ASSERT_TRUE(out.is_object()) << out;
  ASSERT_FALSE(out.contains("error")) << out.dump(1);
  EXPECT_EQ(out["capture"], (Json{{"result", "0"}, {"action", "CAPTURE"}, {"size", "12"}}));
  EXPECT_EQ(out["template"], "QUJDREVGRw==");
  EXPECT_EQ(out["register"], "SUCCESS");
  EXPECT_EQ(out["verify"], "MATCH");
  EXPECT_EQ(out["identified"], "1001");
  EXPECT_EQ(out["image"], Json::array({256, 300}));
  // The element shows the control's picture, and after the registration the captured print.
  EXPECT_EQ(out["areaBefore"], (Json{{"size", {240, 180}}, {"coloured", true}}));
  EXPECT_EQ(out["areaAfter"], (Json{{"size", {240, 180}}, {"coloured", false}}));
  // Every drawing appears finished, at the element's size, also when a redraw follows at once.
  EXPECT_EQ(out["areaShown"], Json::array({"240x180"}));
  EXPECT_EQ(out["page"], "General");
  EXPECT_EQ(out["refused"], "refused");
  EXPECT_EQ(out["boxes"], Json::array({"Illegal charecter \"|\" detected in ID"}));
  EXPECT_EQ(out["running"], true);
  EXPECT_EQ(out["globals"], 1);
  EXPECT_EQ(out["events"], Json::array({"OnCapture:0", "SendResult:SUCCESS", "OnRegister:SUCCESS", "SendResult:MATCH",
                                        "OnVerify:MATCH", "SendResult:FOUND", "OnIdentify:FOUND"}));
  EXPECT_EQ(out["done"], true);
}

// The real capture client, started by the control from the registry, enrols
// and verifies a person with the simulated swipe sensor against the
// identification server stand-in, all driven from the page.
TEST_F(BridgeProgram, APageInChromiumEnrolsAndVerifiesWithTheRealClient) {
  if (FindChromium().empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  fp_testing::IdServer server(folder_ / "idserver");
  ASSERT_NO_FATAL_FAILURE(InstallRealClient(server));

  PageServer pages;
  StartBridge(pages.Origin());
  const Json out = pages.RunInChromium(PageFor("client"), folder_ / "chromium");
  EXPECT_TRUE(StopsCleanly(bridge_));
  EXPECT_TRUE(QuitRealClient());
  server.Stop();

  ASSERT_TRUE(out.is_object()) << out;
  ASSERT_FALSE(out.contains("error")) << out.dump(1) << "\n" << ReadText(folder_ / "root" / "client" / "bin" / "client.log");
  EXPECT_EQ(out["boxes"], Json::array({"Fingerprint engine is being started.\nPlease click on the \"OK\" button to proceed."}));
  EXPECT_EQ(out["register"], "0");
  EXPECT_EQ(out["verify"], "5000");
  EXPECT_EQ(out["registered"], "DUPLICATE_FOUND");
  EXPECT_EQ(out["image"], Json::array({256, 300}));
  EXPECT_EQ(out["areaShown"], Json::array({"240x180"}));
  EXPECT_EQ(out["errors"], Json::array());
}

// The demo page opened by the name "localhost" is the bridge's own, whatever
// another user listens on: Chromium resolves the name to ::1 first, and the
// bridge holds its port there as well as on 127.0.0.1. Had the other user
// taken the port on ::1, the browser would show its page (and hand it the
// token in the page's address).
TEST_F(BridgeProgram, TheDemoPageOpenedByLocalhostIsTheBridgesWhateverAnotherUserListens) {
  if (FindChromium().empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user takes root";
  constexpr uid_t kNobody = 65534;
  StartBridge("http://page.test");
  AnotherUsersPage squatter(kNobody, static_cast<uint16_t>(std::stoi(port_)));
  EXPECT_FALSE(squatter.Listens()) << "another user listens on [::1]:" << port_;
  DemoBrowser browser(folder_ / "chromium");
  std::string error;
  ASSERT_TRUE(browser.Start(&error)) << error;
  testing::DevToolsClient& page = browser.Page();
  EXPECT_FALSE(page.Call("Page.navigate", {{"url", "http://localhost:" + port_ + "/demo.html#token=" + token_}})
                   .contains("error"));
  // The page is the bridge's, and its script's calls (of origin
  // http://localhost:PORT) are admitted: the control is ready.
  EXPECT_EQ(DemoPageState(page), "ready");
  browser.Stop();
  EXPECT_TRUE(StopsCleanly(bridge_));
}

// The demo page itself, served by the bridge: the test presses its buttons
// through the DevTools protocol as a person would, and the page enrols and
// verifies a person with the real capture client, the simulated swipe sensor
// and the identification server stand-in, logs the events and shows the
// captured print. A screenshot of the page is kept in the test's build folder.
TEST_F(BridgeProgram, TheDemoPageEnrolsVerifiesAndShowsThePrint) {
  if (FindChromium().empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  fp_testing::IdServer server(folder_ / "idserver");
  ASSERT_NO_FATAL_FAILURE(InstallRealClient(server));
  StartBridge("http://page.test");
  DemoBrowser browser(folder_ / "chromium");
  std::string error;
  ASSERT_TRUE(browser.Start(&error)) << error;
  testing::DevToolsClient& page = browser.Page();

  const auto waitForState = [&] { return DemoPageState(page); };
  EXPECT_FALSE(page.Call("Page.navigate", {{"url", "http://127.0.0.1:" + port_ + "/demo.html#token=" + token_}})
                   .contains("error"));
  EXPECT_EQ(waitForState(), "ready");
  EXPECT_EQ(page.Evaluate("document.getElementById('personId').value = '5000'"), "5000");
  for (const auto& [button, state] : {std::pair<std::string, std::string>{"enrol", "enrolment: 0"},
                                      {"verify", "verification: 5000"}}) {
    EXPECT_EQ(page.Evaluate("document.getElementById('" + button + "').click()"), Json()) << button;
    EXPECT_EQ(waitForState(), state) << ReadText(folder_ / "root" / "client" / "bin" / "client.log");
  }
  // The page names an outcome once its print is on screen.
  const Json picture = page.Evaluate(
      "(() => { const img = document.querySelector('#Palvexctl1 img.palvexctl-area'); if (!img) return null; "
      "const r = img.getBoundingClientRect(); "
      "return img.hidden || !img.complete ? null : {width: img.naturalWidth, height: img.naturalHeight, "
      "left: r.left, top: r.top, right: r.right, bottom: r.bottom}; })()");
  ASSERT_TRUE(picture.is_object()) << picture;
  EXPECT_EQ(picture["width"], 256);
  EXPECT_EQ(picture["height"], 300);
  const std::string log = Text(page.Evaluate("document.getElementById('log').textContent"));
  EXPECT_NE(log.find("message: Fingerprint engine is being started."), std::string::npos) << log;
  EXPECT_NE(log.find("OnRegister: result \"0\", ID \"5000\""), std::string::npos) << log;
  EXPECT_NE(log.find("OnVerify: result \"5000\""), std::string::npos) << log;
  EXPECT_EQ(log.find("OnError"), std::string::npos) << log;

  const cv::Mat shot = browser.Screenshot(fs::path(TEST_ARTEFACTS) / "demo_page_enrol_verify.png", &error);
  browser.Stop();
  EXPECT_TRUE(StopsCleanly(bridge_));
  EXPECT_TRUE(QuitRealClient());
  server.Stop();
  ASSERT_FALSE(shot.empty()) << error;
  // Not blank: the page as a whole, and the captured print where the page shows it.
  EXPECT_GT(Spread(shot), 20.0);
  const cv::Rect shown(cv::Point(picture["left"].get<int>(), picture["top"].get<int>()),
                       cv::Point(picture["right"].get<int>(), picture["bottom"].get<int>()));
  ASSERT_EQ(shown & cv::Rect(0, 0, shot.cols, shot.rows), shown) << "the print lies outside the screenshot";
  EXPECT_GT(Spread(shot(shown)), 20.0);
}

}  // namespace
}  // namespace palvexbridge
