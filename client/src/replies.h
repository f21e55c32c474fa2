// Answers to the requester: SendControlReply and SendControlError.
//
// A reply is two global atoms (code and text) sent without waiting. The route
// decides where: a window number above 0 gets `message` itself; 0 gets the
// reply broadcast message at every top-level window; -1 (a second start's
// request) follows [App Interface] InterfaceMechanism: "WM" that broadcast,
// "SK" keystrokes into the operation's application, anything else nothing.
// The receiver deletes the atoms; when a send fails the client deletes them
// itself, so no atom is left behind.
#pragma once

#include <functional>
#include <string_view>

#include "ini_file.h"
#include "key_target.h"
#include "plat/atoms.h"
#include "request_state.h"

namespace palvex {

// Types `result` into the application `target` names, going on from the
// delays the requester's earlier results left; true when it was delivered.
using KeyDelivery = std::function<bool(const KeyTarget& target, std::string_view result, KeyDelays& delays)>;

// The key-injection keys of an operation ("ENROLL", "UPDATE", "VERIFY",
// "VERIFY_SINGLE", "IDENT_SINGLE", "CHANGE", "DELETE"; "" or kPlainKeys the
// plain keys AppTitle, FocusKey and ExecuteKey).
inline constexpr std::string_view kPlainKeys = "-";
KeyTarget ReadKeyTarget(const CIniFile& ini, std::string_view operation);

// How a second start's results are delivered.
enum class InterfaceMechanism { Broadcast, Keys, None };
InterfaceMechanism ReadInterfaceMechanism(const CIniFile& ini);

// Adds the two atoms ("" gives none) and sends `message` to `target` without
// waiting; deletes them again when the send fails or an atom cannot be made.
bool SendAtomPair(plat::Hwnd target, uint32_t message, std::string_view code, std::string_view text);

class ReplyChannel {
 public:
  explicit ReplyChannel(const CIniFile& ini, KeyDelivery keys = {}) : ini_(ini), keys_(std::move(keys)) {}

  void SetKeyDelivery(KeyDelivery keys) { keys_ = std::move(keys); }

  // SendControlReply. `keyOperation` names the key-injection keys used for the
  // "SK" mechanism; with none, nothing is typed. `keyDelays` is the key-script
  // state of the dialog that types its results (none: a fresh one).
  bool Reply(const ReplyRoute& route, uint32_t message, std::string_view code, std::string_view text,
             std::string_view keyOperation = {}, KeyDelays* keyDelays = nullptr) const;
  // SendControlError: WM_CLIENT_ERROR with the code in decimal and the text; a
  // broadcast carries "ERROR_MSG" and " " instead. Never typed as keys.
  bool Error(const ReplyRoute& route, int code, std::string_view text) const;
  bool Error(const ReplyRoute& route, int code) const;

 private:
  const CIniFile& ini_;
  KeyDelivery keys_;
};

}  // namespace palvex
