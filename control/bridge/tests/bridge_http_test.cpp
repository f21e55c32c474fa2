// The bridge over HTTP, as a page's script and as an attacker's page would
// speak to it: admission (host, origin, token, preflight), calls through the
// control's dispatch table and their errors, the event stream, SaveAsBitmap's
// folder, body limits and session lifetime. A scripted capture client in the
// test process takes the controls' requests and answers them.
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "bridge_fixture.h"
#include "connection_flood.h"
#include "ipc_test_util.h"
#include "raw_connection.h"
#include <opencv2/imgcodecs.hpp>

#include "plat/shared_memory.h"
#include "resources.h"
#include "serverlink/layouts.h"
#include "session.h"
#include "scripted_client.h"

namespace palvexbridge {
namespace {

using palvexctl::testing::ScriptedClient;
using palvexctl::testing::SeenRequest;
using testing::StreamEvent;
using testing::RawConnection;
namespace proto = serverlink::control;

class BridgeHttp : public testing::BridgeFixture {
 protected:
  // Answers each request whose action is in `replies` with (message, code, text).
  void AnswerWith(std::map<std::string, std::tuple<uint32_t, std::string, std::string>> replies) {
    client_.onRequest = [replies](const SeenRequest& r) {
      const auto it = replies.find(r.Action());
      if (it == replies.end()) return;
      const auto& [message, code, text] = it->second;
      ScriptedClient::Reply(static_cast<plat::Hwnd>(r.ReplyWindow()), message, code, text);
    };
  }
  // Serves the scripted client until it has seen `count` requests.
  bool WaitForRequests(size_t count) {
    return fp_testing::PumpUntil([&] { return client_.requests.size() >= count; }, 60000);
  }

  ScriptedClient client_;
  std::string skipped_;  // why a test cannot run here
};

TEST_F(BridgeHttp, RefusesRequestsFromOutsideTheAdmittedPages) {
  StartBridge();
  const std::string port = std::to_string(bridge_->Port());
  const std::string token = bridge_->Token();
  struct Case {
    std::string name, method, path;
    httplib::Headers headers;
    int status;
  };
  const std::string session = "/palvexctl/session";
  std::vector<Case> cases = {
      {"no origin", "POST", session, {{kTokenHeader, token}}, 403},
      {"foreign origin", "POST", session, {{"Origin", "http://evil.test"}, {kTokenHeader, token}}, 403},
      {"opaque origin", "POST", session, {{"Origin", "null"}, {kTokenHeader, token}}, 403},
      {"other port", "POST", session, {{"Origin", "http://page.test:8081"}, {kTokenHeader, token}}, 403},
      {"no token", "POST", session, {{"Origin", testing::kPageOrigin}}, 403},
      {"wrong token", "POST", session, {{"Origin", testing::kPageOrigin}, {kTokenHeader, token.substr(1) + "0"}}, 403},
      {"token prefix", "POST", session, {{"Origin", testing::kPageOrigin}, {kTokenHeader, token.substr(0, 10)}}, 403},
      {"another host name", "POST", session,
       {{"Host", "rebound.test:" + port}, {"Origin", testing::kPageOrigin}, {kTokenHeader, token}}, 403},
      {"preflight, foreign origin", "OPTIONS", session, {{"Origin", "http://evil.test"}}, 403},
      {"preflight, no origin", "OPTIONS", session, {}, 403},
      {"script for a foreign origin", "GET", "/palvexctl.js", {{"Origin", "http://evil.test"}}, 403},
      {"admitted page", "POST", session, {{"Origin", testing::kPageOrigin}, {kTokenHeader, token}}, 200},
      {"admitted page, other case", "POST", session, {{"Origin", "HTTP://Page.Test:8080"}, {kTokenHeader, token}}, 200},
      {"the bridge's own page", "POST", session,
       {{"Origin", "http://localhost:" + port}, {kTokenHeader, token}}, 200},
      {"preflight of an admitted page", "OPTIONS", session, {{"Origin", testing::kPageOrigin}}, 204},
      {"script for any page", "GET", "/palvexctl.js", {}, 200},
  };
  // Other names of the loopback address are not the bridge's, as host or as origin.
  for (const std::string name : {"localhost.", "app.localhost", "[::1]", "127.0.0.2", "[::ffff:7f00:1]", "0.0.0.0"}) {
    cases.push_back({"the host " + name, "POST", session,
                     {{"Host", name + ":" + port}, {"Origin", testing::kPageOrigin}, {kTokenHeader, token}}, 403});
    cases.push_back({"a page of " + name, "POST", session,
                     {{"Origin", "http://" + name + ":" + port}, {kTokenHeader, token}}, 403});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = c.headers;
    if (c.method == "POST") {
      req.body = "{}";
      req.headers.emplace("Content-Type", "application/json");
    }
    const size_t logged = Log().size();
    auto r = Client()->send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // CORS answers go to admitted origins only (a refused call of theirs
    // included), and never to a request for another host name.
    const std::string origin = req.get_header_value("Origin");
    const bool admitted = !req.has_header("Host") && (origin == testing::kPageOrigin || origin == "HTTP://Page.Test:8080" ||
                          origin == "http://localhost:" + port);
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), admitted ? origin : "");
    if (c.status == 403) {
      ASSERT_GT(Log().size(), logged);
      EXPECT_NE(Log().back().find("refused"), std::string::npos);
      EXPECT_EQ(Log().back().find(token), std::string::npos);  // the token is never logged
    }
  }
}

TEST_F(BridgeHttp, ThePreflightAdmitsTheTokenHeaderAndPrivateNetworkAccess) {
  StartBridge();
  httplib::Headers h = {{"Origin", testing::kPageOrigin},
                        {"Access-Control-Request-Method", "POST"},
                        {"Access-Control-Request-Headers", "content-type,x-palvexctl-token"},
                        {"Access-Control-Request-Private-Network", "true"}};
  auto r = Client()->Options("/palvexctl/session", h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), testing::kPageOrigin);
  EXPECT_NE(r->get_header_value("Access-Control-Allow-Headers").find(kTokenHeader), std::string::npos);
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Private-Network"), "true");
}

