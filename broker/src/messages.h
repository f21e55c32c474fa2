// Window messages of the scanner dialog and the reply messages to the caller's window.
#pragma once

#include <cstdint>

namespace devbroker {

inline constexpr uint32_t WM_COMMAND = 0x0111;
inline constexpr uint32_t WM_SERVER_RESULT = 0x405;    // server worker: wParam run generation
inline constexpr uint32_t WM_SCANNER_IMAGE = 0x134D;   // capture worker: wParam run generation
inline constexpr uint32_t WM_SCANNER_EVENT = 0x134E;   // wParam value | generation << 32, lParam kind
inline constexpr uint32_t WM_DRAW_FRAME = 0x134F;      // DrawWindowFrame: wParam colour; answers 1 when drawn
inline constexpr uint32_t WM_CLIENT_IDENTIFY = 0x83FD;
inline constexpr uint32_t WM_CLIENT_VERIFY = 0x83FE;
inline constexpr uint32_t WM_CLIENT_STOPSCAN = 0x8402;
inline constexpr uint32_t WM_CLIENT_SCAN = 0x8403;

// Dialog controls.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int kSwipeBar = 201;
inline constexpr int kFrame = 203;
inline constexpr int kPrompt = 204;
inline constexpr int kQualityBar = 205;
inline constexpr int kGreatLabel = 206;
inline constexpr int kGoodLabel = 207;
inline constexpr int kPoorLabel = 208;
inline constexpr int kInstructions = 209;
inline constexpr int kProgressBar = 210;

// The message name under which results for requestor window 0 are broadcast.
inline constexpr char kReplyBroadcastName[] = "Harbeck Plugin Client";

}  // namespace devbroker
