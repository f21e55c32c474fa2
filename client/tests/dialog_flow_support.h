// The fixture of the whole-flow dialog tests: a recording scan view that gives
// up like a person, the identification server stand-in in its own process, the
// client's parts around it, and the simulated scanners of every family set to
// a known state (the swipe sensor connected with one finger, no scanner of the
// scanner manager or the SecuGen library) before each test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_parts_fixture.h"
#include "plat/prompt.h"
#include "serverlink/local_route.h"
#include "scanhubsim.h"
#include "sgsim.h"
#include "store.h"
#include "zynsim.h"

namespace palvex {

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

// A server on the LOCAL route that answers each request with the next text of
// its script ("-1" once the script is through) and keeps the request texts.
class ScriptedLocalServer {
 public:
  // `onRequest` runs on the server's thread as each request arrives.
  explicit ScriptedLocalServer(std::vector<std::string> answers, std::function<void()> onRequest = nullptr)
      : answers_(std::move(answers)), endpoint_(testing::ShortWaits()) {
    thread_ = std::thread([this, onRequest = std::move(onRequest)] {
      while (!stop_) {
        if (plat::Wait(endpoint_.ExecEvent(), 20) != plat::WaitStatus::Signaled) continue;
        if (onRequest) onRequest();
        const serverlink::LocalRequest request = endpoint_.Read();
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request.text);
        endpoint_.Answer(next_ < answers_.size() ? answers_[next_++] : "-1");
      }
    });
  }
  ~ScriptedLocalServer() {
    stop_ = true;
    thread_.join();
  }
  bool Valid() const { return endpoint_.Valid(); }
  // The requests' first fields ("VI", "V", ...).
  std::vector<std::string> Operations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& r : requests_) out.push_back(r.substr(0, r.find("||||")));
    return out;
  }
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  std::vector<std::string> answers_;
  serverlink::LocalServerEndpoint endpoint_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  size_t next_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

using testing::FingerA;
using testing::FingerB;

class DialogFlows : public ::testing::Test, protected testing::ClientParts {
 protected:
  void SetUp() override {
    testing::ResetSwipeSensor(FingerA());
    hbSimReset();
    ASSERT_EQ(hbSimSetScanners(nullptr, 0), HB_OK);
    sgSimReset();
    SgSimScript secugen;
    sgSimDefaultScript(&secugen);
    secugen.devices = 0;
    sgSimSetScript(&secugen);
    PointClientAtServer();
    plat::Prompt::ClearRecords();
  }

  void Script(const std::function<void(ZynSimScript&)>& change) {
    ZynSimScript script;
    zynSimDefaultScript(&script);
    change(script);
    zynSimSetScript(&script);
  }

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
};

}  // namespace palvex