TEST_F(BridgeHttp, MalformedCallsAreAnsweredWithErrors) {
  StartBridge();
  const std::string s = NewSession();
  ASSERT_FALSE(s.empty());
  struct Case {
    std::string name, body;
    int http;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"member\": ", 400, "malformed"},
      {"not an object", "[1, 2]", 400, "malformed"},
      {"deeply nested", std::string(20000, '[') + std::string(20000, ']'), 400, "malformed"},
      {"no member", "{}", 404, "unknown-member"},
      {"unknown name", R"({"member": "FormatDisk"})", 404, "unknown-member"},
      {"dispid 0", R"({"member": 0})", 404, "unknown-member"},
      {"dispid 73", R"({"member": 73})", 404, "unknown-member"},
      {"dispid 1 beyond 32 bits", R"({"member": 4294967297})", 404, "unknown-member"},
      {"dispid 20 beyond 64 bits", R"({"member": 18446744069414584340})", 404, "unknown-member"},
      {"negative dispid", R"({"member": -4294967276})", 404, "unknown-member"},
      {"ID with a NUL", R"({"member": "VerifyPrint", "args": ["1\u00002"]})", 400, "bad-arguments"},
      {"ID with a line break", R"({"member": "VerifyPrint", "args": ["1\n2"]})", 400, "bad-arguments"},
      {"member of the wrong type", R"({"member": ["VerifyPrint"]})", 404, "unknown-member"},
      {"args not an array", R"({"member": "VerifyPrint", "args": "100"})", 400, "bad-arguments"},
      {"missing argument", R"({"member": "VerifyPrint", "args": []})", 400, "bad-arguments"},
      {"too many arguments", R"({"member": "VerifyPrint", "args": ["1", "2"]})", 400, "bad-arguments"},
      {"object for a text", R"({"member": "VerifyPrint", "args": [{}]})", 400, "bad-arguments"},
      {"array for a text", R"({"member": "VerifyPrint", "args": [[1]]})", 400, "bad-arguments"},
      {"fraction for a text", R"({"member": "VerifyPrint", "args": [1.5]})", 400, "bad-arguments"},
      {"word for an integer", R"({"member": "SetServerInfo", "args": ["host", "port"]})", 400, "bad-arguments"},
      {"fraction for an integer", R"({"member": "GetScannerID", "args": [1.5]})", 400, "bad-arguments"},
      {"huge integer", R"({"member": "GetScannerID", "args": [18446744073709551615]})", 400, "bad-arguments"},
      {"byte out of range", R"({"member": "VerifyFingerData", "args": [[1, 256], 2]})", 400, "bad-arguments"},
      {"object for a property", R"({"member": "result", "args": [{}]})", 400, "bad-arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post("/palvexctl/session/" + s + "/call", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.http);
    const Json j = Json::parse(r->body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r->body;
    EXPECT_EQ(j.value("status", ""), c.status);
  }
  EXPECT_TRUE(client_.requests.empty());
  // A session that does not exist.
  EXPECT_EQ(Call(std::string(32, 'a'), "IsClientRunning")["http"], 404);
}

TEST_F(BridgeHttp, DeeplyNestedValuesAreRefusedAndTheSessionLivesOn) {
  BridgeOptions options;
  options.maxBodyBytes = 1 << 20;
  StartBridge(options);
  const std::string s = NewSession();
  ASSERT_FALSE(s.empty());
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto objects = [](size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "1" + std::string(depth, '}');
  };
  struct Case {
    std::string name, body;
  };
  const std::vector<Case> cases = {
      {"member", "{\"member\": " + nested(200000) + "}"},
      {"arguments", "{\"member\": \"VerifyPrint\", \"args\": " + nested(200000) + "}"},
      {"an argument", "{\"member\": \"VerifyPrint\", \"args\": [" + nested(200000) + "]}"},
      {"an unused field", "{\"member\": \"VerifyPrint\", \"other\": " + nested(200000) + "}"},
      {"objects", "{\"member\": " + objects(100000) + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post("/palvexctl/session/" + s + "/call", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    const Json j = Json::parse(r->body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r->body;
    EXPECT_EQ(j.value("status", ""), "malformed");
  }
  // Nesting within the bound is an ordinary (wrong) argument.
  EXPECT_EQ(Call(s, "VerifyPrint", Json::array({Json::array({Json::array({1})})}))["status"], "bad-arguments");
  EXPECT_EQ(Call(s, "IsClientRunning")["status"], "ok");
  EXPECT_TRUE(client_.requests.empty());
}

TEST_F(BridgeHttp, CallsGoThroughTheDispatchTableWithAutomationConversions) {
  BridgeOptions options;
  options.allowServerChange = true;
  StartBridge(options);
  const std::string s = NewSession();
  ASSERT_FALSE(s.empty());
  struct Case {
    Json member, args;
    std::string action, id;
  };
  const std::vector<Case> cases = {
      {"VerifyPrint", {"100"}, "V", "100"},
      {"verifyprint", {100}, "V", "100"},           // names without case; a number where a text is wanted
      {20, {"7"}, "V", "7"},                         // by DISPID
      {"SetServerInfo", {"host", "5000"}, "IP", "host:5000"},  // a decimal text where an integer is wanted
      {"SetDefaultFinger", {2, 5.0}, "SETDF", "2,5"},
      {"CaptureFingerData", Json::array(), "CAPTURE", "0"},  // optional argument left off
      {"CaptureFingerData", {nullptr}, "CAPTURE", "0"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].member.dump());
    const Json answer = Call(s, cases[i].member, cases[i].args);
    EXPECT_EQ(answer["http"], 200);
    EXPECT_EQ(answer["status"], "ok");
    ASSERT_TRUE(WaitForRequests(i + 1));
    EXPECT_EQ(client_.requests[i].Action(), cases[i].action);
    EXPECT_EQ(client_.requests[i].id, cases[i].id);
  }
  // Results carry their types; refusals carry the control's message.
  Json answer = Call(s, "IsClientRunning");
  EXPECT_EQ(answer["result"], true);
  answer = Call(s, "GetScannerID", {11});
  EXPECT_EQ(answer["result"], " ");
  answer = Call(s, "RegisterPrint", {"1|2"});
  EXPECT_EQ(answer["status"], "refused");
  EXPECT_EQ(answer["messages"], Json::array({"Illegal charecter \"|\" detected in ID"}));
  answer = Call(s, "UpdatePrint", {std::string(200, '9')});
  EXPECT_EQ(answer["status"], "too-long");
  // Properties are written and read through the table too.
  EXPECT_EQ(Call(s, "action", {"E"})["status"], "ok");
  EXPECT_EQ(Call(s, "RegistrationNo", {"55"})["status"], "ok");
  EXPECT_EQ(Call(s, "action")["result"], "E");
  EXPECT_EQ(Call(s, "DoProcess")["status"], "ok");
  ASSERT_TRUE(WaitForRequests(cases.size() + 1));
  EXPECT_EQ(client_.requests.back().Action(), "E");
  EXPECT_EQ(client_.requests.back().id, "55");
}

TEST_F(BridgeHttp, EventsArriveInOrderWithTheirPropertiesAndResume) {
  StartBridge();
  const std::string s = NewSession();
  ASSERT_FALSE(s.empty());
  AnswerWith({{"E", {proto::WM_CLIENT_REGISTER, "E", "SUCCESS"}},
              {"V", {proto::WM_CLIENT_VERIFY, "V", "MATCH"}},
              {"IQ", {proto::WM_CLIENT_IDENTIFY, "5555", "FOUND"}},
              {"GETLOC", {proto::WM_CLIENT_CONFIGURATION, "LOCATION_ID", "42"}}});
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"RegisterPrint", "100"}, {"VerifyPrint", "100"}, {"IdentifyQuick", "1"}, {"GetLocationID", ""}};
  for (size_t i = 0; i < calls.size(); ++i) {
    const Json args = calls[i].second.empty() ? Json::array() : Json::array({calls[i].second});
    ASSERT_EQ(Call(s, calls[i].first, args)["status"], "ok");
    ASSERT_TRUE(WaitForRequests(i + 1));
  }
  const std::vector<StreamEvent> events = ReadEvents(s, 7);
  struct Want {
    std::string name, result, registrationNo;
  };
  const std::vector<Want> want = {{"SendResult", "SUCCESS", "100"}, {"OnRegister", "SUCCESS", "100"},
                                  {"SendResult", "MATCH", "100"},   {"OnVerify", "MATCH", "100"},
                                  {"SendResult", "FOUND", "5555"},  {"OnIdentify", "FOUND", "5555"},
                                  {"OnConfiguration", "42", "0"}};
  ASSERT_EQ(events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].seq, i + 1);
    EXPECT_EQ(events[i].name, want[i].name);
    EXPECT_EQ(events[i].data["properties"]["result"], want[i].result);
    EXPECT_EQ(events[i].data["properties"]["RegistrationNo"], want[i].registrationNo);
  }
  // A page that reconnects after event 5 gets the rest, and nothing twice.
  const std::vector<StreamEvent> rest = ReadEvents(s, 2, 5);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].name, "OnIdentify");
  EXPECT_EQ(rest[1].name, "OnConfiguration");
}

