#include "desktop/desktop_session.h"

#include <QApplication>

#include <cstdlib>

#include "desktop/desktop_loop.h"
#include "desktop/desktop_prompt.h"

namespace desktop {
namespace {

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

}  // namespace

bool DisplayAvailable() { return Set("DISPLAY") || Set("WAYLAND_DISPLAY"); }

DesktopSession::DesktopSession(int& argc, char** argv) : app_(std::make_unique<QApplication>(argc, argv)) {
  // The program ends by its own quit, never because its last window closed.
  QApplication::setQuitOnLastWindowClosed(false);
  loop_ = std::make_unique<DesktopLoop>();
  if (loop_->Valid()) InstallDesktopPrompt();
}

DesktopSession::~DesktopSession() {
  if (loop_ && loop_->Valid()) RemoveDesktopPrompt();
  loop_.reset();
}

bool DesktopSession::Valid() const { return loop_ && loop_->Valid(); }

}  // namespace desktop
