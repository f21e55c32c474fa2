#include "desktop/desktop_session.h"

#include <QApplication>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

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
// How long a refused X connection is tried again: an X server whose last
// client has just left resets, and closes the connections it took meanwhile.
constexpr auto kServerResetWait = std::chrono::seconds(2);
constexpr auto kServerResetPause = std::chrono::milliseconds(50);

// A connection of the program's own to its display, closed when it goes.
class DisplayConnection {
 public:
  DisplayConnection() = default;
  explicit DisplayConnection(xcb_connection_t* x) : x_(x) {}
  explicit DisplayConnection(int fd) : fd_(fd) {}
  DisplayConnection(DisplayConnection&& other) noexcept { *this = std::move(other); }
  DisplayConnection& operator=(DisplayConnection&& other) noexcept {
    std::swap(x_, other.x_);
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~DisplayConnection() {
    if (x_) xcb_disconnect(x_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool Valid() const { return x_ || fd_ >= 0; }

 private:
  xcb_connection_t* x_ = nullptr;
  int fd_ = -1;
};

// The X server `display` names: connects and reads its set-up answer.
DisplayConnection ConnectX(const std::string& display) {
  const auto giveUp = std::chrono::steady_clock::now() + kServerResetWait;
  for (;;) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    if (!xcb_connection_has_error(connection)) return DisplayConnection(connection);
    xcb_disconnect(connection);
    if (std::chrono::steady_clock::now() >= giveUp) return {};
    std::this_thread::sleep_for(kServerResetPause);
  }
}

// The Wayland compositor's socket `path`.
DisplayConnection ConnectWayland(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  DisplayConnection connection(fd);
  if (path.size() >= sizeof address.sun_path) return {};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return connection;
}

// A Qt platform named that draws on no display (offscreen, minimal, ...).
bool DrawsWithoutDisplay() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  return platform && *platform && std::strncmp(platform, "xcb", 3) != 0 && std::strncmp(platform, "wayland", 7) != 0;
}

// The display Qt is to draw on and the platform that draws there: the one
// QT_QPA_PLATFORM names, else X where DISPLAY is set, else Wayland.
struct Display {
  bool x = true;
  std::string name;      // DISPLAY, or the Wayland socket's path
  std::string platform;  // for Qt
  std::string Said() const { return (x ? "the X display \"" : "the Wayland display \"") + name + "\""; }
};

Display DisplayToDrawOn() {
  Display d;
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform) {
    d.platform = platform;
    d.x = std::strncmp(platform, "xcb", 3) == 0;
  } else {
    d.x = Set("DISPLAY");
    d.platform = d.x ? "xcb" : "wayland";
  }
  const char* name = std::getenv(d.x ? "DISPLAY" : "WAYLAND_DISPLAY");
  d.name = name ? name : "";
  if (!d.x && !d.name.empty() && d.name.front() != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    d.name = std::string(runtime ? runtime : "") + "/" + d.name;
  }
  return d;
}

// Connects to `display` within a few seconds. The connection is made on a
// thread of its own: a display that accepts and never answers must not hold
// the program. Such a thread is left to end with it, and drops what it gets.
DisplayConnection ConnectWithin(const Display& display, std::string* why) {
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false, abandoned = false;
    DisplayConnection connection;
  };
  auto pending = std::make_shared<Pending>();
  std::thread([pending, display] {
    DisplayConnection connection = display.x ? ConnectX(display.name) : ConnectWayland(display.name);
    std::lock_guard<std::mutex> lock(pending->mutex);
    if (pending->abandoned) return;
    pending->connection = std::move(connection);
    pending->finished = true;
    pending->done.notify_one();
  }).detach();
  std::unique_lock<std::mutex> lock(pending->mutex);
  if (!pending->done.wait_for(lock, kDisplayAnswerWait, [&] { return pending->finished; })) {
    pending->abandoned = true;
    *why = "the display did not answer within " + std::to_string(kDisplayAnswerWait.count()) + " seconds";
    return {};
  }
  if (!pending->connection.Valid()) *why = display.Said() + " refused the connection";
  return std::move(pending->connection);
}

// Qt made with `name` and, when not empty, the platforms to try in order.
// Qt keeps its arguments while it runs: each set lives for the rest of the process.
std::unique_ptr<QApplication> MakeApplication(const char* name, const std::string& platforms) {
  struct Arguments {
    std::vector<std::string> texts;
    std::vector<char*> pointers;
    int count = 0;
  };
  static std::mutex mutex;
  static std::list<Arguments> kept;
  std::lock_guard<std::mutex> lock(mutex);
  Arguments& a = kept.emplace_back();
  a.texts = {name};
  if (!platforms.empty()) a.texts.insert(a.texts.end(), {"-platform", platforms});
  for (std::string& text : a.texts) a.pointers.push_back(text.data());
  a.pointers.push_back(nullptr);
  a.count = static_cast<int>(a.texts.size());
  return std::make_unique<QApplication>(a.count, a.pointers.data());
}

}  // namespace

bool DisplayAvailable() { return Set("DISPLAY") || Set("WAYLAND_DISPLAY") || DrawsWithoutDisplay(); }

std::unique_ptr<QApplication> StartApplication(const char* name, std::string* why) {
  if (DrawsWithoutDisplay()) return MakeApplication(name, "");
  const Display display = DisplayToDrawOn();
  // Held until Qt has its own: an X server left without clients resets, and a
  // connection made during the reset fails (Qt would end the program then).
  const DisplayConnection held = ConnectWithin(display, why);
  if (!held.Valid()) return nullptr;
  // Qt takes the offscreen platform where it cannot use the display after all.
  std::unique_ptr<QApplication> app = MakeApplication(name, display.platform + ";offscreen");
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
    *why = "Qt could not draw on " + display.Said();
    return nullptr;
  }
  return app;
}

std::unique_ptr<DesktopSession> DesktopSession::Start(const char* name, std::string* why) {
  std::unique_ptr<QApplication> app = StartApplication(name, why);
  if (!app) return nullptr;
  return std::unique_ptr<DesktopSession>(new DesktopSession(std::move(app)));
}

DesktopSession::DesktopSession(std::unique_ptr<QApplication> app) : app_(std::move(app)) {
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