// The client hands a capture to the page that asked for it; another page
// finds neither its template nor its image.
TEST_F(BridgeHttp, EachPageSeesOnlyItsOwnCapturesAndTemplates) {
  StartBridge();
  const std::string a = NewSession(), b = NewSession();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  plat::SharedMemory dataMapping = plat::SharedMemory::Open(serverlink::kControlDataName);
  plat::SharedMemory imageMapping = plat::SharedMemory::Open(serverlink::kControlImageName);
  auto* data = static_cast<serverlink::ControlDataBlock*>(dataMapping.Map(sizeof(serverlink::ControlDataBlock)));
  auto* image = static_cast<serverlink::ControlImageBlock*>(imageMapping.Map(sizeof(serverlink::ControlImageBlock)));
  ASSERT_NE(data, nullptr);
  ASSERT_NE(image, nullptr);
  const std::string templateText = "QUJDREVGRw==";
  client_.onRequest = [&](const SeenRequest& r) {
    if (r.Action() != "CAPTURE") return;
    std::memcpy(data->leftData, templateText.data(), templateText.size());
    data->leftSize = static_cast<int32_t>(templateText.size());
    std::vector<uint8_t> grey(256 * 300, 90);
    image->rowPadding = serverlink::ExpandGreyToRgbRows(image->pixels, sizeof(image->pixels), grey.data(), 256, 300);
    image->width = 256;
    image->height = 300;
    image->byteSize = 3 * 256 * 300;
    ScriptedClient::Reply(static_cast<plat::Hwnd>(r.ReplyWindow()), proto::WM_CLIENT_CAPTURE, "CAPTURE", "0");
  };
  const auto imageOf = [&](const std::string& session) { return Post("/palvexctl/session/" + session + "/image"); };
  ASSERT_EQ(Call(a, "CaptureFingerData")["status"], "ok");
  ASSERT_TRUE(WaitForRequests(1));
  const std::vector<StreamEvent> events = ReadEvents(a, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "OnCapture");
  EXPECT_EQ(events[0].data["properties"]["RegistrationNo"], "12");

  // The other page asks for as many bytes, and for the image.
  EXPECT_EQ(Call(b, "RegistrationNo", {"12"})["status"], "ok");
  EXPECT_EQ(Call(b, "GetFingerData")["result"], Json::array());
  EXPECT_EQ(Call(b, "GetSafeFingerData")["result"], "");
  auto r = imageOf(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);

  // The page that captured has both.
  std::string got;
  const Json answer = Call(a, "GetFingerData");
  for (const Json& byte : answer["result"]) got += static_cast<char>(byte.get<int>());
  EXPECT_EQ(got, templateText);
  r = imageOf(a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 230454u);
}

// VerifyFingerData's data waits in the one mapping for the client: while it
// does, another page cannot write over it.
TEST_F(BridgeHttp, APageCannotWriteOverAnotherPagesDataForTheClient) {
  StartBridge();
  const std::string a = NewSession(), b = NewSession();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(Call(a, "VerifyFingerData", {Json::array({65, 66}), 2})["status"], "ok");
  ASSERT_TRUE(WaitForRequests(1));
  const Json refused = Call(b, "VerifyFingerData", {Json::array({67}), 1});
  EXPECT_EQ(refused["status"], "refused");
  EXPECT_EQ(refused["messages"].size(), 1u);
  plat::SharedMemory dataMapping = plat::SharedMemory::Open(serverlink::kControlDataName);
  auto* data = static_cast<serverlink::ControlDataBlock*>(dataMapping.Map(sizeof(serverlink::ControlDataBlock)));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(data->leftData, 2), "AB");
  EXPECT_EQ(data->leftSize, 2);
  // Once the client has answered, the other page may.
  ScriptedClient::Reply(static_cast<plat::Hwnd>(client_.requests[0].ReplyWindow()), proto::WM_CLIENT_VERIFY, "V", "0");
  ASSERT_EQ(ReadEvents(a, 2).size(), 2u);
  EXPECT_EQ(Call(b, "VerifyFingerData", {Json::array({67}), 1})["status"], "ok");
}

// One page cannot change the server that every page's requests go to, unless
// the bridge was started to allow it.
TEST_F(BridgeHttp, PagesDoNotChangeTheServerUnlessAllowed) {
  StartBridge();
  const std::string s = NewSession();
  ASSERT_FALSE(s.empty());
  Json answer = Call(s, "SetServerInfo", {"elsewhere.test", 5000});
  EXPECT_EQ(answer["status"], "refused");
  EXPECT_EQ(answer["messages"].size(), 1u);
  ASSERT_EQ(Call(s, "action", {"ip"})["status"], "ok");
  ASSERT_EQ(Call(s, "RegistrationNo", {"elsewhere.test:5000"})["status"], "ok");
  EXPECT_EQ(Call(s, "DoProcess")["status"], "refused");
  EXPECT_EQ(Call(s, "ProcessRequest", {"elsewhere.test:5000"})["status"], "refused");
  EXPECT_EQ(Call(s, "GetServerInfo")["status"], "ok");  // reading it is fine
  ASSERT_TRUE(WaitForRequests(1));
  ASSERT_EQ(client_.requests.size(), 1u);
  EXPECT_EQ(client_.requests[0].Action(), "GETIP");
}

TEST_F(BridgeHttp, EightBitTextsOfTheClientReachThePage) {
  StartBridge();
  const std::string s = NewSession();
  ASSERT_FALSE(s.empty());
  // Not UTF-8: the byte arrives as U+FFFD, and neither answer nor stream fails.
  AnswerWith({{"V", {proto::WM_CLIENT_VERIFY, "V", "caf\xE9"}}});
  ASSERT_EQ(Call(s, "VerifyPrint", {"1"})["status"], "ok");
  ASSERT_TRUE(WaitForRequests(1));
  const std::vector<StreamEvent> events = ReadEvents(s, 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].data["properties"]["result"], "caf\xEF\xBF\xBD");
  EXPECT_EQ(Call(s, "result")["result"], "caf\xEF\xBF\xBD");
}

TEST_F(BridgeHttp, APageThatDoesNotReadItsEventsHoldsUpNoOther) {
  BridgeOptions options;
  options.maxSessions = 2;
  StartBridge(options);
  AnswerWith({{"V", {proto::WM_CLIENT_VERIFY, "V", "MATCH"}}});
  // A page holds as many event streams open as it may, and reads nothing more.
  const std::string stalledPage = NewSession();
  ASSERT_FALSE(stalledPage.empty());
  std::atomic<bool> release{false};
  const auto openStream = [&](bool stall) {
    httplib::Request req;
    req.method = "POST";
    req.path = "/palvexctl/session/" + stalledPage + "/events";
    req.headers = PageHeaders();
    req.body = "{}";
    int status = 0;
    // An opened stream is held (or, when not stalling, left at once).
    req.response_handler = [&, stall](const httplib::Response& r) {
      status = r.status;
      return stall || r.status != 200;
    };
    req.content_receiver = [&](const char*, size_t, uint64_t, uint64_t) {
      while (status == 200 && !release) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return status != 200;
    };
    Client()->send(req);
    return status;
  };
  std::vector<std::thread> stalled;
  for (int i = 0; i < Session::kMaxStreams; ++i) stalled.emplace_back([&] { openStream(true); });
  // One more is refused (once the others are open).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while ((status = openStream(false)) != 429 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(status, 429);
  // Another page calls and gets its events meanwhile.
  const std::string s = NewSession();
  ASSERT_FALSE(s.empty());
  ASSERT_EQ(Call(s, "VerifyPrint", {"1"})["status"], "ok");
  ASSERT_TRUE(WaitForRequests(1));
  const std::vector<StreamEvent> events = ReadEvents(s, 2);
  release = true;
  for (auto& t : stalled) t.join();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].name, "OnVerify");
}

TEST_F(BridgeHttp, SaveAsBitmapWritesOnlyByPlainNameIntoTheImageFolder) {
  StartBridge();
  const std::string s = NewSession();
  ASSERT_FALSE(s.empty());
  const std::filesystem::path outside = folder_.parent_path() / ("escaped-" + std::to_string(::getpid()) + ".bmp");
  for (const std::string& name : {outside.string(), "../" + outside.filename().string(), std::string("..\\x.bmp"),
                                  std::string("C:\\Windows\\x.bmp")}) {
    SCOPED_TRACE(name);
    const Json answer = Call(s, "SaveAsBitmap", {name});
    EXPECT_EQ(answer["status"], "refused");
    EXPECT_EQ(answer["result"], -1);
    EXPECT_EQ(answer["messages"].size(), 1u);
  }
  EXPECT_FALSE(std::filesystem::exists(outside));
  // A plain name is taken (no image yet: the control's own picture is written).
  const Json answer = Call(s, "SaveAsBitmap", {"capture.bmp"});
  EXPECT_EQ(answer["status"], "ok");
  EXPECT_EQ(answer["result"], 0);
  EXPECT_TRUE(std::filesystem::exists(folder_ / "capture.bmp"));
}

