// The control against the real capture client: the control starts palvexclient
// itself from the registry value that names client.ini (in a test root of its
// own), waits until it is ready, and its settings and maintenance requests are
// answered by the client against the real identification server stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "control.h"
#include "idserver_process.h"
#include "message_pump.h"
#include "plat/prompt.h"
#include "plat/registry.h"
#include "program_folder.h"
#include "serverlink/control_protocol.h"
#include "store.h"
#include "test_files.h"

namespace palvexctl {
namespace {

namespace fs = std::filesystem;

using fp_testing::ReadText;

class ControlWithClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // A settings root (and so a registry) of this test process alone.
    const char* base = std::getenv("FPSUITE_ROOT");
    root_ = fs::path(base ? base : fs::temp_directory_path().string()) / ("case-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::remove_all(Base());
    fs::create_directories(Folder());
    fs::create_directories(ServerFolder());
    setenv("FPSUITE_ROOT", root_.c_str(), 1);
    plat::Prompt::ClearRecords();
  }

  void TearDown() override {
    if (serverlink::control::IsClientRunning()) {
      plat::Process quit = plat::Process::Start({PALVEXCLIENT_PROGRAM, {"--quit"}, {}});
      ASSERT_TRUE(quit.Valid());
      EXPECT_EQ(quit.Wait(60000), plat::Process::WaitResult::Exited);
      EXPECT_EQ(quit.ExitCode(), 0u) << ReadText(Folder() / "client.log");
    }
    server_.Stop();
    fs::remove_all(root_);
    fs::remove_all(Base());
    fs::remove_all(ServerFolder());
  }

  // The client's folder: client.ini naming the server, and the program itself,
  // which runs from there and keeps its files under this test's settings root.
  void InstallClient() {
    std::ofstream ini(Folder() / "client.ini");
    ini << "[Harbeck]\nRequest_Handler=SERVER\n[Server]\nIP=127.0.0.1\nPORT=" << server_.Port()
        << "\n[KEY]\nLOCATION_ID=42\n";
    ini.close();
    ASSERT_FALSE(fp_testing::ProgramInOwnFolder(PALVEXCLIENT_PROGRAM, Base()).empty());
    Register((Folder() / "client.ini").string());
  }
  static void Register(const std::string& value) {
    ASSERT_EQ(plat::RegistryKey(plat::RegHive::LocalMachine, kClientKey).SetString(kClientIniValue, value),
              plat::RegStatus::Ok);
  }

  void StartServer() {
    {
      idserver::Store store(server_.Database().string());
      idserver::Template t{idserver::TemplateKind::Engine, std::vector<uint8_t>(40, 7), 0};
      ASSERT_TRUE(store.Insert({"1234", 1, 2, t, t}));
    }
    ASSERT_TRUE(server_.Start());
  }

  Status Call(std::string_view name, std::vector<Value> args = {}) {
    return Invoke(control_, *FindMember(name), args, nullptr);
  }
  bool WaitForEvent(Event event, size_t count = 1) {
    return fp_testing::PumpUntil([&] { return std::count(events_.begin(), events_.end(), event) >= long(count); },
                                 60000);
  }
  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> texts;
    for (const auto& r : plat::Prompt::Records()) texts.push_back(r.text);
    return texts;
  }
  // The control takes a client.ini path of at most 99 bytes, so the client's
  // folder lies in the temporary folder, not under a clone that may lie deep.
  static fs::path Base() { return fs::temp_directory_path() / ("ctl-client-" + std::to_string(::getpid())); }
  static fs::path Folder() { return Base() / "bin"; }
  static fs::path ServerFolder() { return fs::temp_directory_path() / ("ctl-idserver-" + std::to_string(::getpid())); }

  fs::path root_;
  fp_testing::IdServer server_{ServerFolder()};
  Control control_;
  std::vector<Event> events_;
};

