// The broker's exchanges with the identification server: one worker thread
// per exchange, over TCP or the LOCAL block, reporting failures with boxes and
// ending with WM_SERVER_RESULT posted to the dialog.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "plat/window.h"
#include "serverlink/link_parameters.h"

namespace devbroker {

inline constexpr size_t kTemplateBlockSize = 500;
using TemplateBlock = std::array<uint8_t, kTemplateBlockSize>;

// The broker's longest verification ID: "V||||" + ID + "||||" + ID + "L.jpg<>2<>3<>500||||"
// + ID + "R.jpg<>2<>3<>500" fills the 299 characters of the request text at 84.
inline constexpr size_t kMaxVerificationId = 84;
// True for an ID the verification request can carry: at most 84 characters, no "|", no NUL.
bool IsUsableVerificationId(const std::string& id);

// One exchange, shared by the dialog and its worker: the dialog fills it before
// the worker starts and reads the reply after WM_SERVER_RESULT.
struct BrokerExchange {
  std::string_view action;  // "I", "IQ" or "V" (literals)
  TemplateBlock block{};
  int32_t blockSize = 500;
  int32_t count = 0;
  std::string prefix;
  std::string requestText;  // verification
  std::string reply;
  std::atomic<bool> busy{false};
  std::atomic<bool> error{false};  // a failure the worker already reported with a box
};

// The link parameters the broker uses (the broker's form of the protocol, with
// a 90-second TCP receive wait); tests may replace them.
serverlink::LinkParameters BrokerParameters();
void SetBrokerParameters(const serverlink::LinkParameters& params);
// Creates the LOCAL route's objects and the request-queue mutex and event, once
// per process; the library does so when it is loaded.
void OpenLocalObjects();

// The exchange of one worker: runs the request, fills `x.reply` (or sets
// `x.error`), posts WM_SERVER_RESULT (wParam `generation`) to `dialog`.
void ServerRequestThread(BrokerExchange& x, plat::Hwnd dialog, uint32_t generation);

}  // namespace devbroker