TEST_F(BridgeHttp, WithoutAnImageFolderSaveAsBitmapIsRefused) {
  StartBridge({}, false);
  const std::string s = NewSession();
  ASSERT_FALSE(s.empty());
  const Json answer = Call(s, "SaveAsBitmap", {"capture.bmp"});
  EXPECT_EQ(answer["status"], "refused");
  EXPECT_EQ(answer["result"], -1);
}

TEST_F(BridgeHttp, BodiesBeyondTheLimitAreRefused) {
  BridgeOptions options;
  options.maxBodyBytes = 4096;
  StartBridge(options);
  const std::string s = NewSession();
  ASSERT_FALSE(s.empty());
  const std::string big = Json{{"member", "VerifyPrint"}, {"args", {std::string(5000, '1')}}}.dump();
  auto r = Post("/palvexctl/session/" + s + "/call", big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(Call(s, "IsClientRunning")["status"], "ok");  // the bridge serves on
}

// The request bodies in flight and what is parsed of them share one bound: a
// call whose parsed form would pass it is answered 503 (the same call is
// refused as it always was under a larger bound), bodies still arriving hold
// their share, a call past the bound is answered 503 before its body is
// read, and the share comes back when a request ends.
TEST_F(BridgeHttp, BodiesInFlightShareOneMemoryBound) {
  BridgeOptions options;
  options.maxBodyBytes = 1 << 20;
  options.connections.bodyMemory = 4 << 20;
  options.connections.bodyDeadline = std::chrono::minutes(10);
  StartBridge(options);
  const std::string s = NewSession();
  ASSERT_FALSE(s.empty());
  const std::string path = "/palvexctl/session/" + s + "/call";
  std::string zeros = "[0";
  for (int i = 1; i < 60000; ++i) zeros += ",0";
  zeros += "]";
  const std::string large = R"({"member": "VerifyPrint", "args": [)" + zeros + "," + zeros + "," + zeros + "]}";
  auto r = Post(path, large);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(Json::parse(r->body, nullptr, false).value("status", ""), "busy");
  // The busy answer may reach the caller a moment before its request has
  // ended and given its share back: a small call is answered once it has.
  const auto statusOfSmallCalls = [&](int wanted, const std::function<bool()>& hopeless = [] { return false; }) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (status != wanted && std::chrono::steady_clock::now() < deadline && !hopeless()) {
      auto answer = Post(path, R"({"member": "IsClientRunning"})");
      status = answer ? answer->status : 0;
      if (status != wanted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status;
  };
  EXPECT_EQ(statusOfSmallCalls(200), 200);

  // Two bodies of the largest size, still arriving, hold the whole bound.
  const std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge_->Port()) +
                           "\r\nOrigin: " + testing::kPageOrigin + "\r\n" + kTokenHeader + ": " + bridge_->Token() +
                           "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(options.maxBodyBytes) + "\r\n\r\n{";
  // The pair takes the whole bound, so a share not yet given back when it
  // arrives (a small call's, a moment after its answer; the pair before's)
  // has the bridge refuse one of the two, and a body whose trickle is
  // starved past the bridge's read time-out (on a machine that busy) is
  // ended: such a pair is closed and made again once there is room; the
  // busy answer is asked of a pair kept open.
  std::unique_ptr<testing::TricklingConnections> held;
  int busy = 0;
  for (int pair = 0; pair < 5 && busy != 503; ++pair) {
    if (held) {
      held.reset();
      EXPECT_EQ(statusOfSmallCalls(200), 200);
    }
    held = std::make_unique<testing::TricklingConnections>(bridge_->Port(), head, " ", 2);
    ASSERT_TRUE(held->Sent());
    busy = statusOfSmallCalls(503, [&] { return held->StillOpen() < 2; });
    if (busy != 503 && held->StillOpen() == 2) break;  // both held, and no busy answer: the fault itself
  }
  EXPECT_EQ(busy, 503) << held->StillOpen() << " of the 2 held bodies still open";
  // One of them gone, there is room again.
  held->DropOne();
  EXPECT_EQ(statusOfSmallCalls(200), 200);

  // Under a larger bound, the large call is answered as it always was.
  bridge_->Stop();
  options.connections.bodyMemory = 64 << 20;
  StartBridge(options);
  const std::string again = NewSession();
  r = Post("/palvexctl/session/" + again + "/call", large);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(Json::parse(r->body, nullptr, false).value("status", ""), "bad-arguments");
}

TEST_F(BridgeHttp, HeadersBeyondTheLimitsEndTheRequest) {
  StartBridge();
  const std::string start = "GET /palvexctl.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge_->Port()) + "\r\n";
  std::string manyLines, longLines;
  for (int i = 0; i < 1000; ++i) manyLines += "X-Filler-" + std::to_string(i) + ": 1\r\n";
  for (int i = 0; i < 5; ++i) longLines += "X-Long-" + std::to_string(i) + ": " + std::string(4000, 'a') + "\r\n";
  struct Case {
    std::string name, fields;
    bool served;
  };
  const std::vector<Case> cases = {
      {"1000 header lines", manyLines, false},
      {"20 kB of header", longLines, false},
      {"an ordinary header", "Accept: */*\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(bridge_->Port());
    ASSERT_TRUE(conn.Connected());
    conn.Send(start + c.fields + "Connection: close\r\n\r\n");
    const std::string answer = conn.ReadAll();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0) == 0, c.served) << answer.substr(0, 40);
  }
}

// A request's body length must be known for certain: lengths that disagree
// (or are no number) are refused with 400 and end the connection, before any
// handler runs; one length given twice is taken.
TEST_F(BridgeHttp, ABodyLengthThatIsNotCertainIsRefused) {
  StartBridge();
  struct Case {
    std::string name, fields;
    int status;
  };
  const std::vector<Case> cases = {
      {"two lengths that differ", "Content-Length: 2\r\nContent-Length: 7\r\n", 400},
      {"two lengths that differ, the longer first", "Content-Length: 7\r\nContent-Length: 2\r\n", 400},
      {"a list of lengths that differ", "Content-Length: 2, 7\r\n", 400},
      {"a length that is no number", "Content-Length: 2x\r\n", 400},
      {"an empty length", "Content-Length:\r\n", 400},
      {"one length twice", "Content-Length: 2\r\ncontent-length:  2 \r\n", 200},
      {"a list of one length", "Content-Length: 2, 2\r\n", 200},
      {"one length", "Content-Length: 2\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t sessions = bridge_->SessionCount();
    RawConnection conn(bridge_->Port());
    ASSERT_TRUE(conn.Connected());
    // What follows the first two bytes would be a second request to a reader
    // that took the first length.
    conn.Send("POST /palvexctl/session HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge_->Port()) +
              "\r\nOrigin: " + testing::kPageOrigin + "\r\n" + kTokenHeader + ": " + bridge_->Token() +
              "\r\nContent-Type: application/json\r\n" + c.fields + "\r\n{}GET /palvexctl.js HTTP/1.1\r\nHost: 127.0.0.1:" +
              std::to_string(bridge_->Port()) + "\r\nConnection: close\r\n\r\n");
    const std::string answer = conn.ReadAll();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << answer.substr(0, 40);
    EXPECT_EQ(bridge_->SessionCount(), sessions + (c.status == 200 ? 1 : 0));
    if (c.status == 400) {
      EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second answer followed";
    }
  }
}

// The header is read one way only: a line that one reader could end or split
// otherwise than another (a CR or LF alone, a folded line, a space before the
// colon, a control byte) is refused with 400, a body framed otherwise than by
// one length with 411, and a body in a content coding (which would be decoded
// beyond any length the header gave) with 415; each ends the connection before
// any handler runs, so what follows is never read as a request of its own.
TEST_F(BridgeHttp, AHeaderThatReadersCouldReadOtherwiseIsRefused) {
  StartBridge();
  const std::string port = std::to_string(bridge_->Port());
  struct Case {
    std::string name, fields;
    int status;
    std::string line = "POST /palvexctl/session HTTP/1.1";
  };
  const std::vector<Case> cases = {
      {"a line of a CR alone", "Content-Length: 2\r\n\r\r\nContent-Length: 5\r\n", 400},
      {"a CR alone inside a field", "Content-Length: 2\rContent-Length: 5\r\n", 400},
      {"a CR alone before a field's end", "Content-Length: 2\r\r\n", 400},
      {"a CR alone in the request line", "Content-Length: 2\r\n", 400, "POST /palvexctl/session\r HTTP/1.1"},
      {"a blank line of an LF alone", "Content-Length: 2\r\n\nContent-Length: 5\r\n", 400},
      {"a field ended by an LF alone", "X-Other: 1\nContent-Length: 2\r\n", 400},
      {"a folded line", "Content-Length: 2\r\n 5\r\n", 400},
      {"a space before the colon", "Content-Length : 5\r\nContent-Length: 2\r\n", 400},
      {"a tab before the colon", "Content-Length\t: 5\r\nContent-Length: 2\r\n", 400},
      {"a field without a colon", "X-Other 1\r\nContent-Length: 2\r\n", 400},
      {"a field without a name", ": 1\r\nContent-Length: 2\r\n", 400},
      {"a NUL in a value", std::string("X-Other: 1") + '\0' + " 2\r\nContent-Length: 2\r\n", 400},
      {"a chunked body", "Transfer-Encoding: chunked\r\n", 411},
      {"chunked beside a length", "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n", 411},
      {"another transfer coding beside a length", "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n", 411},
      {"a coded body", "Content-Encoding: gzip\r\nContent-Length: 2\r\n", 415},
      {"a body in any coding", "Content-Length: 2\r\ncontent-encoding: identity\r\n", 415},
      {"CR LF throughout", "Content-Length: 2\r\nX-Other:  a b \r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t sessions = bridge_->SessionCount();
    RawConnection conn(bridge_->Port());
    ASSERT_TRUE(conn.Connected());
    // After two bytes of body comes a second request, for a reader that took them.
    conn.Send(c.line + "\r\nHost: 127.0.0.1:" + port + "\r\nOrigin: " + testing::kPageOrigin + "\r\n" + kTokenHeader +
              ": " + bridge_->Token() + "\r\nContent-Type: application/json\r\n" + c.fields +
              "\r\n{}GET /palvexctl.js HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n");
    const std::string answer = conn.ReadAll();
    EXPECT_TRUE(conn.ClosedByBridge());
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << answer.substr(0, 40);
    const bool served = c.status == 200;
    EXPECT_EQ(bridge_->SessionCount(), sessions + (served ? 1 : 0));
    EXPECT_EQ(answer.find("HTTP/1.1 200", 1) != std::string::npos, served) << "what followed the body was served";
    if (!served) {
      EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second answer followed";
    }
  }
}

// Every answer is whole and as it is: whatever ranges or codings a request
// asks for, the whole asset comes, once, uncoded (coding it would cost the
// bridge far more than sending it on the loopback).
TEST_F(BridgeHttp, AnswersAreWholeAndUncodedWhateverTheRequestAsks) {
  StartBridge();
  const auto get = [&](const std::string& field) {
    RawConnection conn(bridge_->Port());
    conn.Send("GET /palvexctl.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge_->Port()) + "\r\n" + field +
              "\r\n");
    return conn.ReadAnswer();
  };
  const std::string plain = get("");
  ASSERT_EQ(plain.rfind("HTTP/1.1 200", 0), 0u) << plain.substr(0, 40);
  const std::string body = plain.substr(plain.find("\r\n\r\n") + 4);
  std::string many = "Range: bytes=0-";
  for (int i = 0; i < 1000; ++i) many += ",0-";
  struct Case {
    std::string name, field;
  };
  const std::vector<Case> cases = {
      {"one range", "Range: bytes=0-9\r\n"},
      {"a suffix", "Range: bytes=-10\r\n"},
      {"two ranges", "Range: bytes=0-9,20-29\r\n"},
      {"a thousand ranges of the whole", many + "\r\n"},
      {"a range beyond the end", "Range: bytes=999999999-\r\n"},
      {"br", "Accept-Encoding: br\r\n"},
      {"gzip", "Accept-Encoding: gzip, deflate\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = get(c.field);
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 40);
    const size_t end = answer.find("\r\n\r\n");
    const std::string head = answer.substr(0, end);
    EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
    EXPECT_TRUE(answer.substr(end + 4) == body) << answer.size() - end - 4 << " bytes";
  }
}

// The limits of a header hold whatever ends its lines: too many bytes, and a
// header still arriving at its deadline, end the connection unserved.
TEST_F(BridgeHttp, HeaderLimitsHoldWhateverEndsTheLines) {
  BridgeOptions options;
  options.connections.headerDeadline = std::chrono::seconds(2);
  StartBridge(options);
  const std::string start = "GET /palvexctl.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge_->Port()) + "\r\n";
  const auto lines = [](const std::string& end) {
    std::string text;
    while (text.size() < (2 << 20)) text += "X-Filler-" + std::to_string(text.size()) + ": 1" + end;
    return text;
  };
  struct Case {
    std::string name, sent, trickled;  // sent at once; then sent again and again until the connection ends
  };
  const std::vector<Case> cases = {
      {"2 MB of header, CR LF", start + lines("\r\n") + "\r\n", ""},
      {"2 MB of header after a line of a CR alone", start + "\r\r\n" + lines("\r\n") + "\r\n", ""},
      {"2 MB of header, LF alone", start + lines("\n") + "\n", ""},
      {"2 MB of header, CR alone", start + lines("\r") + "\r", ""},
      {"a header trickled, CR LF", start, "X-Slow: 1\r\n"},
      {"a header trickled after a line of a CR alone", start + "\r\r\n", "X-Slow: 1\r\n"},
      {"a header trickled, LF alone", start, "X-Slow: 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(bridge_->Port());
    ASSERT_TRUE(conn.Connected());
    conn.Send(c.sent);
    // A hang guard far beyond the deadline.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool open = !c.trickled.empty();
    while (open && std::chrono::steady_clock::now() < guard) {
      conn.Send(c.trickled);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      open = conn.StillOpen();
    }
    EXPECT_FALSE(open) << "the header was still read after its deadline";
    const std::string answer = conn.ReadAll();
    EXPECT_TRUE(conn.ClosedByBridge());
    EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << answer.substr(0, 40);
  }
}

// A body has a deadline as a header has: one that still trickles in when it
// passes ends its connection unserved.
TEST_F(BridgeHttp, ABodyStillArrivingAtItsDeadlineEndsTheConnection) {
  BridgeOptions options;
  options.connections.bodyDeadline = std::chrono::seconds(2);
  StartBridge(options);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(bridge_->Port()) + "\r\n";
  struct Case {
    std::string name, head;
  };
  const std::vector<Case> cases = {
      {"a call of the control", "POST /palvexctl/session HTTP/1.1\r\n" + host + "Origin: " + testing::kPageOrigin +
                                    "\r\n" + kTokenHeader + ": " + bridge_->Token() + "\r\nContent-Length: 1000\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t sessions = bridge_->SessionCount();
    RawConnection conn(bridge_->Port());
    ASSERT_TRUE(conn.Connected());
    conn.Send(c.head);
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool open = true;
    while (open && std::chrono::steady_clock::now() < guard) {
      conn.Send(" ");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      open = conn.StillOpen();
    }
    EXPECT_FALSE(open) << "the body was still read after its deadline";
    const std::string answer = conn.ReadAll();
    EXPECT_TRUE(conn.ClosedByBridge());
    EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << answer.substr(0, 40);
    EXPECT_EQ(bridge_->SessionCount(), sessions);
  }
}

// No body is read before the token is checked: a request with a body to a
// page (which takes none) or to the control's interface without the token is
// answered before its body is sent, and its connection ends.
TEST_F(BridgeHttp, NoBodyIsReadBeforeTheToken) {
  StartBridge();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(bridge_->Port()) + "\r\n";
  struct Case {
    std::string name, head;
    int status;
  };
  const std::vector<Case> cases = {
      {"a page", "POST /demo.html HTTP/1.1\r\n" + host, 405},
      {"a form for a page", "POST /demo.html HTTP/1.1\r\n" + host + "Content-Type: multipart/form-data; boundary=b\r\n", 405},
      {"a call without the token", "POST /palvexctl/session HTTP/1.1\r\n" + host + "Origin: " + testing::kPageOrigin + "\r\n",
       403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(bridge_->Port());
    ASSERT_TRUE(conn.Connected());
    conn.Send(c.head + "Content-Length: 1000\r\n\r\n");
    const std::string answer = conn.ReadAnswer();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << answer.substr(0, 40);
    EXPECT_TRUE(conn.ReadAll().empty());
    EXPECT_TRUE(conn.ClosedByBridge());
  }
}

// What the header says the body is, is all that is read as body: a body the
// handler leaves unread is not taken for the next request.
TEST_F(BridgeHttp, ABodyLeftUnreadIsNotTakenForARequest) {
  StartBridge();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(bridge_->Port()) + "\r\n";
  RawConnection conn(bridge_->Port());
  ASSERT_TRUE(conn.Connected());
  const std::string hidden = "GET /demo.html HTTP/1.1\r\n" + host + "\r\n";
  conn.Send("GET /palvexctl.js HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(hidden.size()) + "\r\n\r\n" +
            hidden + "GET /palvexctl.js HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  const std::string answer = conn.ReadAll();
  EXPECT_EQ(answer.find("text/html"), std::string::npos) << "the body was served as a request";
}

// Connections that send their header a byte at a time keep their threads;
// an ordinary request is answered meanwhile, while they are still open.
TEST_F(BridgeHttp, SlowConnectionsHoldUpNoOtherRequest) {
  BridgeOptions options;
  options.connections.headerDeadline = std::chrono::minutes(10);
  StartBridge(options);
  testing::TricklingConnections slow(bridge_->Port(), "GET /palvexctl.js HTTP/1.1\r\nX-Slow: ", "a", 40);
  ASSERT_TRUE(slow.Sent());
  auto r = Client()->Get("/palvexctl.js");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(slow.StillOpen(), 40u);
}

// Whether another user (`uid`, in a child process) can listen on `address`
// at `port`, as a program that means to share it would try: 0 when it
// cannot, 1 when it can, 99 when it could not become that user.
int AnotherUserListens(uid_t uid, int family, const char* address, uint16_t port) {
  return plat::testing::JoinChild(plat::testing::RunChild([&] {
    if (!plat::testing::BecomeUser(uid, uid)) return 99;
    const int fd = ::socket(family, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_storage a{};
    socklen_t length;
    if (family == AF_INET6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(port);
      inet_pton(AF_INET6, address, &in6.sin6_addr);
      length = sizeof in6;
    } else {
      auto& in = reinterpret_cast<sockaddr_in&>(a);
      in.sin_family = AF_INET;
      in.sin_port = htons(port);
      inet_pton(AF_INET, address, &in.sin_addr);
      length = sizeof in;
    }
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), length) == 0 && ::listen(fd, 8) == 0 ? 1 : 0;
  }));
}

// Every address the bridge's names lead to is its own: 127.0.0.1, and ::1,
// where a browser that resolves "localhost" connects first. A request by the
// name "localhost" that arrives on ::1 is answered by the bridge; another
// user can listen on neither address at the bridge's port, nor on every
// address at once.
TEST_F(BridgeHttp, EveryAddressItsNamesLeadToIsTheBridges) {
  StartBridge();
  const uint16_t port = bridge_->Port();
  httplib::Client overIPv6("::1", port);
  overIPv6.set_read_timeout(60, 0);
  auto r = overIPv6.Get("/palvexctl.js", {{"Host", "localhost:" + std::to_string(port)}});
  ASSERT_TRUE(r) << "nothing answers on [::1]:" << port;
  EXPECT_EQ(r->status, 200);

  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user takes root";
  constexpr uid_t kNobody = 65534;
  struct Place {
    const char* name;
    int family;
    const char* address;
  };
  for (const Place& place : {Place{"::1", AF_INET6, "::1"}, Place{"127.0.0.1", AF_INET, "127.0.0.1"},
                             Place{"every IPv6 address", AF_INET6, "::"},
                             Place{"every IPv4 address", AF_INET, "0.0.0.0"}}) {
    EXPECT_EQ(AnotherUserListens(kNobody, place.family, place.address, port), 0)
        << "another user listens on " << place.name << " at the bridge's port";
  }
}

// Runs `body` on a thread of its own in a network namespace of its own (its
// loopback interface up); empty, or why that cannot be (it takes root).
std::string InOwnNetwork(const std::function<void()>& body) {
  std::string cannot;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      cannot = std::string("no network of its own: ") + std::strerror(errno);
      return;
    }
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0 && ((lo.ifr_flags |= IFF_UP), true) &&
                    ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
    if (fd >= 0) ::close(fd);
    if (!up) {
      cannot = std::string("the loopback interface stays down: ") + std::strerror(errno);
      return;
    }
    body();
  }).join();
  return cannot;
}

// Gives the (namespace's) loopback interface its IPv6 address ::1, or takes
// it away, as an administrator would; false when it cannot.
bool SetIPv6Loopback(bool present) {
  std::ofstream setting("/proc/sys/net/ipv6/conf/lo/disable_ipv6");
  setting << (present ? "0" : "1");
  setting.close();
  return static_cast<bool>(setting);
}

// Whether something other than the bridge can listen on `family`'s loopback
// address at `port` (it does so only for the question).
bool OthersCanListen(int family, uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage a{};
  socklen_t length = sizeof(sockaddr_in);
  if (family == AF_INET6) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    reinterpret_cast<sockaddr_in6&>(a).sin6_family = AF_INET6;
    reinterpret_cast<sockaddr_in6&>(a).sin6_addr = in6addr_loopback;
    reinterpret_cast<sockaddr_in6&>(a).sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    reinterpret_cast<sockaddr_in&>(a).sin_family = AF_INET;
    reinterpret_cast<sockaddr_in&>(a).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    reinterpret_cast<sockaddr_in&>(a).sin_port = htons(port);
  }
  const bool listens = ::bind(fd, reinterpret_cast<sockaddr*>(&a), length) == 0 && ::listen(fd, 8) == 0;
  ::close(fd);
  return listens;
}

// Every address "localhost" leads to is the bridge's however the machine's
// addresses come and go: started while the machine has no ::1 (it comes up
// a moment later: a boot order, an administrator's toggle), the bridge holds
// ::1 all the same, so that once it is there nothing else can listen on it at
// the bridge's port, and a request a browser sends there by "localhost"
// reaches the bridge; so too after ::1 is taken away and given back.
TEST_F(BridgeHttp, LocalhostLeadsToTheBridgeWhenTheIPv6LoopbackComesLate) {
  const std::string cannot = InOwnNetwork([&] {
    if (!SetIPv6Loopback(false)) {
      skipped_ = "the loopback's IPv6 address cannot be taken away (no IPv6 here)";
      return;
    }
    ASSERT_FALSE(OthersCanListen(AF_INET6, 0)) << "::1 is still there";
    StartBridge();
    const uint16_t port = bridge_->Port();
    const httplib::Headers byName = {{"Host", "localhost:" + std::to_string(port)}};
    auto r = Client()->Get("/palvexctl.js", byName);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    for (const char* when : {"when ::1 comes up", "when ::1 comes back"}) {
      SCOPED_TRACE(when);
      ASSERT_TRUE(SetIPv6Loopback(true));
      EXPECT_FALSE(OthersCanListen(AF_INET6, port)) << "another program listens on [::1]:" << port;
      EXPECT_FALSE(OthersCanListen(AF_INET, port)) << "another program listens on 127.0.0.1:" << port;
      httplib::Client overIPv6("::1", port);
      overIPv6.set_read_timeout(60, 0);
      r = overIPv6.Get("/palvexctl.js", byName);
      ASSERT_TRUE(r) << "nothing answers on [::1]:" << port;
      EXPECT_EQ(r->status, 200);
      EXPECT_NE(r->body.find(kTokenHeader), std::string::npos) << "not the bridge's script";
      ASSERT_TRUE(SetIPv6Loopback(false));
    }
    bridge_->Stop();
  });
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
}

// A port given for the bridge that another program holds on either loopback
// address keeps the bridge from starting, with the address named.
TEST(BridgeStart, APortTakenOnEitherLoopbackAddressIsRefused) {
  for (const int family : {AF_INET6, AF_INET}) {
    const char* name = family == AF_INET6 ? "[::1]:" : "127.0.0.1:";
    SCOPED_TRACE(name);
    const int holder = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (family == AF_INET6) {
      reinterpret_cast<sockaddr_in6&>(a).sin6_family = AF_INET6;
      reinterpret_cast<sockaddr_in6&>(a).sin6_addr = in6addr_loopback;
    } else {
      reinterpret_cast<sockaddr_in&>(a).sin_family = AF_INET;
      reinterpret_cast<sockaddr_in&>(a).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), length), 0);
    ASSERT_EQ(::listen(holder, 8), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &length), 0);
    const uint16_t port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                                                   : reinterpret_cast<sockaddr_in&>(a).sin_port);
    BridgeOptions options;
    options.port = port;
    options.log = [](const std::string&) {};
    Bridge bridge(options);
    std::string error;
    EXPECT_FALSE(bridge.Start(&error)) << "the bridge started on a port another program holds";
    EXPECT_NE(error.find(name + std::to_string(port)), std::string::npos) << error;
    ::close(holder);
  }
}

