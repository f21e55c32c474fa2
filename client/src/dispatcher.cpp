/*
 * Turns the browser control's requests into work. Two global atoms carry the command and the ID;
 * each atom is read, deleted and parsed, and the request is then checked for length, the busy
 * state and a '|' in the ID. Each command either runs a modal dialog (verify, maintenance,
 * enrolment), posts a numbered request to the main frame, or writes a client.ini setting. Each
 * refusal answers the requester with an error through the reply channel. Active identification is
 * suspended around every modal dialog, and "CE" and unattended mode are handled before any other
 * check.
 */
#include "dispatcher.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "client_log.h"
#include "client_messages.h"
#include "image_files.h"
#include "plat/atoms.h"

namespace palvex {
namespace {

// The capture-enrolment actions; frame request 17 + index.
constexpr const char* kCaptureEnrollActions[] = {
    "CAPTUREREG",    "CAPTUREREGSHORT",    "CAPTUREREGSINGLE",    "CAPTUREREGSINGLESHORT", "CAPTUREUPDATE",
    "CAPTUREUPDATESHORT", "CAPTUREUPDATESINGLE", "CAPTUREUPDATESINGLESHORT", "CAPTUREVERSHORT", "CAPTUREVERSINGLESHORT"};
// The table's order fixes the codes; for example, "CAPTUREUPDATE" at index 4 posts frame request
// 21.
constexpr int kFirstCaptureEnrollCode = 17;

// Frame requests that carry no argument, by action.
struct PlainFrameRequest {
  const char* action;
  int code;
};
constexpr PlainFrameRequest kPlainFrameRequests[] = {{"IL", 2},  {"SS", 3},     {"SR", 5},      {"SC", 7},  {"SL", 8},
                                                     {"GETIP", 10}, {"GETLOC", 11}, {"GETNOMATCH", 12}, {"CFD", 14}, {"VFD", 15}};

// Settings a request writes unchanged.
struct SettingRequest {
  const char* action;
  const char* key;
  const char* section;
};
constexpr SettingRequest kSettingRequests[] = {{"SETLOC", "LOCATION_ID", "KEY"},
                                               {"SETNOMATCH", "ON_NO_FOUND_RETURN_VALUE", "App Interface"},
                                               {"INIT", "InterfaceMechanism", "App Interface"}};

struct EnrollCommand {
  const char* commands[2];
  EnrollOptions options;
};
// The fields follow EnrollOptions order: shortCapture, single, unattended. For example, "ESL" and
// "USL" both give short, single and attended. Any other command that reaches RunEnrollment keeps
// all three false.
constexpr EnrollCommand kEnrollCommands[] = {{{"EL", "UL"}, {true, false, false}},
                                             {{"ES", "US"}, {false, true, false}},
                                             {{"ESL", "USL"}, {true, true, false}},
                                             {{"ESU", "USU"}, {false, true, true}},
                                             {{"ESLU", "USLU"}, {true, true, true}}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// atoi yields 0 for text with no leading number, so an empty or non-numeric ID posts argument 0.
int Number(const std::string& text) { return std::atoi(text.c_str()); }

// The location id names the enrolment's image files; empty gives the default.
bool IsLocationId(const std::string& value) { return value.empty() || IsImagePrefix(value); }

}  // namespace

// Splits an optional reply marker and window number off the command. For example, "V", the marker
// and "1234" give command "V" and replyWindow 1234. A marker at position 0 stays in the command
// text. The length limits are checked on the raw texts, marker and number included.
ControlRequest ParseControlRequest(const std::string& rawCommand, const std::string& rawId) {
  ControlRequest request;
  request.command = rawCommand;
  request.id = rawId;
  const size_t marker = rawCommand.find(kReplyMarker);
  if (marker != std::string::npos && marker > 0) {
    const std::string number = rawCommand.substr(marker + kReplyMarker.size());
    request.command = rawCommand.substr(0, marker);
    errno = 0;
    char* end = nullptr;
    // strtoll stops at the first non-digit, so trailing text is ignored and text with no digits
    // gives 0; only a value outside the int32 range marks the request invalid.
    const long long value = std::strtoll(number.c_str(), &end, 10);
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
      request.valid = false;  // a window number that names no window: answer by broadcast
    } else {
      request.replyWindow = static_cast<int32_t>(value);
    }
  }
  if (rawCommand.size() > kMaxCommandText || rawId.size() > kMaxIdText) request.valid = false;
  return request;
}

ControlRequest ReadControlRequest(plat::WParam commandAtom, plat::LParam idAtom) {
  std::string id, command;
  // Each atom is deleted as soon as its name is read, whether or not the request is later
  // accepted; a zero atom leaves that text empty.
  if (idAtom != 0) {
    const auto atom = static_cast<plat::Atom>(idAtom);
    id = plat::atoms::Name(atom);
    plat::atoms::Delete(atom);
  }
  if (commandAtom != 0) {
    const auto atom = static_cast<plat::Atom>(commandAtom);
    command = plat::atoms::Name(atom);
    plat::atoms::Delete(atom);
  }
  return ParseControlRequest(command, id);
}

void ControlDispatcher::DispatchControlRequest(plat::WParam commandAtom, plat::LParam idAtom) {
  if (p_.animate) p_.animate();
  // Reset for each request; Dispatch sets it again only for "CE".
  p_.state.cancelSeen = false;
  Dispatch(ReadControlRequest(commandAtom, idAtom));
}

void ControlDispatcher::Dispatch(const ControlRequest& request) {
  ClientLog::Line("request \"" + request.command + "\" ID \"" + request.id + "\" from window " +
                  std::to_string(request.replyWindow));
  ClientRequestState& state = p_.state;
  const ReplyRoute own{request.replyWindow, state.replyBroadcastMessage};
  // "CE" is served before the unattended, validity and busy checks, so a cancel is never refused;
  // its ID goes out as the cancel message's lParam.
  if (request.command == "CE") {
    if (state.captureWindow) plat::PostMessage(state.captureWindow, plat::WM_CLOSE, 0, 0);
    if (state.cancelTarget)
      plat::PostMessage(state.cancelTarget, WM_CLIENT_CANCEL, 0, std::atol(request.id.c_str()));
    state.cancelSeen = true;
    // CommonExit then sends the same close and cancel synchronously and ends unattended mode.
    CommonExit();
    return;
  }
  // While an unattended enrolment runs, every other request only closes these windows and gets no
  // reply.
  if (state.unattended) {
    CommonExit();
    return;
  }
  if (!request.valid) {
    ClientLog::Line("refused a request whose texts are too long or malformed");
    p_.replies.Error(own, CLIENT_E_BADREQUEST);
    return;
  }
  // The busy check comes before replyWindow is stored, so a refused request cannot redirect the
  // replies of the request that is running.
  if (!PassesBusyGuard(request)) {
    p_.replies.Error(own, CLIENT_E_BUSY);
    return;
  }
  state.replyWindow = request.replyWindow;

  const std::string& c = request.command;
  if (c == "V" || c == "VS") {
    if (!IdFitsServerRequest(request)) return;
    // Identification is paused for the modal dialog and resumed when it returns.
    SuspendActiveIdentification(true);
    p_.dialogs.RunVerify(request.id, c == "VS", state.Route());
    SuspendActiveIdentification(false);
    return;
  }
  if (c == "D" || c == "C" || c == "CACHE" || c == "CHKID") {
    if (c != "CACHE" && !IdFitsServerRequest(request)) return;
    // CHKID runs the maintenance dialog as "VI"; CACHE passes "CACHE" instead of its ID, which is
    // why it skips the '|' check.
    RunMaintenance(c == "CHKID" ? "VI" : c, c == "CACHE" ? "CACHE" : request.id);
    return;
  }
  if (c == "A" || c == "IS") {
    // ID "-1" posts frame code -1, the only A or IS form the busy guard lets through while IQ, VS,
    // VFD or CAPTURE runs. Any other ID posts code 1 with the ID as a number, or 0 when it is not
    // numeric.
    if (request.id == "-1")
      PostFrame(request, -1);
    else
      PostFrame(request, 1, std::atol(request.id.c_str()));
    return;
  }
  if (c == "IQ" || c == "CAPTURE") {
    PostFrame(request, c == "IQ" ? 4 : 13, Number(request.id));
    return;
  }
  // Boxes stay off for the rest of the run; no request handled here turns them back on.
  if (c == "MSGOFF") {
    state.messagesOff = true;
    return;
  }
  // Accepted and ignored, with no reply.
  if (c == "IFD") return;
  for (const auto& r : kPlainFrameRequests) {
    if (c == r.action) {
      PostFrame(request, r.code);
      return;
    }
  }
  if (c == "VQ" || c == "VQU") {
    if (!IdFitsServerRequest(request)) return;
    // The ID goes to the frame as a new atom; an empty ID sends 0 and makes no atom.
    const plat::Atom id = request.id.empty() ? 0 : plat::atoms::Add(request.id);
    PostFrame(request, c == "VQ" ? 0 : 6, id);
    return;
  }
  for (size_t i = 0; i < std::size(kCaptureEnrollActions); ++i) {
    if (c == kCaptureEnrollActions[i]) {
      PostFrame(request, kFirstCaptureEnrollCode + static_cast<int>(i), Number(request.id));
      return;
    }
  }
  for (const auto& s : kSettingRequests) {
    if (c == s.action) {
      // Only SETLOC's value is screened; INIT and SETNOMATCH write any ID as given.
      if (c == "SETLOC" && !IsLocationId(request.id)) {
        ClientLog::Line("refused a location id that is no plain file name");
        p_.replies.Error(own, CLIENT_E_BADREQUEST);
        return;
      }
      WriteSetting(request, request.id, s.key, s.section);
      return;
    }
  }
  if (c == "SETDF") {
    // Two one-digit finger codes "l,r", as the browser control formats them.
    const std::string& id = request.id;
    // For example, "3,7" writes left 3 and right 7, while "10,2" or "3;7" is refused. The right
    // finger is written only when the left write succeeded.
    if (id.size() != 3 || !IsDigit(id[0]) || id[1] != ',' || !IsDigit(id[2])) {
      p_.replies.Error(own, CLIENT_E_BADREQUEST);
      return;
    }
    if (WriteSetting(request, id.substr(0, 1), "DEFAULT_LEFTFINGER", "GUI"))
      WriteSetting(request, id.substr(2, 1), "DEFAULT_RIGHTFINGER", "GUI");
    return;
  }
  if (c == "IP") {
    // The split is at the first colon. For example, "srv:9000" writes IP "srv" and PORT "9000";
    // with no colon, both parts are empty and the request is refused.
    const size_t colon = request.id.find(':');
    const std::string host = colon == std::string::npos ? std::string() : request.id.substr(0, colon);
    const std::string port = colon == std::string::npos ? std::string() : request.id.substr(colon + 1);
    if (host.empty() || host.size() > 99 || port.empty() || port.size() > 11) {
      p_.replies.Error(own, CLIENT_E_BADREQUEST);
      return;
    }
    if (WriteSetting(request, host, "IP", "Server")) WriteSetting(request, port, "PORT", "Server");
    return;
  }
  // Every command not matched above, known or not, is run as an enrolment once its ID passes the
  // '|' check.
  if (!IdFitsServerRequest(request)) return;
  RunEnrollment(request);
}

// The server's requests separate their fields by "||||": an ID with a "|" would
// add or shift fields. "C" carries the old and the new ID around one such
// separator, each without a "|"; a text without the separator after its first
// character is the maintenance dialog's to refuse, with its box.
bool ControlDispatcher::IdFitsServerRequest(const ControlRequest& request) {
  const std::string& id = request.id;
  const bool change = request.command == "C";
  const size_t separator = change ? ChangeSeparator(id) : std::string::npos;
  if (change && separator == std::string::npos) return true;
  // With a separator, the first '|' must be the separator itself and none may follow its four
  // characters. For example, with the separator at index 1 of "A||||B", the first '|' is at 1 and
  // none is found from index 5, so it fits.
  const bool fits = separator == std::string::npos
                        ? id.find('|') == std::string::npos
                        : id.find('|') == separator && id.find('|', separator + 4) == std::string::npos;
  if (fits) return true;
  ClientLog::Line("refused the request \"" + request.command + "\": its ID holds \"|\"");
  p_.replies.Error({request.replyWindow, p_.state.replyBroadcastMessage}, CLIENT_E_BADREQUEST);
  return false;
}

bool ControlDispatcher::PassesBusyGuard(const ControlRequest& request) const {
  const std::string& running = p_.state.runningCode;
  // Nothing running, or IS running: every request passes.
  if (running.empty() || running == "IS") return true;
  // Any running code not listed here refuses everything; CE never reaches this check.
  if (running == "IQ" || running == "VS" || running == "VFD" || running == "CAPTURE")
    return (request.command == "A" || request.command == "IS") && request.id == "-1";
  return false;
}

void ControlDispatcher::CommonExit() {
  ClientRequestState& state = p_.state;
  // Each send waits at most 5000 ms, so a hung window holds up the dispatcher for no longer than
  // that per message.
  if (state.captureWindow) plat::SendMessageTimeout(state.captureWindow, plat::WM_CLOSE, 0, 0, 5000, nullptr);
  if (state.cancelTarget) plat::SendMessageTimeout(state.cancelTarget, WM_CLIENT_CANCEL, 0, 0, 5000, nullptr);
  state.unattended = false;
}

void ControlDispatcher::PostFrame(const ControlRequest& request, int code, plat::LParam argument) {
  if (!frame_) {
    ClientLog::Line("frame request " + std::to_string(code) + " before the frame exists");
    // Codes 0 and 6 carry the atom made in the VQ/VQU branch; it is deleted here because no frame
    // will read it.
    if ((code == 0 || code == 6) && argument) plat::atoms::Delete(static_cast<plat::Atom>(argument));
    return;
  }
  frame_->PostFrameRequest(code, argument, {request.replyWindow, p_.state.replyBroadcastMessage});
}

bool ControlDispatcher::WriteSetting(const ControlRequest& request, std::string_view value, std::string_view key,
                                     std::string_view section) {
  // On failure the requester gets an error; for SETDF and IP the second setting is then skipped,
  // so only the first may have changed.
  if (p_.ini.Write(value, key, section)) return true;
  ClientLog::Line("client.ini: [" + std::string(section) + "] " + std::string(key) + " not written");
  p_.replies.Error({request.replyWindow, p_.state.replyBroadcastMessage}, CLIENT_E_BADREQUEST);
  return false;
}

// Any exception around the maintenance dialog is shown in a plain box; the
// dialog still runs and the identification still resumes.
void ControlDispatcher::RunMaintenance(const std::string& action, const std::string& id) {
  constexpr char kSuspendCrash[] = "caugth crashing.......SuspendActiveScanning(true)..";
  constexpr char kDialogCrash[] = "caugth crashing.......mdlg.DoModal();..";
  try {
    SuspendActiveIdentification(true);
  } catch (...) {
    ClientLog::Line(kSuspendCrash);
    ShowBoxAlways(kSuspendCrash, "palvexclient");
  }
  try {
    std::unique_ptr<MaintenanceView> view =
        p_.maintenanceViews ? p_.maintenanceViews() : std::make_unique<HeadlessMaintenanceView>();
    // The view is created before the dialog and outlives it.
    CMaintenanceDlg dialog({p_.state, p_.ini, p_.replies, p_.server}, *view, action, id, p_.state.Route());
    dialog.DoModal();
  } catch (...) {
    ClientLog::Line(kDialogCrash);
    ShowBoxAlways(kDialogCrash, "palvexclient");
  }
  // The resume sits outside both try blocks, so it runs even when either stage threw; an exception
  // thrown here is not caught.
  SuspendActiveIdentification(false);
}

void ControlDispatcher::RunEnrollment(const ControlRequest& request) {
  EnrollOptions options;
  for (const auto& e : kEnrollCommands)
    if (request.command == e.commands[0] || request.command == e.commands[1]) options = e.options;
  ClientRequestState& state = p_.state;
  // The flag makes Dispatch only close windows while the dialog runs; it is cleared along with the
  // cancel target once the dialog returns.
  if (options.unattended) state.unattended = true;
  SuspendActiveIdentification(true);
  // The dialog gets only the first letter, for example 'E' for "ESL" and 'U' for "USLU"; an empty
  // command gives '\0'.
  const char action = request.command.empty() ? '\0' : request.command[0];
  p_.dialogs.RunEnroll(action, request.id, options, state.Route());
  SuspendActiveIdentification(false);
  if (options.unattended) {
    state.unattended = false;
    state.cancelTarget = 0;
  }
}

void ControlDispatcher::SuspendActiveIdentification(bool suspend) {
  // The qualified name calls the free function, not this member.
  palvex::SuspendActiveIdentification(p_.state, frame_, suspend);
}

}  // namespace palvex
