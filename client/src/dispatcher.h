// DispatchControlRequest: reads a request (command atom, ID atom), refuses it
// while another operation runs, and starts the dialog, frame request or
// client.ini change its action code asks for.
//
// Each request keeps its own reply window: a refused or malformed request is
// answered to its own requester and never changes where the running operation
// answers. Texts too long for their fields are refused with error 112, never cut.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "dialog_hooks.h"
#include "ini_file.h"
#include "maintenance_dlg.h"
#include "plat/window.h"
#include "replies.h"
#include "request_state.h"
#include "server_threads.h"

namespace palvex {

// A request as read from its atoms.
struct ControlRequest {
  std::string command;     // the action code, the marker and window number removed
  std::string id;
  int32_t replyWindow = 0;
  bool valid = true;       // false: a text was too long or the window number malformed
};

// Splits the command text at the marker (when it stands after at least one
// character) and checks the lengths. `rawCommand` and `rawId` are the atoms' full texts.
ControlRequest ParseControlRequest(const std::string& rawCommand, const std::string& rawId);

// Reads and deletes the two atoms (0: empty text).
ControlRequest ReadControlRequest(plat::WParam commandAtom, plat::LParam idAtom);

using MaintenanceViewFactory = std::function<std::unique_ptr<MaintenanceView>()>;

struct DispatcherParts {
  ClientRequestState& state;
  CIniFile& ini;
  const ReplyChannel& replies;
  ServerLink& server;
  DialogFactory& dialogs;
  MaintenanceViewFactory maintenanceViews;
  std::function<void()> animate;  // the tray icon's request animation
};

class ControlDispatcher {
 public:
  explicit ControlDispatcher(DispatcherParts parts) : p_(std::move(parts)) {}

  void SetFrame(FrameRequests* frame) { frame_ = frame; }
  // The frame's window, 0 before it exists.
  plat::Hwnd Frame() const { return frame_ ? frame_->Window() : 0; }

  // The request message's handler.
  void DispatchControlRequest(plat::WParam commandAtom, plat::LParam idAtom);
  // The same for a request already read.
  void Dispatch(const ControlRequest& request);

  // Suspends (true) or resumes (false) the frame's active identification.
  void SuspendActiveIdentification(bool suspend);

 private:
  bool PassesBusyGuard(const ControlRequest& request) const;
  // False (answered 112) when the request's ID would change the fields of its server request.
  bool IdFitsServerRequest(const ControlRequest& request);
  void CommonExit();
  void PostFrame(const ControlRequest& request, int code, plat::LParam argument = 0);
  bool WriteSetting(const ControlRequest& request, std::string_view value, std::string_view key,
                    std::string_view section);
  void RunMaintenance(const std::string& action, const std::string& id);
  void RunEnrollment(const ControlRequest& request);

  DispatcherParts p_;
  FrameRequests* frame_ = nullptr;
};

}  // namespace palvex
