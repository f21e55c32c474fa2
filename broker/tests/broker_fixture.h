// A broker object over the simulated swipe sensor, with a recording view, a
// requestor window on the test's thread and (when asked) the idserver program.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "broker_object.h"
#include "messages.h"
#include "plat/atoms.h"
#include "plat/process.h"
#include "plat/prompt.h"
#include "plat/window.h"
#include "server_link.h"
#include "serverlink/exchange.h"
#include "sim_finger.h"
#include "zynsim.h"

namespace devbroker::test {

// Records what the dialog does to its view so tests can check titles, prompts, progress,
// placements, pictures, beeps and overlays, and exposes hooks that let a test act from inside the
// dialog.
class RecordingView : public ScannerView {
 public:
  void Opened(plat::Hwnd dialog) override {
    // Kept so a test can post messages to the dialog that is open; the hook runs after it is
    // stored.
    window = dialog;
    if (onOpened) onOpened(dialog);
  }
  void SetTitle(std::string_view t) override { titles.emplace_back(t); }
  void SetPrompt(std::string_view text) override {
    prompts.emplace_back(text);
    // The hook receives the stored copy of the prompt, so a test can react when a particular text
    // appears.
    if (onPrompt) onPrompt(prompts.back());
  }
  void SetBar(int id, int value) override {
    // Only the progress bar's values are kept; calls for any other bar id are ignored.
    if (id == kProgressBar) progress.push_back(value);
  }
  // hidden is stored as 1 or 0 so each placement fits a three-int array.
  void Place(int x, int y, bool hidden) override { places.push_back({x, y, hidden ? 1 : 0}); }
  void ShowPicture(const cv::Mat& fitted) override {
    // Only the fitted picture's size is kept, not its pixels.
    pictures.push_back(fitted.size());
    // The next capture sees the next finger of the script.
    if (!fingers.empty()) {
      zynSimSetFinger(fingers.front().data());
      fingers.pop_front();
    }
  }
  void Beep() override { ++beeps; }
  bool ShowOverlay(const cv::Mat& bgra) override {
    overlays.push_back(bgra.clone());
    // A test sets drawsOverlays to choose what the dialog is told about whether the overlay was
    // drawn.
    return drawsOverlays;
  }

  plat::Hwnd window = 0;
  std::vector<std::string> titles, prompts;
  std::vector<int> progress;
  std::vector<std::array<int, 3>> places;
  std::vector<cv::Size> pictures;
  int beeps = 0;
  std::vector<cv::Mat> overlays;
  bool drawsOverlays = true;
  // Fingers to present in script order; each ShowPicture hands the front one to the simulator and
  // drops it.
  std::deque<std::vector<uint8_t>> fingers;
  std::function<void(plat::Hwnd)> onOpened;
  std::function<void(const std::string&)> onPrompt;
};

// One message the requestor window received, with the names of the two atoms it carried (empty for
// atom 0).
struct Reply {
  uint32_t message;
  std::string first, second;
};

class BrokerTest : public ::testing::Test {
 protected:
  // The view factory is installed before the broker is made, so each dialog the broker opens gets
  // a new RecordingView and view_ points at the latest one.
  void SetUp() override {
    QuickSwipes();
    plat::Prompt::ClearRecords();
    plat::Prompt::ResetPolicy();
    SetViewFactory([this] {
      view_ = new RecordingView;
      return view_;
    });
    requestor_ = plat::CreateWindow({"BrokerTestRequestor", "requestor", false, 0},
                                    [this](plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) {
                                      // Only the three client reply messages are recorded, their
                                      // atoms read and deleted; every other message goes to the
                                      // default procedure.
                                      if (m == WM_CLIENT_IDENTIFY || m == WM_CLIENT_VERIFY || m == WM_CLIENT_SCAN) {
                                        replies_.push_back({m, TakeAtom(w), TakeAtom(l)});
                                        if (onReply) onReply(replies_.back());
                                        return plat::LResult{0};
                                      }
                                      return plat::DefWindowProc(h, m, w, l);
                                    });
    ASSERT_NE(requestor_, 0u);
    broker_ = new CDevBrokerObj();
    // Saved so TearDown can restore whatever StartServer changed.
    savedParams_ = BrokerParameters();
  }
  // The server is stopped before the saved link parameters are put back.
  void TearDown() override {
    broker_->Release();
    SetViewFactory({});
    plat::DestroyWindow(requestor_);
    StopServer();
    SetBrokerParameters(savedParams_);
  }

