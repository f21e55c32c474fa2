#include "desktop/desktop_session.h"

#include <QApplication>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "desktop/desktop_loop.h"
#include "desktop/desktop_prompt.h"

namespace desktop {
namespace {

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// How long a display may take to answer the connection before the program runs without it.
constexpr auto kDisplayAnswerWait = std::chrono::seconds(5);

// The X server `display` names: connects and reads its set-up answer.
bool XServerAnswers(const std::string& display, std::string* why) {
  int screen = 0;
  xcb_connection_t* connection = xcb_connect(display.c_str(), &screen);
  const int error = xcb_connection_has_error(connection);
  xcb_disconnect(connection);
  if (error) *why = "the X display \"" + display + "\" refused the connection";
  return error == 0;
}

// The Wayland compositor's socket `path`.
bool WaylandAnswers(const std::string& path, std::string* why) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool connected = false;
  if (fd >= 0 && path.size() < sizeof address.sun_path) {
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  if (fd >= 0) ::close(fd);
  if (!connected) *why = "the Wayland display \"" + path + "\" refused the connection";
  return connected;
}

// A Qt platform named that draws on no display (offscreen, minimal, ...).
bool DrawsWithoutDisplay() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  return platform && *platform && std::strncmp(platform, "xcb", 3) != 0 && std::strncmp(platform, "wayland", 7) != 0;
}

}  // namespace

bool DisplayAvailable() { return Set("DISPLAY") || Set("WAYLAND_DISPLAY") || DrawsWithoutDisplay(); }

bool DisplayAnswers(std::string* why) {
  if (DrawsWithoutDisplay()) return true;
  // The check runs on a thread of its own: a display that accepts and never
  // answers must not hold the program. Such a thread is left to end with it.
  const bool x = Set("DISPLAY");
  std::string name = x ? std::getenv("DISPLAY") : std::getenv("WAYLAND_DISPLAY");
  if (!x && name.front() != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    name = std::string(runtime ? runtime : "") + "/" + name;
  }
  auto check = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  std::future<std::pair<bool, std::string>> answer = check->get_future();
  std::thread([check, x, name] {
    std::string text;
    const bool ok = x ? XServerAnswers(name, &text) : WaylandAnswers(name, &text);
    check->set_value({ok, text});
  }).detach();
  if (answer.wait_for(kDisplayAnswerWait) != std::future_status::ready) {
    if (why) *why = "the display did not answer within " + std::to_string(kDisplayAnswerWait.count()) + " seconds";
    return false;
  }
  const auto [ok, text] = answer.get();
  if (why) *why = text;
  return ok;
}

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