// A server stopped before its listening thread began to listen (a program
// that ends right after starting it) does not listen on: its listening ends
// at once.
TEST(BoundedServerStop, AStopBeforeListeningBeginsEndsTheListening) {
  BoundedServer server(ConnectionLimits{}, {});
  std::string error;
  ASSERT_TRUE(server.Bind(0, &error)) << error;
  server.StopListening();
  auto listening = std::async(std::launch::async, [&] { return server.Listen(); });
  const bool ended = listening.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) server.StopListening();  // listening by now: the ordinary stop ends it
  EXPECT_TRUE(ended) << "the server listened on after it was stopped";
}

// Connections are bounded per peer address and in all: past the connections
// served at once (a thread each) and those waiting for a thread, a new one is
// answered 503 at once and closed; once some end there is room again.
TEST_F(BridgeHttp, ConnectionsAreBoundedPerPeerAndInAll) {
  struct Case {
    std::string name;
    size_t perPeer, served, waiting;
  };
  const std::vector<Case> cases = {
      {"one peer's connections", 4, 256, 64},
      {"connections waiting for a thread", 64, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeOptions options;
    options.connections.perPeer = c.perPeer;
    options.connections.connections = c.served;
    options.connections.waiting = c.waiting;
    options.connections.headerDeadline = std::chrono::minutes(10);
    StartBridge(options);
    auto client = Client();
    client->set_read_timeout(10, 0);  // a hang guard
    {
      // Connections whose header never ends fill the bound.
      testing::TricklingConnections held(bridge_->Port(), "GET /palvexctl.js HTTP/1.1\r\nX-Slow: ", "a", 4);
      ASSERT_TRUE(held.Sent());
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      int status = 0;
      while (status != 503 && std::chrono::steady_clock::now() < deadline) {
        auto r = client->Get("/palvexctl.js");
        status = r ? r->status : 0;
      }
      EXPECT_EQ(status, 503);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (status != 200 && std::chrono::steady_clock::now() < deadline) {
      auto r = client->Get("/palvexctl.js");
      status = r ? r->status : 0;
      if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, 200);
  }
}

// A keep-alive connection's life is bounded in time, not only in requests:
// one that keeps asking is closed once its life is over.
TEST_F(BridgeHttp, AKeepAliveConnectionEndsWithItsLife) {
  BridgeOptions options;
  options.connections.connectionLife = std::chrono::seconds(1);
  StartBridge(options);
  RawConnection conn(bridge_->Port());
  ASSERT_TRUE(conn.Connected());
  const std::string request = "GET /palvexctl.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge_->Port()) + "\r\n\r\n";
  int answers = 0;
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < guard && conn.Send(request) && !conn.ReadAnswer().empty()) {
    ++answers;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(conn.ClosedByBridge()) << "the connection lived on";
  EXPECT_GT(answers, 0);
}

// As another local user (in a child process): holds `perAddress` keep-alive
// connections from each of 127.0.0.1 .. 127.0.0.`addresses`, asking for the
// demo page on each every half second, until a byte comes on `stopFd` (or a
// minute passes). Its exit code: 0 when every connection ended without a byte
// of an answer, 1 when an answer came, 2 when one was still open at the end,
// 3 when one could not be made, 99 when it could not become that user.
int HoldConnectionsAs(uid_t uid, uint16_t port, int addresses, int perAddress, int stopFd, int openedFd) {
  const gid_t gid = uid;
  if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 99;
  char request[128];
  const int length = std::snprintf(request, sizeof request,
                                   "GET /demo.html HTTP/1.1\r\nHost: 127.0.0.1:%u\r\n\r\n", unsigned{port});
  int socks[256];
  const int count = std::min(addresses * perAddress, 256);
  for (int i = 0; i < count; ++i) {
    socks[i] = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(i / perAddress));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (::bind(socks[i], reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(socks[i], reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      return 3;
  }
  (void)!::write(openedFd, "x", 1);
  bool answered = false, stop = false;
  int open = count;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (open > 0 && std::chrono::steady_clock::now() < give_up) {
    for (int i = 0; i < count; ++i) {
      if (socks[i] < 0) continue;
      char buffer[4096];
      ssize_t n;
      while ((n = ::recv(socks[i], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) answered = true;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        ::close(socks[i]);
        socks[i] = -1;
        --open;
      } else if (!stop) {
        (void)!::send(socks[i], request, static_cast<size_t>(length), MSG_NOSIGNAL);
      }
    }
    pollfd p{stopFd, POLLIN, 0};
    if (::poll(&p, 1, 500) > 0) stop = true;
  }
  return answered ? 1 : open > 0 ? 2 : 0;
}

// Connections of another local user are closed at once, before a byte of
// them is read, whichever loopback address they come from and however many
// they are: this user's request is answered meanwhile, and the bridge says
// once (not for each connection) whose connections it closes.
TEST_F(BridgeHttp, AnotherUsersConnectionsAreClosedAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user takes root";
  constexpr uid_t kNobody = 65534;
  BridgeOptions options;
  options.connections.perPeer = 8;
  options.connections.connections = 16;
  StartBridge(options);
  int stop[2], opened[2];
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::pipe(opened), 0);
  const uint16_t port = bridge_->Port();
  const pid_t child = plat::testing::RunChild(
      [&] { return HoldConnectionsAs(kNobody, port, 4, 8, stop[0], opened[1]); });
  char c;
  ASSERT_EQ(::read(opened[0], &c, 1), 1) << "the other user made no connections";
  auto client = Client();
  client->set_read_timeout(30, 0);  // a hang guard
  auto r = client->Get("/demo.html");
  (void)!::write(stop[1], "x", 1);
  EXPECT_EQ(plat::testing::JoinChild(child), 0) << "0: all closed unanswered, 1: answered, 2: left open";
  for (int fd : {stop[0], stop[1], opened[0], opened[1]}) ::close(fd);
  ASSERT_TRUE(r) << "this user's request was not answered";
  EXPECT_EQ(r->status, 200);
  const std::vector<std::string> log = Log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& line) { return line.find(std::to_string(kNobody)) != std::string::npos; }),
            1);
}

// Under another user's flood of connections (processes that connect and
// close as fast as they can, on both loopback addresses), this user's
// requests are answered: the bridge takes and closes the flood's connections
// as the kernel hands them over, and says once whose they are. (The bound is
// a hang guard; the connect time beside a flood is measured in
// bench/control/bridge_flood_bench.cpp.)
TEST_F(BridgeHttp, ThisUsersRequestsAreAnsweredUnderAnotherUsersFlood) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user takes root";
  constexpr uid_t kNobody = 65534;
  StartBridge();
  const uint16_t port = bridge_->Port();
  testing::ConnectionFlood overIPv4(kNobody, port, 12), overIPv6(kNobody, port, 4, true);
  ASSERT_TRUE(overIPv4.Started(12));
  ASSERT_TRUE(overIPv6.Started(4));
  httplib::Client ipv4("127.0.0.1", port), ipv6("::1", port);
  for (httplib::Client* client : {&ipv4, &ipv6}) {
    client->set_keep_alive(false);
    client->set_read_timeout(60, 0);  // a hang guard
    client->set_connection_timeout(60, 0);
  }
  const httplib::Headers byName = {{"Host", "localhost:" + std::to_string(port)}};
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    auto r = (i % 2 ? ipv6 : ipv4).Get("/palvexctl.js", byName);
    answered += r && r->status == 200;
  }
  EXPECT_GT(overIPv4.Stop() + overIPv6.Stop(), 0u) << "the flood made no connection";
  EXPECT_EQ(answered, 20);
  // At most one line for the flooding user: its connections close at once, so
  // under load every lookup may find the socket gone ("owner not found")
  // before one finds its owner.
  const std::vector<std::string> log = Log();
  EXPECT_LE(std::count_if(log.begin(), log.end(),
                          [](const std::string& line) { return line.find(std::to_string(kNobody)) != std::string::npos; }),
            1);
}

