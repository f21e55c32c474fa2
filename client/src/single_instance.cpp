/*
 * Keeps one capture client per session and hands a later start's arguments to the running one. The
 * constructor creates or opens the shared instance mapping: its creator records its thread id
 * there, a later start writes its command line there. BuildForwardedRequest checks and shapes the
 * arguments, then ForwardRequest turns them into global atoms and broadcasts the registered
 * request message to the running client's window.
 */
#include "single_instance.h"

#include <algorithm>

#include "client_messages.h"
#include "plat/atoms.h"
#include "plat/shared_access.h"
#include "plat/window.h"

namespace palvex {
namespace {

// Bytes below 0x20 count as control characters; the unsigned cast keeps bytes above 0x7F from
// reading as negative and being refused.
bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

}  // namespace

CSingleInstance::CSingleInstance(std::string_view commandLine) {
  bool existed = false;
  // `existed` tells whether another instance already made the mapping, which decides which part of
  // the record this start writes.
  mapping_ = plat::SharedMemory::Create(kInstanceMappingName, kInstanceMappingSize, &existed);
  if (!mapping_.Valid()) return;
  auto* view = static_cast<ClientInstanceMapping*>(mapping_.Map(kInstanceMappingSize));
  // first_ is set before the view check, so a view that cannot be mapped still leaves the
  // first-or-later answer right; only the writes are skipped.
  first_ = !existed;
  if (!view) return;
  if (first_) {
    plat::shared::Write(&view->threadId, plat::CurrentThreadId());
    plat::shared::Write(&view->mainWindow, 0);
    plat::shared::Write(&view->commandLine[0], '\0');
  } else {
    // Cut to 2047 characters so the terminating zero at index n still falls inside the 2048-byte
    // field; a 3000-character line keeps its first 2047.
    const size_t n = std::min(commandLine.size(), kInstanceCommandLineMax);
    plat::shared::CopyIn(view->commandLine, commandLine.data(), n);
    plat::shared::Write(&view->commandLine[n], '\0');
  }
}

ForwardedRequest BuildForwardedRequest(const std::vector<std::string>& arguments, std::string* error) {
  ForwardedRequest request;
  // No arguments give an empty command and no ID; ForwardRequest then broadcasts with both atoms
  // zero.
  if (arguments.empty()) return request;
  const std::string& action = arguments[0];
  if (action.size() > kMaxForwardedAction || HasControlCharacter(action)) {
    *error = "the action \"" + action.substr(0, 60) + "\" is longer than " + std::to_string(kMaxForwardedAction) +
             " characters or holds a control character";
    return {};
  }
  // The atom text is the action, then kReplyMarker, then kCommandLineWindow in decimal.
  request.command = action + std::string(kReplyMarker) + std::to_string(kCommandLineWindow);
  if (arguments.size() > 1) {
    const std::string& id = arguments[1];
    if (id.size() > kMaxIdText || HasControlCharacter(id)) {
      *error = "the ID is longer than " + std::to_string(kMaxIdText) + " characters or holds a control character";
      return {};
    }
    request.id = id;
    // An empty second argument is kept as text but marked absent, so no ID atom is made for it.
    request.hasId = !id.empty();
  }
  return request;
}

bool ForwardRequest(const ForwardedRequest& request, std::string* error) {
  // A broadcast reports no receiver: look for the running client's request
  // window first, so that atoms nobody would delete are never made.
  if (!plat::FindWindow(std::string_view(kRequestWindowClass), std::nullopt)) {
    if (error) *error = "no running capture client window takes requests";
    return false;
  }
  const uint32_t message = plat::RegisterWindowMessage(kRequestMessageName);
  const plat::Atom command = request.command.empty() ? 0 : plat::atoms::Add(request.command);
  const plat::Atom id = request.hasId ? plat::atoms::Add(request.id) : 0;
  // Any failure (registration, either atom, or the send) deletes whichever atoms were made, so
  // none stays in the global table.
  if (!message || (!request.command.empty() && !command) || (request.hasId && !id) ||
      !plat::SendNotifyMessage(plat::kBroadcast, message, command, id)) {
    if (command) plat::atoms::Delete(command);
    if (id) plat::atoms::Delete(id);
    if (error) *error = "the request could not be sent";
    return false;
  }
  return true;
}

}  // namespace palvex
