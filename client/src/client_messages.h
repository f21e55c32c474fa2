// Message numbers, names and error codes of the capture client's requests and
// replies, shared by the dispatcher, the frame, the dialogs and the server threads.
#pragma once

#include <cstdint>
#include <string_view>

#include "plat/window.h"

namespace palvex {

// Request message: the control registers "Harbeck Plugin", the client "Harbeck
// PlugIN"; registered names compare without case, so both are one message.
inline constexpr char kRequestMessageName[] = "Harbeck PlugIN";
inline constexpr char kDefaultReplyMessageName[] = "Harbeck Plugin Client";
// Asks the running instance to end (sent by "palvexclient --quit").
inline constexpr char kQuitMessageName[] = "Harbeck PlugIN Quit";
// Separates the action code from the reply window number in a request's command.
inline constexpr std::string_view kReplyMarker = "[>REQID<]";

// Reply window numbers with a meaning of their own.
inline constexpr int32_t kNoReplyWindow = 0;        // replies are broadcast
inline constexpr int32_t kCommandLineWindow = -1;   // a second start's request

// Longest texts a request may carry: the command atom is read into 50 bytes,
// the ID atom into 200, a second start's action fits 52 bytes with the marker.
inline constexpr size_t kMaxCommandText = 49;
inline constexpr size_t kMaxIdText = 199;
inline constexpr size_t kMaxForwardedAction = 40;

// Reply messages to the requester (wParam code atom, lParam text atom).
inline constexpr uint32_t WM_CLIENT_RESULT = 0x83FB;
inline constexpr uint32_t WM_CLIENT_REGISTER = 0x83FC;
inline constexpr uint32_t WM_CLIENT_IDENTIFY = 0x83FD;
inline constexpr uint32_t WM_CLIENT_VERIFY = 0x83FE;
inline constexpr uint32_t WM_CLIENT_CHANGE = 0x83FF;
inline constexpr uint32_t WM_CLIENT_DELETE = 0x8400;
inline constexpr uint32_t WM_CLIENT_SCANNER = 0x8401;
inline constexpr uint32_t WM_CLIENT_SCAN = 0x8403;
inline constexpr uint32_t WM_CLIENT_CONFIGURATION = 0x8404;
inline constexpr uint32_t WM_CLIENT_CAPTURE = 0x8405;
inline constexpr uint32_t WM_CLIENT_DBUNAVAILABLE = 0x8408;
inline constexpr uint32_t WM_CLIENT_SERVERTIMEOUT = 0x8409;
inline constexpr uint32_t WM_CLIENT_ERROR = 0x840A;

// Internal messages.
inline constexpr uint32_t WM_SERVER_RESULT = plat::WM_USER + 5;
inline constexpr uint32_t WM_CLIENT_STOPSCAN = 0x8402;
inline constexpr uint32_t WM_CLIENT_CANCEL = 0x8406;
inline constexpr uint32_t WM_FRAME_REQUEST = plat::WM_APP + 10;

// Error codes of WM_CLIENT_ERROR.
enum ClientError : int {
  CLIENT_E_SERVERNAME = 101,
  CLIENT_E_CONNECT = 102,
  CLIENT_E_TRANSMISSION = 103,
  CLIENT_E_SERVERTIMEOUT = 104,
  CLIENT_E_SERVERNOTRUNNING = 105,
  CLIENT_E_NOSCANNER = 106,
  CLIENT_E_UPDATEMISSING = 107,
  CLIENT_E_DUPLICATE = 108,
  CLIENT_E_DATABASE = 109,
  CLIENT_E_IDEXISTS = 110,
  CLIENT_E_FINGEREXISTS = 111,
  CLIENT_E_BADREQUEST = 112,  // a request text too long or malformed: refused, never cut
  CLIENT_E_NORECORD = 113,
  CLIENT_E_CHANGEFAILED = 114,
  CLIENT_E_BUSY = 150,
};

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
