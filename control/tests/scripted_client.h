// Test helpers of the browser control: a scripted capture client in the test
// process (it holds the instance mapping, owns a request window of the
// client's class, records each request and deletes its atoms as the client
// does, and answers with chosen replies), and message pumping with generous
// deadlines.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "message_pump.h"
#include "plat/atoms.h"
#include "plat/shared_memory.h"
#include "plat/window.h"
#include "serverlink/control_protocol.h"

namespace palvexctl::testing {

namespace proto = serverlink::control;

using fp_testing::PumpPending;
using fp_testing::PumpUntil;

struct SeenRequest {
  std::string command;  // the whole command text, marker and window number included
  std::string id;
  bool hasId = false;
  std::string Action() const {
    const size_t at = command.find(proto::kReplyMarker);
    return at == std::string::npos ? command : command.substr(0, at);
  }
  long ReplyWindow() const {
    const size_t at = command.find(proto::kReplyMarker);
    return at == std::string::npos ? 0 : std::stol(command.substr(at + proto::kReplyMarker.size()));
  }
};

class ScriptedClient {
 public:
  ScriptedClient() {
    instance_ = plat::SharedMemory::Create(proto::kInstanceMappingName, proto::kInstanceMappingSize);
    requestMessage_ = plat::RegisterWindowMessage(proto::kRequestMessageName);
    plat::WindowOptions options;
    options.className = proto::kRequestWindowClass;
    hwnd_ = plat::CreateWindow(options, [this](plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) {
      if (m == requestMessage_) {
        SeenRequest r{fp_testing::TakeAtom(w), fp_testing::TakeAtom(static_cast<uint64_t>(l)), l != 0};
        requests.push_back(r);
        if (onRequest) onRequest(r);
        return plat::LResult{0};
      }
      return plat::DefWindowProc(h, m, w, l);
    });
  }
  ~ScriptedClient() {
    if (hwnd_) plat::DestroyWindow(hwnd_);
  }

  // Answers `window` as the client does: the code and text as atoms, sent without waiting.
  static bool Reply(plat::Hwnd window, uint32_t message, const std::string& code, const std::string& text) {
    const plat::Atom c = code.empty() ? 0 : plat::atoms::Add(code);
    const plat::Atom t = text.empty() ? 0 : plat::atoms::Add(text);
    return plat::SendNotifyMessage(window, message, c, t);
  }

  std::vector<SeenRequest> requests;
  std::function<void(const SeenRequest&)> onRequest;

 private:
  plat::SharedMemory instance_;
  uint32_t requestMessage_ = 0;
  plat::Hwnd hwnd_ = 0;
};

}  // namespace palvexctl::testing