TEST_F(BridgeHttp, SessionsAreBoundedCloseAndExpire) {
  BridgeOptions options;
  options.maxSessions = 2;
  StartBridge(options);
  const std::string a = NewSession(), b = NewSession();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  auto r = Post("/palvexctl/session");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  // Closing one makes room; the closed one is gone.
  r = Post("/palvexctl/session/" + a + "/close");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(Call(a, "IsClientRunning")["http"], 404);
  const std::string c = NewSession();
  ASSERT_FALSE(c.empty());
  // Idle sessions end (the bridge looks every second; allow many). A bridge
  // of its own: sessions that end after a second could end before the
  // bound above is reached on a busy machine.
  bridge_->Stop();
  options.sessionIdle = std::chrono::seconds(1);
  StartBridge(options);
  const std::string idle = NewSession();
  ASSERT_FALSE(idle.empty());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (bridge_->SessionCount() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(bridge_->SessionCount(), 0u);
  EXPECT_EQ(Call(idle, "IsClientRunning")["http"], 404);
}

TEST_F(BridgeHttp, TheScriptCarriesTheWholeDispatchTable) {
  StartBridge();
  auto r = Client()->Get("/palvexctl.js");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  for (const palvexctl::Member& m : palvexctl::Members())
    EXPECT_NE(r->body.find("\"name\":\"" + std::string(m.name) + "\""), std::string::npos) << m.name;
  EXPECT_NE(r->body.find("\"name\":\"OnCapture\""), std::string::npos);
  r = Client()->Get("/demo.html");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("palvexctl.js"), std::string::npos);
}

}  // namespace
}  // namespace palvexbridge