TEST_F(ControlWithClient, StartsTheClientAndItsRequestsAreAnswered) {
  StartServer();
  InstallClient();
  control_.SetEventSink([this](Event e) { events_.push_back(e); });
  Value v;
  ASSERT_EQ(Invoke(control_, *FindMember("IsClientInstalled"), {}, &v), Status::Ok);
  EXPECT_EQ(v.integer, 1);
  EXPECT_FALSE(control_.IsClientRunning());

  ASSERT_EQ(Call("IsRegistered", {Value::Str("1234")}), Status::Ok);
  EXPECT_TRUE(control_.IsClientRunning());
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{
                            "Fingerprint engine is being started.\nPlease click on the \"OK\" button to proceed."});
  ASSERT_TRUE(WaitForEvent(Event::OnRegister)) << ReadText(Folder() / "client.log");
  EXPECT_EQ(control_.result, "DUPLICATE_FOUND");

  // Settings go to the client's client.ini and come back.
  ASSERT_EQ(Call("SetLocationID", {Value::Str("77")}), Status::Ok);
  ASSERT_EQ(Call("GetLocationID"), Status::Ok);
  ASSERT_TRUE(WaitForEvent(Event::OnConfiguration));
  EXPECT_EQ(control_.action, "LOCATION_ID");
  EXPECT_EQ(control_.result, "77");
  EXPECT_NE(ReadText(Folder() / "client.ini").find("LOCATION_ID=77"), std::string::npos);

  // A running client is not started again.
  ASSERT_EQ(Call("IsRegistered", {Value::Str("9999")}), Status::Ok);
  ASSERT_TRUE(WaitForEvent(Event::OnRegister, 2));
  EXPECT_EQ(BoxTexts().size(), 1u);
}

TEST_F(ControlWithClient, AClientThatCannotStartIsAnErrorNotALostRequest) {
  struct Case {
    std::string program;  // "" for none in the folder
    std::string box;
  };
  const std::vector<Case> cases = {
      {"", "Failed to start the Fingerprint engine.\nPlease check with your system administrator."},
      {"/bin/false", "Fingerprint engine is being started.\nPlease click on the \"OK\" button to proceed."},
  };
  control_.SetEventSink([this](Event e) { events_.push_back(e); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    fs::remove(Folder() / "palvexclient");
    if (!c.program.empty()) fs::create_symlink(c.program, Folder() / "palvexclient");
    Register((Folder() / "client.ini").string());
    plat::Prompt::ClearRecords();
    events_.clear();
    EXPECT_EQ(Call("IsRegistered", {Value::Str("1234")}), Status::ClientNotReady);
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{c.box});
    EXPECT_EQ(events_, std::vector<Event>{Event::OnError});
    EXPECT_EQ(control_.LastError(), kErrorClientNotReady);
    EXPECT_FALSE(control_.ErrorDetails().empty());
  }
}

TEST_F(ControlWithClient, NothingIsStartedWithoutAnInstalledClientOrForStopRequests) {
  control_.SetEventSink([this](Event e) { events_.push_back(e); });
  struct Case {
    std::string registryValue;  // "" for none
    std::string_view member;
  };
  fs::create_symlink("/bin/false", Folder() / "palvexclient");
  const std::vector<Case> cases = {
      {"", "IsRegistered"},
      {(Folder() / "client.txt").string(), "IsRegistered"},
      // Longer than the value's 100 bytes: no value, never a cut path.
      {(Folder() / std::string(100, 'x') / "client.ini").string(), "IsRegistered"},
      {(Folder() / "client.ini").string(), "StopActiveIdentification"},
      {(Folder() / "client.ini").string(), "CancelRegistrationRequest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registryValue + " " + std::string(c.member));
    if (c.registryValue.empty())
      plat::RegistryKey(plat::RegHive::LocalMachine, kClientKey).DeleteValue(kClientIniValue);
    else
      Register(c.registryValue);
    plat::Prompt::ClearRecords();
    events_.clear();
    const Member& member = *FindMember(c.member);
    std::vector<Value> args;
    if (!member.args.empty()) args.push_back(Value::Str("1234"));
    // No client window takes the request: nothing is sent, and nothing started or shown.
    EXPECT_EQ(Invoke(control_, member, args, nullptr), Status::ClientNotReady);
    EXPECT_TRUE(BoxTexts().empty());
    EXPECT_TRUE(events_.empty());
  }
}

}  // namespace
}  // namespace palvexctl
