// The palvexclient program in its own process: single instance, a second
// start's forwarded request, requests from another process answered to its
// window, the busy answer, a client killed mid-request, the atom table over
// many requests, the ways to stop it, and its start on displays that fail it
// or reset.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <tuple>

#include "capture_processing.h"
#include "capture_test_support.h"
#include "client_test_support.h"
#include "plat/paths.h"
#include "senctl.h"
#include "single_instance.h"
#include "store.h"

namespace palvex {
namespace {

using testing::CountAtoms;
using testing::IdServer;
using testing::Requester;
using testing::TempFolder;

class ClientProcess : public ::testing::Test {
 protected:
  void StartServer(std::vector<std::string> extra = {}) {
    {
      idserver::Store store(server_.Database().string());
      idserver::Template t{idserver::TemplateKind::Engine, std::vector<uint8_t>(40, 7), 0};
      ASSERT_TRUE(store.Insert({"1234", 1, 2, t, t}));
    }
    ASSERT_TRUE(server_.Start(extra));
  }

  void StartClient(std::vector<std::string> extra = {}, bool waitUntilReady = true) {
    std::ofstream ini(dir_ / "client.ini");
    ini << "[Harbeck]\nRequest_Handler=SERVER\n[Server]\nIP=127.0.0.1\nPORT=" << server_.Port()
        << "\n[App Interface]\nInterfaceMechanism=WM\n[KEY]\nLOCATION_ID=42\n";
    ini.close();
    std::string error;
    std::vector<std::string> args{"--settings", (dir_ / "client.ini").string(), "--log", (dir_ / "client.log").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    client_ = plat::Process::Start({PALVEXCLIENT_PROGRAM, args, {}}, &error);
    ASSERT_TRUE(client_.Valid()) << error;
    if (!waitUntilReady) return;
    // Ready once its request window is there.
    ASSERT_TRUE(testing::PumpUntil([] { return plat::FindWindow(std::string_view("CSystemTray"), std::nullopt) != 0; }))
        << testing::ReadFile(dir_ / "client.log");
  }

  int Run(std::vector<std::string> args) {
    plat::Process p = plat::Process::Start({PALVEXCLIENT_PROGRAM, std::move(args), {}});
    if (!p.Valid() || p.Wait(60000) != plat::Process::WaitResult::Exited) return -1;
    return static_cast<int>(p.ExitCode());
  }

  // Broadcasts a request as the browser control does, naming `window` for the replies.
  static void Send(const std::string& command, const std::string& id, int32_t window) {
    const plat::Atom c = plat::atoms::Add(command + "[>REQID<]" + std::to_string(window));
    const plat::Atom i = id.empty() ? 0 : plat::atoms::Add(id);
    ASSERT_TRUE(plat::SendNotifyMessage(plat::kBroadcast, plat::RegisterWindowMessage("Harbeck Plugin"), c, i));
  }

  void TearDown() override {
    if (client_.Valid() && client_.ExitCode() == plat::kStillActive) {
      ::kill(client_.Id(), SIGTERM);
      EXPECT_EQ(client_.Wait(30000), plat::Process::WaitResult::Exited);
      EXPECT_EQ(client_.ExitCode(), 0u) << testing::ReadFile(dir_ / "client.log");
    }
  }

  TempFolder dir_;
  IdServer server_{dir_.Path()};
  plat::Process client_;
  const uint32_t broadcast_ = plat::RegisterWindowMessage("Harbeck Plugin Client");
};

TEST_F(ClientProcess, SecondStartForwardsItsRequestAndExits) {
  StartServer();
  StartClient();
  EXPECT_TRUE(IsClientRunning());
  Requester listener(broadcast_);
  EXPECT_EQ(Run({"CHKID", "1234"}), 0);
  ASSERT_TRUE(testing::PumpUntil([&] { return !listener.replies.empty(); }));
  EXPECT_EQ(listener.replies[0].message, broadcast_);
  EXPECT_EQ(listener.replies[0].code, "CHKID");
  EXPECT_EQ(listener.replies[0].text, "DUPLICATE_FOUND");
  // Refused on the command line, never cut: nothing is sent.
  EXPECT_EQ(Run({std::string(41, 'E'), "1"}), 2);
  EXPECT_EQ(Run({"CHKID", std::string(200, '1')}), 2);
  EXPECT_EQ(client_.ExitCode(), plat::kStillActive) << "the second starts left the first instance running";
}

// A script starts the client in the background and sends a request at once:
// "--wait-ready" holds it until the client takes requests, so the request is
// served; with no client it gives up after its time and never becomes one.
TEST_F(ClientProcess, WaitReadyHoldsAScriptUntilTheClientTakesRequests) {
  EXPECT_EQ(Run({"--wait-ready=1"}), 1);
  EXPECT_FALSE(IsClientRunning()) << "the waiting start did not become the client";
  EXPECT_EQ(Run({"--wait-ready=soon"}), 2);
  EXPECT_EQ(Run({"--wait-ready", "5", "CHKID"}), 2) << "a request beside it is refused, never left unsent";
  StartServer();
  StartClient({}, false);
  EXPECT_EQ(Run({"--wait-ready"}), 0) << testing::ReadFile(dir_ / "client.log");
  Requester listener(broadcast_);
  EXPECT_EQ(Run({"CHKID", "1234"}), 0);
  ASSERT_TRUE(testing::PumpUntil([&] { return !listener.replies.empty(); }));
  EXPECT_EQ(listener.replies[0].text, "DUPLICATE_FOUND");
}

TEST_F(ClientProcess, RequestFromAnotherProcessIsAnsweredToItsWindow) {
  StartServer();
  StartClient();
  Requester requester;
  Send("CHKID", "1234", requester.Number());
  ASSERT_TRUE(testing::PumpUntil([&] { return requester.replies.size() == 1; }));
  Send("GETLOC", "", requester.Number());
  ASSERT_TRUE(testing::PumpUntil([&] { return requester.replies.size() == 2; }));
  EXPECT_EQ(requester.replies[0].message, WM_CLIENT_REGISTER);
  EXPECT_EQ(requester.replies[0].text, "DUPLICATE_FOUND");
  EXPECT_EQ(requester.replies[1].message, WM_CLIENT_CONFIGURATION);
  EXPECT_EQ(requester.replies[1].code, "LOCATION_ID");
  EXPECT_EQ(requester.replies[1].text, "42");
}

// A change request without the separator, to a client without a desktop: the
// box is said, nothing is answered, and the maintenance dialog does not stay
// open; the client serves the next request.
TEST_F(ClientProcess, MalformedChangeIsAnsweredByNoOneAndLeavesNoDialogOpen) {
  StartServer();
  StartClient();
  Requester requester;
  Send("C", "1234", requester.Number());
  Send("GETLOC", "", requester.Number());
  ASSERT_TRUE(testing::PumpUntil([&] { return !requester.replies.empty(); }));
  ASSERT_TRUE(testing::PumpUntil(
      [] { return plat::FindWindow(std::string_view("CMaintenanceDlg"), std::nullopt) == 0; }));
  testing::PumpPending();
  ASSERT_EQ(requester.replies.size(), 1u);
  EXPECT_EQ(requester.replies[0].code, "LOCATION_ID");
}

TEST_F(ClientProcess, SecondRequestMeanwhileIsBusyAndTheFirstKeepsItsReply) {
  StartServer({"--delay-ms", "3000"});
  StartClient();
  Requester first, second;
  Send("CHKID", "1234", first.Number());
  Send("CHKID", "9999", second.Number());
  ASSERT_TRUE(testing::PumpUntil([&] { return !first.replies.empty() && !second.replies.empty(); }, 60000));
  ASSERT_EQ(second.replies.size(), 1u);
  EXPECT_EQ(second.replies[0].message, WM_CLIENT_ERROR);
  EXPECT_EQ(second.replies[0].code, "150");
  ASSERT_EQ(first.replies.size(), 1u);
  EXPECT_EQ(first.replies[0].message, WM_CLIENT_REGISTER);
  EXPECT_EQ(first.replies[0].text, "DUPLICATE_FOUND");
}

// An enrolment cancelled while its check is with the server abandons that
// exchange: a new enrolment meanwhile is answered busy at once, every other
// request is served, and once the abandoned exchange has ended (the server
// gone), its failure reaches no one and enrolment runs again.
TEST_F(ClientProcess, EnrolmentWhileACancelledOnesCheckRunsIsAnsweredBusy) {
  StartServer({"--never-answer"});
  StartClient();
  Requester requester;
  auto count = [&](uint32_t message, const std::string& code = "") {
    size_t n = 0;
    for (const auto& r : requester.replies) n += r.message == message && (code.empty() || r.code == code) ? 1 : 0;
    return n;
  };
  Send("ESU", "5000", requester.Number());
  ASSERT_TRUE(testing::PumpUntil([&] { return server_.Log().find("VI||||5000") != std::string::npos; }))
      << server_.Log();
  Send("CE", "", requester.Number());
  ASSERT_TRUE(testing::PumpUntil([&] { return count(WM_CLIENT_REGISTER) == 1; }, 60000));
  EXPECT_EQ(requester.replies.back().text, "-1");

  Send("E", "5001", requester.Number());
  ASSERT_TRUE(testing::PumpUntil([&] { return count(WM_CLIENT_ERROR) == 1; }, 60000))
      << testing::ReadFile(dir_ / "client.log");
  EXPECT_EQ(count(WM_CLIENT_ERROR, "150"), 1u);
  Send("GETLOC", "", requester.Number());
  ASSERT_TRUE(testing::PumpUntil([&] { return count(WM_CLIENT_CONFIGURATION) == 1; }, 60000));
  EXPECT_EQ(requester.replies.back().text, "42");

  // The server goes; the abandoned exchange ends. Enrolment is busy until then.
  server_.Stop();
  size_t busy = count(WM_CLIENT_ERROR, "150");
  for (int attempt = 0; attempt < 600; ++attempt) {
    const size_t errors = count(WM_CLIENT_ERROR);
    Send("E", "5002", requester.Number());
    ASSERT_TRUE(testing::PumpUntil([&] { return count(WM_CLIENT_ERROR) > errors; }, 60000));
    if (requester.replies.back().code != "150") break;
    busy = count(WM_CLIENT_ERROR, "150");
  }
  // The one failure reported is the new enrolment's own.
  EXPECT_EQ(count(WM_CLIENT_ERROR) - busy, 1u);
  EXPECT_NE(requester.replies.back().code, "150");
}

// Binds and listens on the TCP port of a free X display number of this
// machine (6000 + number); -1 when none is free.
int ListenOnDisplayPort(std::string* display) {
  for (int number = 100 + getpid() % 500; number < 900; ++number) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(6000 + number));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 16) == 0) {
      *display = "127.0.0.1:" + std::to_string(number);
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

// A TCP port of an X display on this machine: closed again (it refuses), or
// listening and never answering.
class DisplayPort {
 public:
  explicit DisplayPort(bool listen) : fd_(ListenOnDisplayPort(&display_)) {
    if (!listen && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~DisplayPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& Display() const { return display_; }

 private:
  std::string display_;
  int fd_ = -1;
};

// An X server started as xvfb-run starts one: a display number of its own
// choice, no client of the test's, and a reset whenever its last client
// leaves (a connection made during a reset fails). Ended with the test, and
// with the test's process should that be killed.
class XvfbAsXvfbRunStartsIt {
 public:
  XvfbAsXvfbRunStartsIt() {
    int number[2];
    if (::pipe2(number, O_CLOEXEC) != 0) return;
    const pid_t parent = getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, 1);
      ::dup2(quiet, 2);
      ::dup2(number[1], 3);  // kept open across exec
      const char* argv[] = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24", nullptr};
      ::execv("/usr/bin/Xvfb", const_cast<char**>(argv));
      _exit(127);
    }
    ::close(number[1]);
    // The number comes once the server takes connections; nothing, when it could not start.
    std::string text;
    char c;
    while (pid_ > 0 && ::read(number[0], &c, 1) == 1 && c != '\n') text += c;
    ::close(number[0]);
    number_ = text;
  }
  ~XvfbAsXvfbRunStartsIt() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string Display() const { return number_.empty() ? "" : ":" + number_; }
  std::string Socket() const { return "/tmp/.X11-unix/X" + number_; }

 private:
  pid_t pid_ = -1;
  std::string number_;
};

// A TCP display in front of an X server's socket that takes only its first
// connection, or that is slow to take a new client after its last one has
// left, as an X server on a loaded machine is: for a second after that,
// every connection is closed once accepted (the server resets meanwhile).
// The connections it takes are relayed both ways.
class RelayedDisplay {
 public:
  enum class Takes { OnlyTheFirst, NoneDuringASlowReset };
  RelayedDisplay(std::string socket, Takes takes)
      : socket_(std::move(socket)), takes_(takes), fd_(ListenOnDisplayPort(&display_)) {
    if (fd_ >= 0) relay_ = std::thread([this] { Relay(); });
  }
  ~RelayedDisplay() {
    stop_ = true;
    if (relay_.joinable()) relay_.join();
    for (const auto& [client, server] : pairs_) {
      ::close(client);
      ::close(server);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& Display() const { return display_; }

 private:
  void Relay() {
    std::optional<std::chrono::steady_clock::time_point> lastLeft;
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (const auto& [client, server] : pairs_) {
        fds.push_back({client, POLLIN, 0});
        fds.push_back({server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      // Bytes on one side go to the other; an end on either side ends both.
      for (size_t i = pairs_.size(); i-- > 0;) {
        const auto [client, server] = pairs_[i];
        bool ended = false;
        for (const auto& [from, to, events] : {std::tuple{client, server, fds[1 + 2 * i].revents},
                                               std::tuple{server, client, fds[2 + 2 * i].revents}}) {
          if (ended || !events) continue;
          char buffer[65536];
          const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
          ended = n <= 0 || !SendAll(to, buffer, static_cast<size_t>(n));
        }
        if (!ended) continue;
        ::close(client);
        ::close(server);
        pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(i));
        if (pairs_.empty()) lastLeft = std::chrono::steady_clock::now();
      }
      if (!(fds[0].revents & POLLIN)) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const bool refused =
          takes_ == Takes::OnlyTheFirst
              ? taken_ > 0
              : pairs_.empty() && lastLeft && std::chrono::steady_clock::now() - *lastLeft < std::chrono::seconds(1);
      const int server = refused ? -1 : ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
      if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (server >= 0) ::close(server);
        ::close(client);
        continue;
      }
      pairs_.emplace_back(client, server);
      ++taken_;
    }
  }
  static bool SendAll(int fd, const char* data, size_t size) {
    while (size) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  std::string socket_;
  Takes takes_;
  int taken_ = 0;
  std::string display_;
  int fd_ = -1;
  std::vector<std::pair<int, int>> pairs_;
  std::thread relay_;
  std::atomic<bool> stop_{false};
};

// A desktop that refuses the connection, accepts it and never answers, or
// takes the client's check and then refuses the toolkit: the client says so
// in one log line and runs headless, serving requests, instead of being ended
// by the toolkit.
TEST_F(ClientProcess, DisplayThatDoesNotAnswerLeavesTheClientHeadless) {
  StartServer();
  enum class Kind { Refuses, NeverAnswers, TakesOnlyTheCheck };
  for (const Kind kind : {Kind::Refuses, Kind::NeverAnswers, Kind::TakesOnlyTheCheck}) {
    std::optional<DisplayPort> port;
    std::optional<XvfbAsXvfbRunStartsIt> server;
    std::optional<RelayedDisplay> relay;
    if (kind == Kind::TakesOnlyTheCheck) {
      server.emplace();
      relay.emplace(server->Socket(), RelayedDisplay::Takes::OnlyTheFirst);
    } else {
      port.emplace(kind == Kind::NeverAnswers);
    }
    const std::string display = port ? port->Display() : relay->Display();
    ASSERT_FALSE(display.empty());
    ASSERT_EQ(::setenv("DISPLAY", display.c_str(), 1), 0);
    StartClient();
    ASSERT_EQ(::setenv("DISPLAY", "", 1), 0);
    ASSERT_FALSE(HasFatalFailure()) << display << "\n" << testing::ReadFile(dir_ / "client.log");
    Requester requester;
    Send("GETLOC", "", requester.Number());
    ASSERT_TRUE(testing::PumpUntil([&] { return requester.replies.size() == 1; }, 60000))
        << testing::ReadFile(dir_ / "client.log");
    EXPECT_EQ(requester.replies[0].text, "42");
    EXPECT_EQ(Run({"--quit"}), 0);
    ASSERT_EQ(client_.Wait(30000), plat::Process::WaitResult::Exited);
    EXPECT_EQ(client_.ExitCode(), 0u) << display;
    const std::string log = testing::ReadFile(dir_ / "client.log");
    const size_t line = log.find("running headless");
    EXPECT_NE(line, std::string::npos) << log;
    EXPECT_EQ(log.find("running headless", line + 1), std::string::npos) << log;
    std::filesystem::remove(dir_ / "client.log");
  }
}

// A client that connects to `display` and leaves at once: a server left
// without clients resets then.
void ClientComesAndGoes(const std::string& display) { xcb_disconnect(xcb_connect(display.c_str(), nullptr)); }

// Started on a fresh X server again and again, the client draws on it and
// takes requests every time: behind a server slow to take a client after its
// last one left, as xvfb-run starts one, and right after another client left
// either (which makes it reset). Its display check and the toolkit's own
// connection meet no reset between them.
struct FreshServerCase {
  const char* name;
  bool slowReset;
  bool clientJustLeft;
  int starts;
};
const FreshServerCase kFreshServerCases[] = {
    {"SlowToReset", true, false, 2},
    {"SlowToResetAClientJustLeft", true, true, 2},
    {"AsXvfbRunStartsIt", false, false, 12},
    {"AsXvfbRunStartsItAClientJustLeft", false, true, 4},
};

// One test per kind of server, so that the many starts run side by side.
class ClientOnAFreshXServer : public ClientProcess, public ::testing::WithParamInterface<FreshServerCase> {};

TEST_P(ClientOnAFreshXServer, EveryStartDrawsOnIt) {
  StartServer();
  const FreshServerCase& c = GetParam();
  for (int start = 1; start <= c.starts; ++start) {
    const XvfbAsXvfbRunStartsIt server;
    ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start";
    std::optional<RelayedDisplay> slow;
    if (c.slowReset) slow.emplace(server.Socket(), RelayedDisplay::Takes::NoneDuringASlowReset);
    const std::string display = slow ? slow->Display() : server.Display();
    ASSERT_FALSE(display.empty());
    const std::string which = std::string(c.name) + ", start " + std::to_string(start) + " on " + display;
    ASSERT_EQ(::setenv("DISPLAY", display.c_str(), 1), 0);
    ASSERT_EQ(::setenv("QT_QPA_PLATFORM", "xcb", 1), 0);
    if (c.clientJustLeft) ClientComesAndGoes(display);
    StartClient({}, false);
    ASSERT_EQ(::setenv("DISPLAY", "", 1), 0);
    ASSERT_EQ(::unsetenv("QT_QPA_PLATFORM"), 0);
    // Ready once its request window is there; ended, when the toolkit could not connect.
    ASSERT_TRUE(testing::PumpUntil([&] {
      return plat::FindWindow(std::string_view("CSystemTray"), std::nullopt) != 0 ||
             client_.ExitCode() != plat::kStillActive;
    }, 60000)) << which;
    const std::string log = testing::ReadFile(dir_ / "client.log");
    ASSERT_EQ(client_.ExitCode(), plat::kStillActive) << which << ":\n" << log;
    EXPECT_EQ(log.find("headless"), std::string::npos) << which << ":\n" << log;
    ::kill(client_.Id(), SIGTERM);
    ASSERT_EQ(client_.Wait(30000), plat::Process::WaitResult::Exited);
    ASSERT_EQ(client_.ExitCode(), 0u) << which << ":\n" << log;
    std::filesystem::remove(dir_ / "client.log");
  }
}

INSTANTIATE_TEST_SUITE_P(ClientProcess, ClientOnAFreshXServer, ::testing::ValuesIn(kFreshServerCases),
                         [](const ::testing::TestParamInfo<FreshServerCase>& info) { return info.param.name; });

TEST_F(ClientProcess, ClientKilledMidRequestEndsTheRequestersWait) {
  StartServer({"--never-answer"});
  StartClient();
  Requester requester;
  Send("CHKID", "1234", requester.Number());
  // The server reads the request and never answers: the client is waiting now.
  ASSERT_TRUE(testing::PumpUntil([&] { return server_.Log().find("VI||||1234") != std::string::npos; }))
      << server_.Log();
  ASSERT_TRUE(client_.Terminate());
  ASSERT_EQ(client_.Wait(30000), plat::Process::WaitResult::Exited);
  // A requester waits for its reply or for the client to be gone.
  EXPECT_TRUE(testing::PumpUntil([&] { return !requester.replies.empty() || !IsClientRunning(); }, 30000));
  EXPECT_FALSE(IsClientRunning());
  EXPECT_TRUE(requester.replies.empty());
}

TEST_F(ClientProcess, ManyRequestsLeaveNoAtomsBehind) {
  StartServer();
  StartClient();
  Requester requester;
  plat::Hwnd gone = 0;
  {
    Requester closed;
    gone = closed.Window();
  }
  // Warm up, then count.
  Send("GETLOC", "", requester.Number());
  ASSERT_TRUE(testing::PumpUntil([&] { return requester.replies.size() == 1; }));
  const int before = CountAtoms();
  for (int i = 0; i < 500; ++i) {
    Send("GETLOC", "", requester.Number());
    Send("SETLOC", "42", static_cast<int32_t>(gone));  // answered to no one
    Send("GETLOC", "", static_cast<int32_t>(gone));     // its reply cannot be sent
    if (i % 50 == 0) testing::PumpPending();
  }
  // The client answers in order: once the last request's reply is in, it has
  // read (and deleted) every request atom before it.
  Send("GETLOC", "", requester.Number());
  ASSERT_TRUE(testing::PumpUntil([&] { return requester.replies.size() == 502; }, 120000));
  EXPECT_LE(CountAtoms(), before);
}

TEST_F(ClientProcess, ServiceModeSwitchesMessageBoxesOff) {
  StartServer({"--answer-db-down"});
  StartClient({"SERVICE", (dir_ / "results.txt").string()});
  Requester requester;
  Send("CHKID", "1234", requester.Number());
  ASSERT_TRUE(testing::PumpUntil([&] { return requester.replies.size() == 2; }));
  EXPECT_EQ(requester.replies[0].code, "109");
  EXPECT_EQ(requester.replies[1].text, "-1");
  const std::string log = testing::ReadFile(dir_ / "client.log");
  EXPECT_NE(log.find("(box off) Database is unavailable. Please contact your system administrator"), std::string::npos)
      << log;
}

// Service mode is there to write its results: a result file it cannot write
// is said and ends the start; the file is made when its folder is there.
TEST_F(ClientProcess, ServiceModeWithAResultFileItCannotWriteDoesNotStart) {
  const std::filesystem::path missing = dir_ / "missing" / "dir" / "results.txt";
  const std::string log = (dir_ / "client.log").string();
  client_ = plat::Process::Start(
      {PALVEXCLIENT_PROGRAM, {"--settings", (dir_ / "client.ini").string(), "--log", log, "SERVICE", missing.string()}, {}});
  ASSERT_TRUE(client_.Valid());
  ASSERT_EQ(client_.Wait(60000), plat::Process::WaitResult::Exited) << "it ran on (TearDown ends it)";
  EXPECT_EQ(client_.ExitCode(), 1u);
  EXPECT_NE(testing::ReadFile(log).find("the service result file " + missing.string() +
                                        " cannot be written: No such file or directory"),
            std::string::npos)
      << testing::ReadFile(log);
  EXPECT_FALSE(IsClientRunning());

  StartServer();
  StartClient({"SERVICE", (dir_ / "results.txt").string()});
  EXPECT_TRUE(std::filesystem::exists(dir_ / "results.txt"));
}

// The scanner manager's and the SecuGen libraries belong to the client: a
// client installed without one of them says which and does not start. The
// client is copied into a folder of its own whose library folder lacks the
// one; the other is found there.
TEST_F(ClientProcess, AClientWithoutAScannerLibraryDoesNotStart) {
  const std::filesystem::path built = std::filesystem::path(PALVEXCLIENT_PROGRAM);
  const std::filesystem::path libraries = built.parent_path().parent_path() / "lib";
  for (const char* missing : {"libScanHub.so", "libsgfu03m.so"}) {
    const std::filesystem::path root = dir_ / (std::string("install-without-") + missing);
    std::filesystem::create_directories(root / "bin");
    std::filesystem::create_directories(root / "lib");
    std::filesystem::copy_file(built, root / "bin" / "palvexclient");
    // Links to the built libraries, but the platform library is copied: the
    // suite's library folder is the one it is loaded from.
    for (const auto& entry : std::filesystem::directory_iterator(libraries)) {
      const std::string name = entry.path().filename().string();
      if (name == missing) continue;
      if (name.rfind("libplatform.so", 0) == 0)
        std::filesystem::copy_file(std::filesystem::canonical(entry.path()), root / "lib" / name);
      else
        std::filesystem::create_symlink(entry.path(), root / "lib" / name);
    }
    const std::string log = (root / "client.log").string();
    client_ = plat::Process::Start(
        {root / "bin" / "palvexclient", {"--headless", "--settings", (root / "client.ini").string(), "--log", log}, {}});
    ASSERT_TRUE(client_.Valid()) << missing;
    ASSERT_EQ(client_.Wait(60000), plat::Process::WaitResult::Exited) << missing << ": it ran on (TearDown ends it)";
    EXPECT_EQ(client_.ExitCode(), 1u) << missing;
    EXPECT_NE(testing::ReadFile(log).find(std::string(missing == std::string("libScanHub.so") ? "ScanHub.dll"
                                                                                                : "sgfu03m.dll") +
                                          " is not available"),
              std::string::npos)
        << testing::ReadFile(log);
    EXPECT_FALSE(IsClientRunning()) << missing;
  }
}

TEST_F(ClientProcess, QuitCommandAndStopSignalEndTheClient) {
  StartServer();
  StartClient();
  EXPECT_EQ(Run({"--quit"}), 0);
  ASSERT_EQ(client_.Wait(30000), plat::Process::WaitResult::Exited);
  EXPECT_EQ(client_.ExitCode(), 0u);
  EXPECT_FALSE(IsClientRunning());
  EXPECT_EQ(Run({"--quit"}), 1) << "nothing left to end";

  StartClient();
  ::kill(client_.Id(), SIGTERM);
  ASSERT_EQ(client_.Wait(30000), plat::Process::WaitResult::Exited);
  EXPECT_EQ(client_.ExitCode(), 0u);
  EXPECT_FALSE(IsClientRunning());
  EXPECT_NE(testing::ReadFile(dir_ / "client.log").find("stopping"), std::string::npos);
}


// The running client verifies and identifies with its swipe sensor: the
// simulated sensor of both processes reads the same finger from the settings
// root, and the person was enrolled from this process's capture of it.
TEST_F(ClientProcess, VerifyAndIdentifyRequestsRunTheDialogs) {
  const std::vector<uint8_t> finger = testing::SensorFinger(testing::LoadPrint(101, 1));
  const auto fingerFile = plat::paths::SettingsRoot() / "standins" / "zynsensor.finger";
  std::filesystem::create_directories(fingerFile.parent_path());
  std::ofstream(fingerFile, std::ios::binary).write(reinterpret_cast<const char*>(finger.data()), finger.size());

  ASSERT_EQ(senctlInit(0x200), 0x200);
  ASSERT_EQ(senctlOpenSensor(), 0);
  auto image = std::make_unique<SensorImage>();
  int status = 0, answer = 0;
  do answer = senctlGetImage(image.get(), &status);
  while (answer == 0 && status != 0);
  ASSERT_EQ(answer, 0);
  senctlCloseSensor();
  CaptureProcessor processor;
  const CaptureVerdict enrolled = processor.Judge(256, 300, image->pixels, 500);
  ASSERT_TRUE(enrolled.Good()) << enrolled.minutiae;
  {
    idserver::Store store(server_.Database().string());
    idserver::Template t{idserver::TemplateKind::Engine, enrolled.templateBytes, 0};
    ASSERT_TRUE(store.Insert({"4711", 2, 2, t, t}));
  }
  ASSERT_TRUE(server_.Start());
  StartClient();

  struct Case {
    const char* command;
    const char* id;
    uint32_t message;
    const char* code;
    const char* text;
  };
  const Case cases[] = {
      {"VS", "4711", WM_CLIENT_VERIFY, "", "4711"},
      {"V", "4711", WM_CLIENT_VERIFY, "", "4711"},
      {"VS", "9999", WM_CLIENT_VERIFY, "V", "-1"},
      {"IQ", "", WM_CLIENT_IDENTIFY, "1", "4711"},
  };
  for (const Case& c : cases) {
    Requester requester;
    Send(c.command, c.id, requester.Number());
    auto answered = [&] {
      for (const auto& r : requester.replies)
        if (r.message == c.message) return true;
      return false;
    };
    ASSERT_TRUE(testing::PumpUntil(answered, 60000)) << c.command << " " << c.id << "\n"
                                                     << testing::ReadFile(dir_ / "client.log");
    const auto& r = requester.replies.back();
    EXPECT_EQ(r.code, c.code) << c.command << " " << c.id;
    EXPECT_EQ(r.text, c.text) << c.command << " " << c.id;
  }
}

}  // namespace
}  // namespace palvex