namespace palvexbridge {
namespace {

cv::Mat DecodePng(const httplib::Result& r) {
  if (!r || r->status != 200 || r->get_header_value("Content-Type") != "image/png") return {};
  return cv::imdecode(std::vector<uint8_t>(r->body.begin(), r->body.end()), cv::IMREAD_COLOR);
}

TEST_F(BridgeHttp, DrawsTheControlsAreaAsAPng) {
  StartBridge();
  const std::string s = NewSession();
  ASSERT_FALSE(s.empty());
  const auto draw = [&](const Json& body) { return Post("/palvexctl/session/" + s + "/draw", body.dump()); };

  // Before a capture: the control's own picture, at the size asked for.
  const auto stored = palvexctl::FindResource(palvexctl::kPictureResource, palvexctl::kPictureResourceType);
  ASSERT_TRUE(stored);
  const cv::Mat picture = cv::imdecode(std::vector<uint8_t>(stored->begin(), stored->end()), cv::IMREAD_COLOR);
  cv::Mat area = DecodePng(draw({{"width", 240}, {"height", 180}}));
  ASSERT_EQ(area.size(), cv::Size(240, 180));
  EXPECT_EQ(cv::norm(area, picture, cv::NORM_INF), 0);
  EXPECT_EQ(DecodePng(draw({{"width", 31}, {"height", 500}, {"designMode", true}})).size(), cv::Size(31, 500));

  // After the client's image result and a registration: the captured image.
  plat::SharedMemory imageMapping = plat::SharedMemory::Open(serverlink::kControlImageName);
  auto* image = static_cast<serverlink::ControlImageBlock*>(imageMapping.Map(sizeof(serverlink::ControlImageBlock)));
  ASSERT_NE(image, nullptr);
  client_.onRequest = [&](const SeenRequest& r) {
    if (r.Action() != "E") return;
    std::vector<uint8_t> grey(256 * 300, 90);
    image->rowPadding = serverlink::ExpandGreyToRgbRows(image->pixels, sizeof(image->pixels), grey.data(), 256, 300);
    image->width = 256;
    image->height = 300;
    image->byteSize = 3 * 256 * 300;
    const auto window = static_cast<plat::Hwnd>(r.ReplyWindow());
    ScriptedClient::Reply(window, proto::WM_CLIENT_RESULT, "", "");
    ScriptedClient::Reply(window, proto::WM_CLIENT_REGISTER, "E", "0");
  };
  ASSERT_EQ(Call(s, "RegisterPrint", {"1"})["status"], "ok");
  ASSERT_TRUE(WaitForRequests(1));
  ASSERT_EQ(ReadEvents(s, 2).size(), 2u);
  area = DecodePng(draw({{"width", 128}, {"height", 150}}));
  ASSERT_EQ(area.size(), cv::Size(128, 150));
  EXPECT_EQ(cv::norm(area, cv::Mat(150, 128, CV_8UC3, cv::Scalar(90, 90, 90)), cv::NORM_INF), 0);
  area = DecodePng(draw({{"width", 240}, {"height", 180}, {"designMode", true}}));
  EXPECT_EQ(cv::norm(area, picture, cv::NORM_INF), 0) << "design mode shows the picture";

  // Sizes and flags that are not right are refused.
  const std::string refused[] = {"{}", R"({"width":0,"height":5})", R"({"width":"10","height":10})",
                                 R"({"width":10.5,"height":10})", R"({"width":4097,"height":10})",
                                 R"({"width":10,"height":-1})", R"({"width":10,"height":10,"designMode":"yes"})",
                                 "[", R"([10,10])", R"({"width":18446744073709551615,"height":1})"};
  for (const std::string& body : refused) {
    auto r = Post("/palvexctl/session/" + s + "/draw", body);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->status, 400) << body;
  }
  auto r = Post("/palvexctl/session/" + std::string(32, 'a') + "/draw", R"({"width":10,"height":10})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // Only the page with the token draws.
  r = Client()->Post(("/palvexctl/session/" + s + "/draw").c_str(), {{"Origin", testing::kPageOrigin}},
                     R"({"width":10,"height":10})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
}

TEST_F(BridgeHttp, ThePropertyPageAndCheckedPropertiesReachThePage) {
  StartBridge();
  const std::string s = NewSession();
  ASSERT_FALSE(s.empty());
  auto r = Post("/palvexctl/session/" + s + "/propertypage");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const Json page = Json::parse(r->body);
  EXPECT_EQ(page["caption"], "General");
  EXPECT_EQ(page["dialog"], 200);
  EXPECT_EQ(page["progId"], "PALVEXCTL.PalvexctlPropPage.1");
  EXPECT_FALSE(page["texts"].empty());

  ASSERT_EQ(Call(s, "RegistrationNo", {"77"})["status"], "ok");
  const Json tooLong = Call(s, "RegistrationNo", {std::string(200, '7')});
  EXPECT_EQ(tooLong["status"], "too-long");
  EXPECT_EQ(tooLong["properties"]["RegistrationNo"], "77") << "the page learns the value kept";
  EXPECT_EQ(Call(s, "action", {"V\nX"})["status"], "bad-arguments");
}

}  // namespace
}  // namespace palvexbridge
