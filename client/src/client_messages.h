// Message numbers, names and error codes of the capture client's requests and
// replies, shared by the dispatcher, the frame, the dialogs and the server threads.
#pragma once

#include <cstdint>
#include <string_view>

#include "plat/window.h"
#include "serverlink/control_protocol.h"

namespace palvex {

using namespace serverlink::control;

// Asks the running instance to end (sent by "palvexclient --quit").
inline constexpr char kQuitMessageName[] = "Harbeck PlugIN Quit";
// A second start's action fits 52 bytes with the marker.
inline constexpr size_t kMaxForwardedAction = 40;

// Internal messages.
inline constexpr uint32_t WM_SERVER_RESULT = plat::WM_USER + 5;
inline constexpr uint32_t WM_CLIENT_STOPSCAN = 0x8402;
inline constexpr uint32_t WM_CLIENT_CANCEL = 0x8406;
inline constexpr uint32_t WM_FRAME_REQUEST = plat::WM_APP + 10;
// Sent to an open capture window: move it to the display position in wParam (0-5).
inline constexpr uint32_t WM_CLIENT_PLACESCAN = plat::WM_APP + 11;

// The dialogs' progress bars: the timer that moves them and its period.
inline constexpr uintptr_t kProgressTimer = 1;
inline constexpr uint32_t kProgressStepMs = 100;

// The finger of a reply's digit '0'..'4', or -1.
inline int FingerOf(char c) { return c >= '0' && c <= '4' ? c - '0' : -1; }

// The text sent with each code ("" for an unknown code).
std::string_view ErrorText(int code);

}  // namespace palvex

namespace palvex {

// Window messages of the tray icon's callback and the frame's commands.
inline constexpr uint32_t WM_COMMAND = 0x0111;
inline constexpr uint32_t WM_LBUTTONDBLCLK = 0x0203;
inline constexpr uint32_t WM_RBUTTONUP = 0x0205;

// Frame commands (menu 900 and its hidden entries).
inline constexpr uint32_t ID_ENROLL_COMMAND = 32771;
inline constexpr uint32_t ID_START_SCANNING = 32773;
inline constexpr uint32_t ID_STOP_SCANNING = 32774;
inline constexpr uint32_t ID_REGISTER_FINGERPRINT = 32775;
inline constexpr uint32_t ID_APP_ABOUT = 57664;
inline constexpr uint32_t ID_APP_EXIT = 57665;
inline constexpr uint32_t ID_VIEW_TOOLBAR = 59392;  // runs the verify dialog

}  // namespace palvex
