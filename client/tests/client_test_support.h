// Helpers of the capture client's tests: a requester window that records the
// replies it gets (and deletes their atoms, as a receiver must), message
// pumping with generous deadlines, an atom count, a folder of its own and the
// identification server stand-in as a real process.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_messages.h"
#include "dialog_hooks.h"
#include "idserver_process.h"
#include "message_pump.h"
#include "plat/atoms.h"
#include "plat/process.h"
#include "plat/sync.h"
#include "plat/window.h"
#include "serverlink/link_parameters.h"
#include "test_files.h"

namespace palvex::testing {

// Server link waits for tests: no pause before a frame, 20 s for every answer.
inline serverlink::LinkParameters ShortWaits() {
  serverlink::LinkParameters p = serverlink::LinkParameters::Client();
  p.framePauseMs = 0;
  p.receiveWaitMs = p.freeWaitMs = p.scanFreeWaitMs = p.doneWaitMs = 20000;
  return p;
}

// Another thread holds the LOCAL block's free mutex for the holder's lifetime.
class BlockHolder {
 public:
  BlockHolder() {
    thread_ = std::thread([this] {
      plat::Mutex free = plat::Mutex::Create("Global\\HarbeckServerFree");
      free.Lock();
      held_ = true;
      while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      free.Release();
    });
    while (!held_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~BlockHolder() {
    release_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> held_{false}, release_{false};
  std::thread thread_;
};

struct ReceivedReply {
  uint32_t message = 0;
  std::string code, text;
};

// A top-level window that keeps every reply message (0x83FB..0x840A, or the
// reply broadcast message) with the texts of its atoms, which it deletes.
class Requester {
 public:
  explicit Requester(uint32_t broadcastMessage = 0) : broadcast_(broadcastMessage) {
    plat::WindowOptions options;
    options.className = "TestRequester";
    hwnd_ = plat::CreateWindow(options, [this](plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) {
      if ((m >= WM_CLIENT_RESULT && m <= WM_CLIENT_ERROR) || (broadcast_ && m == broadcast_)) {
        ReceivedReply r{m, fp_testing::TakeAtom(w), fp_testing::TakeAtom(static_cast<uint64_t>(l))};
        replies.push_back(r);
        return plat::LResult{0};
      }
      return plat::DefWindowProc(h, m, w, l);
    });
  }
  ~Requester() {
    if (hwnd_) plat::DestroyWindow(hwnd_);
  }
  plat::Hwnd Window() const { return hwnd_; }
  int32_t Number() const { return static_cast<int32_t>(hwnd_); }
  std::vector<ReceivedReply> replies;

 private:
  uint32_t broadcast_;
  plat::Hwnd hwnd_ = 0;
};

using fp_testing::PumpPending;
using fp_testing::PumpUntil;

// The string atoms in the session's table.
inline int CountAtoms() {
  int n = 0;
  for (uint32_t a = 0xC000; a < 0xC000 + 4096; ++a)
    if (!plat::atoms::Name(static_cast<plat::Atom>(a)).empty()) ++n;
  return n;
}

// A folder of its own for each test, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    path_ = fp_testing::TestRootFolder("palvexclient-" + name);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using fp_testing::IdServer;

// Records which dialogs the client would run.
struct DialogCall {
  std::string kind;  // "verify", "enroll", "scan"
  std::string id;
  char action = 0;
  bool single = false, shortCapture = false, unattended = false;
  int32_t replyWindow = 0;
};

class RecordingDialogs : public DialogFactory {
 public:
  void RunVerify(const std::string& id, bool single, const ReplyRoute& route) override {
    calls.push_back({"verify", id, 'V', single, false, false, route.window});
  }
  void RunEnroll(char action, const std::string& id, const EnrollOptions& o, const ReplyRoute& route) override {
    calls.push_back({"enroll", id, action, o.single, o.shortCapture, o.unattended, route.window});
  }
  void RunScan(const ScanRequest& r, const ReplyRoute& route) override {
    calls.push_back({"scan", r.id, static_cast<char>(r.code), false, false, false, route.window});
    if (duringScan) duringScan();
  }
  ScannerAnswer Scanners() override { return {scanners, false}; }
  bool StopActiveIdentification() override { return stopsActive; }
  bool stopsActive = false;
  std::vector<DialogCall> calls;
  std::vector<std::string> scanners;
  std::function<void()> duringScan;
};

// A frame that keeps the requests it gets, with their reply windows.
class RecordingFrame : public FrameRequests {
 public:
  struct Call {
    int code;
    plat::LParam argument;
    int32_t replyWindow;
    bool sent;
  };
  explicit RecordingFrame(plat::Hwnd window = 0) : window_(window) {}
  plat::Hwnd Window() const override { return window_; }
  void PostFrameRequest(int code, plat::LParam argument, const ReplyRoute& route) override {
    calls.push_back({code, argument, route.window, false});
  }
  void SendFrameRequest(int code, plat::LParam argument) override { calls.push_back({code, argument, 0, true}); }
  std::vector<Call> calls;

 private:
  plat::Hwnd window_;
};

// A window that keeps the messages posted to it.
class MessageSink {
 public:
  MessageSink() {
    plat::WindowOptions o;
    o.className = "TestSink";
    hwnd_ = plat::CreateWindow(o, [this](plat::Hwnd, uint32_t m, plat::WParam w, plat::LParam l) {
      if (m != plat::WM_CREATE && m != plat::WM_DESTROY) got.push_back({m, w, l});
      return plat::LResult{0};
    });
  }
  ~MessageSink() { plat::DestroyWindow(hwnd_); }
  plat::Hwnd Window() const { return hwnd_; }
  struct Got {
    uint32_t message;
    plat::WParam w;
    plat::LParam l;
  };
  std::vector<Got> got;

 private:
  plat::Hwnd hwnd_ = 0;
};

}  // namespace palvex::testing
