// The fixture of the whole-flow dialog tests: a recording scan view that gives
// up like a person, the identification server stand-in in its own process, the
// client's parts around it, and the simulated scanners of every family set to
// a known state (the swipe sensor connected with one finger, no scanner of the
// scanner manager or the SecuGen library) before each test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture_test_support.h"
#include "client_dialogs.h"
#include "client_test_support.h"
#include "plat/prompt.h"
#include "scanhubsim.h"
#include "sgsim.h"
#include "store.h"
#include "zynsim.h"

namespace palvex {

using testing::IdServer;
using testing::Requester;
using testing::ShortWaits;
using testing::TempFolder;

// A recording view that calls `onEvent` with each status text and animation
// change. Like a person who gives up, it closes its dialog after eight refused
// captures, so that a sensor that never delivers a usable print fails a test
// instead of holding it.
class HookedScanView : public RecordingScanView {
 public:
  std::function<void(const std::string&)> onEvent;
  void Opened(plat::Hwnd dialog) override { dialog_ = dialog; }
  void SetStatus(const std::string& text) override {
    RecordingScanView::SetStatus(text);
    if (text == kPoorSingleText || text == kPoorEnrolText || text == kInconsistentText) {
      if (++refused_ == kGiveUpAfter && !onEvent) plat::PostMessage(dialog_, plat::WM_CLOSE, 0, 0);
    }
    if (onEvent) onEvent("status " + text);
  }

 private:
  static constexpr int kGiveUpAfter = 8;
  plat::Hwnd dialog_ = 0;
  int refused_ = 0;
  void ShowAnimation(bool shown) override {
    RecordingScanView::ShowAnimation(shown);
    if (onEvent && shown) onEvent("capturing");
  }
};

inline const std::vector<uint8_t>& FingerA() {
  static const std::vector<uint8_t> f = testing::SensorFinger(testing::LoadPrint(101, 1));
  return f;
}
inline const std::vector<uint8_t>& FingerB() {
  static const std::vector<uint8_t> f = testing::SensorFinger(testing::LoadPrint(106, 1));
  return f;
}

class DialogFlows : public ::testing::Test {
 protected:
  DialogFlows()
      : server_(dir_.Path()),
        ini_((dir_ / "client.ini").string()),
        replies_(ini_),
        link_(ini_, replies_, state_.messagesOff, ShortWaits()),
        data_(std::make_unique<serverlink::ControlDataBlock>()),
        image_(std::make_unique<serverlink::ControlImageBlock>()) {
    state_.replyBroadcastMessage = plat::RegisterWindowMessage("Harbeck Plugin Client");
  }

  void SetUp() override {
    zynSimReset();
    ZynSimScript script;
    zynSimDefaultScript(&script);
    zynSimSetScript(&script);
    zynSimSetFinger(FingerA().data());
    hbSimReset();
    ASSERT_EQ(hbSimSetScanners(nullptr, 0), HB_OK);
    sgSimReset();
    SgSimScript secugen;
    sgSimDefaultScript(&secugen);
    secugen.devices = 0;
    sgSimSetScript(&secugen);
    ASSERT_TRUE(ini_.Write("SERVER", "Request_Handler", "Harbeck"));
    ASSERT_TRUE(ini_.Write("127.0.0.1", "IP", "Server"));
    plat::Prompt::ClearRecords();
  }

  void StartServer() {
    ASSERT_TRUE(server_.Start());
    ASSERT_TRUE(ini_.Write(std::to_string(server_.Port()), "PORT", "Server"));
  }

  void Script(const std::function<void(ZynSimScript&)>& change) {
    ZynSimScript script;
    zynSimDefaultScript(&script);
    change(script);
    zynSimSetScript(&script);
  }

  ScanServices Services() { return {state_, ini_, replies_, link_, processor_, data_.get(), image_.get(), nullptr}; }

  ReplyRoute Route() const { return {requester_.Number(), state_.replyBroadcastMessage}; }

  // Three captures of the finger on the family's scanner, generalised; the
  // family's images are `width` x 300.
  std::vector<uint8_t> EnrolFinger(ScannerFamily family = FAMILY_SENCTL, int width = 256) {
    HookedScanView view;
    CScanDlg dialog(Services(), view, Route());
    dialog.SetMode(SCAN_ENROL);
    int w = 0, h = 0, dpi = 0;
    std::vector<uint8_t> result;
    EXPECT_EQ(dialog.RunTemplateCapture(&w, &h, &dpi, result), 1) << ::testing::PrintToString(view.events);
    EXPECT_EQ(dialog.Family(), family);
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, 300);
    EXPECT_EQ(dpi, 500);
    if (family == FAMILY_SENCTL) {
      EXPECT_EQ(dialog.Sensor().Starts(), 3);
    }
    return result;
  }

  void StorePerson(const std::string& id, const std::vector<uint8_t>& t) {
    idserver::Store store(server_.Database().string());
    idserver::Template tt{idserver::TemplateKind::Engine, t, 0};
    ASSERT_TRUE(store.Insert({id, 2, 2, tt, tt}));
  }

  // Closes the dialog from its own thread once `done` holds.
  plat::Hwnd CloseWhen(const CScanDlg& dialog, std::function<bool()> done) {
    plat::WindowOptions o;
    o.className = "TestCloser";
    const plat::Hwnd closer =
        plat::CreateWindow(o, [&dialog, done](plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) {
          if (m != plat::WM_TIMER) return plat::DefWindowProc(h, m, w, l);
          if (done()) {
            plat::KillTimer(h, 1);
            plat::PostMessage(dialog.Window(), plat::WM_CLOSE, 0, 0);
          }
          return plat::LResult{0};
        });
    plat::SetTimer(closer, 1, 20);
    return closer;
  }

  // The replies of one kind the requester got, as "code|text".
  std::vector<std::string> Got(uint32_t message) const {
    std::vector<std::string> out;
    for (const auto& r : requester_.replies)
      if (r.message == message) out.push_back(r.code + "|" + r.text);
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

}  // namespace palvex
