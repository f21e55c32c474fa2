/*
 * Builds and delivers the answers to a requester. The interface mechanism and key targets are read
 * from the ini file's App Interface section. SendAtomPair turns the code and text into global
 * atoms and sends them without waiting. ReplyChannel's Reply and Error choose between a direct
 * send, a broadcast and typed keys from the route's window number, after writing each answer to
 * the client log.
 */
#include "replies.h"

#include <cstdio>
#include <string>

#include "client_log.h"
#include "client_messages.h"
#include "plat/text_case.h"
#include "plat/window.h"

namespace palvex {
// An empty operation or kPlainKeys reads AppTitle, FocusKey and ExecuteKey. "CHANGE" reads
// AppTitle_CHANGE, FocusKey_CHANGE and ExecuteKey_CHANGE.
KeyTarget ReadKeyTarget(const CIniFile& ini, std::string_view operation) {
  const std::string suffix =
      operation.empty() || operation == kPlainKeys ? std::string() : "_" + std::string(operation);
  return KeyTarget{ini.Read("AppTitle" + suffix, "App Interface"), ini.Read("FocusKey" + suffix, "App Interface"),
                   ini.Read("ExecuteKey" + suffix, "App Interface")};
}

InterfaceMechanism ReadInterfaceMechanism(const CIniFile& ini) {
  const std::string value = ini.Read("InterfaceMechanism", "App Interface");
  // Case does not matter, so "wm" or "Sk" also match; an absent or other value gives None.
  if (plat::EqualNoCase(value, "WM")) return InterfaceMechanism::Broadcast;
  if (plat::EqualNoCase(value, "SK")) return InterfaceMechanism::Keys;
  return InterfaceMechanism::None;
}

bool SendAtomPair(plat::Hwnd target, uint32_t message, std::string_view code, std::string_view text) {
  const plat::Atom codeAtom = code.empty() ? 0 : plat::atoms::Add(code);
  const plat::Atom textAtom = text.empty() ? 0 : plat::atoms::Add(text);
  // An empty string needs no atom, so the check fails only for a non-empty string whose atom came
  // back 0.
  bool ok = (code.empty() || codeAtom) && (text.empty() || textAtom);
  if (!ok) ClientLog::Line("a reply text could not be made an atom (longer than 255 characters?)");
  if (ok) ok = plat::SendNotifyMessage(target, message, codeAtom, textAtom);
  // On any failure both atoms made here are deleted, since no receiver will take them over.
  if (!ok) {
    if (codeAtom) plat::atoms::Delete(codeAtom);
    if (textAtom) plat::atoms::Delete(textAtom);
  }
  return ok;
}

bool ReplyChannel::Reply(const ReplyRoute& route, uint32_t message, std::string_view code, std::string_view text,
                         std::string_view keyOperation, KeyDelays* keyDelays) const {
  char number[16];
  // Logged with at least four hex digits; message 0x400 logs as "0x0400".
  std::snprintf(number, sizeof number, "0x%04X", message);
  ClientLog::Line("answer " + std::string(number) + " \"" + std::string(code) + "\" \"" + std::string(text) +
                  "\" to window " + std::to_string(route.window));
  if (route.window > 0) return SendAtomPair(static_cast<plat::Hwnd>(route.window), message, code, text);
  if (route.window == kCommandLineWindow) {
    // Broadcast leaves the switch and goes on to the broadcast send below.
    switch (ReadInterfaceMechanism(ini_)) {
      case InterfaceMechanism::Broadcast:
        break;
      case InterfaceMechanism::Keys: {
        // Without a key operation, or without a delivery function, nothing is typed and the reply
        // counts as not delivered.
        if (keyOperation.empty()) return false;
        if (!keys_) {
          ClientLog::Line("no key injection in this build; the result \"" + std::string(text) + "\" is not typed");
          return false;
        }
        KeyDelays fresh;
        // Without the requester's delay state a local one is used, so the delays start afresh.
        return keys_(ReadKeyTarget(ini_, keyOperation), text, keyDelays ? *keyDelays : fresh);
      }
      case InterfaceMechanism::None:
        return false;
    }
  } else if (route.window != kNoReplyWindow) {
    return false;  // a negative number names no window
  }
  // A broadcast needs the route's reply message; with 0 the answer is dropped.
  if (!route.broadcastMessage) return false;
  return SendAtomPair(plat::kBroadcast, route.broadcastMessage, code, text);
}

bool ReplyChannel::Error(const ReplyRoute& route, int code, std::string_view text) const {
  ClientLog::Line("answer error " + std::to_string(code) + " \"" + std::string(text) + "\" to window " +
                  std::to_string(route.window));
  if (route.window > 0)
    return SendAtomPair(static_cast<plat::Hwnd>(route.window), WM_CLIENT_ERROR, std::to_string(code), text);
  // A second start's error goes out only under the Broadcast mechanism, since errors are never
  // typed.
  if (route.window == kCommandLineWindow && ReadInterfaceMechanism(ini_) != InterfaceMechanism::Broadcast)
    return false;
  if (route.window != kNoReplyWindow && route.window != kCommandLineWindow) return false;
  if (!route.broadcastMessage) return false;
  // The broadcast drops both the code and the text and sends this fixed pair instead.
  return SendAtomPair(plat::kBroadcast, route.broadcastMessage, "ERROR_MSG", " ");
}

// A code without a text gives "", which SendAtomPair sends as atom 0.
bool ReplyChannel::Error(const ReplyRoute& route, int code) const { return Error(route, code, ErrorText(code)); }

std::string_view ErrorText(int code) {
  switch (code) {
    case CLIENT_E_SERVERNAME: return "Invalid server name. Please check client.ini file";
    case CLIENT_E_CONNECT: return "Server connection failed. Make sure server is running.";
    case CLIENT_E_TRANSMISSION: return "Data transmission error.";
    case CLIENT_E_SERVERTIMEOUT: return "Timeout waiting for core server";
    case CLIENT_E_SERVERNOTRUNNING: return "Server not running or server was not started first.";
    case CLIENT_E_NOSCANNER: return "Fingerprint Scanner Not Found";
    case CLIENT_E_UPDATEMISSING: return "Can't update a non-existant record";
    case CLIENT_E_DUPLICATE: return "Duplicate record exist for this person";
    case CLIENT_E_DATABASE: return "Database is unavailable";
    case CLIENT_E_IDEXISTS: return "A person is already in the system with the requested ID!";
    case CLIENT_E_FINGEREXISTS: return "Fingerprint is already registered in the system!";
    case CLIENT_E_BADREQUEST: return "Invalid request data.";
    case CLIENT_E_NORECORD: return "No record found for this person";
    case CLIENT_E_CHANGEFAILED: return "Change Failed!. New ID already exist.";
    case CLIENT_E_BUSY: return "Palvex is busy.";
    default: return "";
  }
}

}  // namespace palvex
