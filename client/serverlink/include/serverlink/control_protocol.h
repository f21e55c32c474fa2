// The request and reply conventions between the capture client and the
// browser control: the registered request message, the command text's reply
// marker, the longest texts a request may carry, the reply message numbers and
// the client's error codes. Both sides include this one header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace serverlink::control {

// Request message: the control registers "Harbeck Plugin", the client "Harbeck
// PlugIN"; registered names compare without case, so both are one message.
inline constexpr char kRequestMessageName[] = "Harbeck PlugIN";
inline constexpr char kControlRequestMessageName[] = "Harbeck Plugin";
inline constexpr char kDefaultReplyMessageName[] = "Harbeck Plugin Client";
// Separates the action code from the reply window number in a request's command.
inline constexpr std::string_view kReplyMarker = "[>REQID<]";
// Class of the client's window that takes requests; there once the client is ready.
inline constexpr char kRequestWindowClass[] = "CSystemTray";

// The client's single-instance mapping (2056 bytes, named by a fixed GUID
// text): the first instance holds it for its whole run, so an open that
// succeeds means "a client runs".
inline constexpr char kInstanceMappingName[] = "{6F1C3A52-8B4D-4E27-9A15-C0D3E2B47F81}";
inline constexpr uint32_t kInstanceMappingSize = 2056;

// True while a first instance holds the instance mapping.
bool IsClientRunning();

// Reply window numbers with a meaning of their own.
inline constexpr int32_t kNoReplyWindow = 0;        // replies are broadcast
inline constexpr int32_t kCommandLineWindow = -1;   // a second start's request

// Longest texts a request may carry: the command atom is read into 50 bytes,
// the ID atom into 200.
inline constexpr size_t kMaxCommandText = 49;
inline constexpr size_t kMaxIdText = 199;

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

}  // namespace serverlink::control
