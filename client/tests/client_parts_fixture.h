// The client's parts a dialog runs with in tests: the identification server
// stand-in in its own process, the client's settings file pointing at it, the
// reply channel, server link, capture processor and control blocks, and the
// requester window that receives the replies. The whole-flow dialog tests and
// the desktop window tests both build on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "capture_test_support.h"
#include "client_dialogs.h"
#include "client_test_support.h"
#include "zynsim.h"

namespace palvex::testing {

inline const std::vector<uint8_t>& FingerA() {
  static const std::vector<uint8_t> f = SensorFinger(LoadPrint(101, 1));
  return f;
}
inline const std::vector<uint8_t>& FingerB() {
  static const std::vector<uint8_t> f = SensorFinger(LoadPrint(106, 1));
  return f;
}

// The simulated swipe sensor connected with its default script and `finger` on
// it; the finger comes and rests a short while, so that captures are quick.
inline void ResetSwipeSensor(const std::vector<uint8_t>& finger) {
  zynSimReset();
  ZynSimScript script;
  zynSimDefaultScript(&script);
  script.arriveMs = 50;
  script.restMs = 100;
  zynSimSetScript(&script);
  zynSimSetFinger(finger.data());
}

class ClientParts {
 protected:
  ClientParts()
      : server_(dir_.Path()),
        ini_((dir_ / "client.ini").string()),
        replies_(ini_),
        link_(ini_, replies_, state_.messagesOff, ShortWaits()),
        data_(std::make_unique<serverlink::ControlDataBlock>()),
        image_(std::make_unique<serverlink::ControlImageBlock>()) {
    state_.replyBroadcastMessage = plat::RegisterWindowMessage("Harbeck Plugin Client");
  }
  // The server goes first: an exchange still waiting for its answer ends as the
  // connection closes, so the link's threads are joined without waiting out
  // their receive time.
  ~ClientParts() { server_.Stop(); }

  // The client asks the server on this machine through the Harbeck request handler.
  void PointClientAtServer() {
    ASSERT_TRUE(ini_.Write("SERVER", "Request_Handler", "Harbeck"));
    ASSERT_TRUE(ini_.Write("127.0.0.1", "IP", "Server"));
  }

  void StartServer(std::vector<std::string> extra = {}) {
    ASSERT_TRUE(server_.Start(std::move(extra)));
    ASSERT_TRUE(ini_.Write(std::to_string(server_.Port()), "PORT", "Server"));
  }

  ScanServices Services() { return {state_, ini_, replies_, link_, processor_, data_.get(), image_.get(), nullptr, {}}; }

  ReplyRoute Route() const { return {requester_.Number(), state_.replyBroadcastMessage}; }

  // The replies of one kind the requester got, as "code|text".
  std::vector<std::string> Got(uint32_t message) const {
    std::vector<std::string> out;
    for (const auto& r : requester_.replies)
      if (r.message == message) out.push_back(r.code + "|" + r.text);
    return out;
  }

  // The texts of the replies of one kind the requester got.
  std::vector<std::string> GotTexts(uint32_t message) const {
    std::vector<std::string> out;
    for (const auto& r : requester_.replies)
      if (r.message == message) out.push_back(r.text);
    return out;
  }

  TempFolder dir_;
  IdServer server_;
  ClientRequestState state_;
  CIniFile ini_;
  ReplyChannel replies_;
  ServerLink link_;
  CaptureProcessor processor_;
  std::unique_ptr<serverlink::ControlDataBlock> data_;
  std::unique_ptr<serverlink::ControlImageBlock> image_;
  Requester requester_;
};

}  // namespace palvex::testing