  // Atom 0 yields an empty string; any other atom is read and then deleted, so each received atom
  // is freed once.
  static std::string TakeAtom(plat::WParam w) {
    const auto atom = static_cast<plat::Atom>(w);
    if (!atom) return {};
    std::string name = plat::atoms::Name(atom);
    plat::atoms::Delete(atom);
    return name;
  }

  // Registers under location 7 without a file argument; every registration in these tests is
  // expected to return handle 0.
  plat::HRESULT Register(const std::string& handler, int32_t port, const std::string& ip = "127.0.0.1") {
    plat::BSTR bIp = plat::SysAllocString8(ip), bHandler = plat::SysAllocString8(handler);
    int32_t handle = -1;
    const plat::HRESULT hr = broker_->RegisterCOM(bIp, port, bHandler, 7, &handle, nullptr);
    plat::SysFreeString(bIp);
    plat::SysFreeString(bHandler);
    EXPECT_EQ(handle, 0);
    return hr;
  }

  // Starts the idserver program on a fresh store; its LOCAL names get a private suffix.
  void StartServer(std::vector<std::string> extra = {}) {
    // The suffix is "-", the test's name, "-" and the process id, keeping the store directory and
    // the LOCAL names apart between tests and concurrent runs.
    suffix_ = std::string("-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
              std::to_string(getpid());
    dir_ = std::filesystem::temp_directory_path() / ("broker-idserver" + suffix_);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Port 0 lets the server choose a free port, which it writes to the port file.
    std::vector<std::string> args = {"--port", "0", "--port-file", (dir_ / "port").string(), "--database",
                                     (dir_ / "p.db").string(), "--log", (dir_ / "log").string(), "--name-suffix",
                                     suffix_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    server_ = plat::Process::Start({IDSERVER_PROGRAM, args, {}}, &error);
    ASSERT_TRUE(server_.Valid()) << error;
    // Polls up to 1000 times at 10 ms, about 10 seconds; if the file never appears, port_ stays 0
    // and the next assertion fails.
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir_ / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream(dir_ / "port") >> port_;
    ASSERT_NE(port_, 0);
    serverlink::LinkParameters p = BrokerParameters();
    p.framePauseMs = 0;
    // The broker's LOCAL object names get the same suffix the server received through
    // --name-suffix, so both sides open the same objects.
    for (std::string* name : {&p.mappingName, &p.execName, &p.doneName, &p.freeName}) *name += suffix_;
    SetBrokerParameters(p);
  }
  void StopServer() {
    // SIGTERM asks the server to end; it must exit within 20 seconds before its store is removed.
    if (!server_.Valid()) return;
    ::kill(server_.Id(), SIGTERM);
    EXPECT_EQ(server_.Wait(20000), plat::Process::WaitResult::Exited);
    server_ = plat::Process();
    std::filesystem::remove_all(dir_);
  }

  // Enrols `block` under `id` at the server.
  std::string EnrolAtServer(const std::string& id, const std::vector<uint8_t>& block, int32_t count) {
    // Enrols straight over TCP, not through the broker: one request sends the same block for both
    // fingers with the given count, and the server's reply text is returned.
    return serverlink::TcpExchange("127.0.0.1", port_, BrokerParameters(),
                                   {serverlink::ExchangeKind::Templates, "E||||" + id + "||||1L.jpg<>1||||1R.jpg<>1",
                                    block, block, count, ""})
        .reply;
  }

  // Enrols the finger through the broker (one swipe); the template block and its count.
  std::pair<std::vector<uint8_t>, int32_t> EnrolOnce(const std::vector<uint8_t>& finger) {
    zynSimSetFinger(finger.data());
    std::vector<uint8_t> block(500);
    int32_t size = 0, value = 0;
    // A 500-byte buffer; the broker reports 500 in size, and the count comes back in value.
    EXPECT_EQ(broker_->GetSimpleFingerDataByte(block.data(), &size, &value), plat::S_OK);
    EXPECT_EQ(size, 500);
    return {block, value};
  }

  // Texts of all message boxes recorded since SetUp cleared the records.
  std::vector<std::string> Boxes() const {
    std::vector<std::string> texts;
    for (const auto& r : plat::Prompt::Records()) texts.push_back(r.text);
    return texts;
  }

  CDevBrokerObj* broker_ = nullptr;
  RecordingView* view_ = nullptr;
  plat::Hwnd requestor_ = 0;
  std::vector<Reply> replies_;
  std::function<void(const Reply&)> onReply;
  plat::Process server_;
  std::filesystem::path dir_;
  std::string suffix_;
  uint16_t port_ = 0;
  serverlink::LinkParameters savedParams_;
};

}  // namespace devbroker::test
