// The palvexclient program in its own process: single instance, a second
// start's forwarded request, requests from another process answered to its
// window, the busy answer, a client killed mid-request, the atom table over
// many requests, and the ways to stop it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A TCP port of an X display on this machine (6000 + display number): bound
// and listening (it accepts and never answers), or closed again (it refuses).
class DisplayPort {
 public:
  explicit DisplayPort(bool listen) {
    for (int number = 100 + getpid() % 500; number < 900 && fd_ < 0; ++number) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(6000 + number));
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 4) == 0) {
        fd_ = fd;
        display_ = "127.0.0.1:" + std::to_string(number);
      } else {
        ::close(fd);
      }
    }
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
  int fd_ = -1;
  std::string display_;
};

// A desktop that refuses the connection, or accepts it and never answers: the
// client says so in one log line and runs headless, serving requests, instead
// of being ended by the toolkit.
TEST_F(ClientProcess, DisplayThatDoesNotAnswerLeavesTheClientHeadless) {
  StartServer();
  for (const bool listening : {false, true}) {
    const DisplayPort port(listening);
    ASSERT_FALSE(port.Display().empty());
    ASSERT_EQ(::setenv("DISPLAY", port.Display().c_str(), 1), 0);
    StartClient();
    ASSERT_EQ(::setenv("DISPLAY", "", 1), 0);
    ASSERT_FALSE(HasFatalFailure()) << port.Display() << "\n" << testing::ReadFile(dir_ / "client.log");
    Requester requester;
    Send("GETLOC", "", requester.Number());
    ASSERT_TRUE(testing::PumpUntil([&] { return requester.replies.size() == 1; }, 60000))
        << testing::ReadFile(dir_ / "client.log");
    EXPECT_EQ(requester.replies[0].text, "42");
    EXPECT_EQ(Run({"--quit"}), 0);
    ASSERT_EQ(client_.Wait(30000), plat::Process::WaitResult::Exited);
    EXPECT_EQ(client_.ExitCode(), 0u) << port.Display();
    const std::string log = testing::ReadFile(dir_ / "client.log");
    const size_t line = log.find("running headless");
    EXPECT_NE(line, std::string::npos) << log;
    EXPECT_EQ(log.find("running headless", line + 1), std::string::npos) << log;
    std::filesystem::remove(dir_ / "client.log");
  }
}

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
