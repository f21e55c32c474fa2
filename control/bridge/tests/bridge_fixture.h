// Test helpers of the bridge: a bridge in the test process with a page origin
// of the test's choice, an HTTP client that speaks for a page, and the event
// stream read until enough events came (generous deadlines, never timing).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge.h"
#include "event_stream.h"
#include "json_values.h"
#include "test_folder.h"

namespace palvexbridge::testing {

inline constexpr char kPageOrigin[] = "http://page.test:8080";

class BridgeFixture : public ::testing::Test {
 protected:
  void StartBridge(BridgeOptions options = {}, bool withImageFolder = true) {
    options.origins.push_back(kPageOrigin);
    if (withImageFolder) {
      folder_ = plat::testing::UniqueFolder(".images");
      options.imageFolder = folder_;
    }
    options.keepAliveMs = 200;
    options.log = [this](const std::string& line) {
      std::lock_guard lock(logMutex_);
      log_.push_back(line);
    };
    bridge_ = std::make_unique<Bridge>(options);
    std::string error;
    ASSERT_TRUE(bridge_->Start(&error)) << error;
  }
  void TearDown() override {
    if (bridge_) bridge_->Stop();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  std::unique_ptr<httplib::Client> Client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", bridge_->Port());
    c->set_read_timeout(60, 0);
    return c;
  }
  httplib::Headers PageHeaders(const std::string& origin = kPageOrigin) const {
    return {{"Origin", origin}, {kTokenHeader, bridge_->Token()}};
  }
  httplib::Result Post(const std::string& path, const std::string& body = "{}") const {
    return Client()->Post(path.c_str(), PageHeaders(), body, "application/json");
  }
  std::string NewSession() const {
    auto r = Post("/palvexctl/session");
    if (!r || r->status != 200) return {};
    return Json::parse(r->body)["session"].get<std::string>();
  }
  // One call; the answer's JSON (with "http" holding the HTTP status).
  Json Call(const std::string& session, const Json& member, const Json& args = Json::array()) const {
    auto r = Post("/palvexctl/session/" + session + "/call", Json{{"member", member}, {"args", args}}.dump());
    if (!r) return {{"http", 0}};
    Json j = Json::parse(r->body, nullptr, false);
    if (!j.is_object()) j = Json::object();
    j["http"] = r->status;
    return j;
  }
  // Reads the session's event stream from `after` until `count` events came
  // (or 60 seconds passed).
  std::vector<StreamEvent> ReadEvents(const std::string& session, size_t count, uint64_t after = 0) const {
    std::vector<StreamEvent> events;
    EventStreamReader reader([&](const StreamEvent& e) { events.push_back(e); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    httplib::Request req;
    req.method = "POST";
    req.path = "/palvexctl/session/" + session + "/events?after=" + std::to_string(after);
    req.headers = PageHeaders();
    req.headers.emplace("Content-Type", "application/json");
    req.body = "{}";
    req.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
      reader.Feed(data, size);
      return events.size() < count && std::chrono::steady_clock::now() < deadline;
    };
    Client()->send(req);
    return events;
  }
  std::vector<std::string> Log() const {
    std::lock_guard lock(logMutex_);
    return log_;
  }

  std::unique_ptr<Bridge> bridge_;
  std::filesystem::path folder_;
  mutable std::mutex logMutex_;
  std::vector<std::string> log_;
};

}  // namespace palvexbridge::testing
