/*
 * Watches an X11 display, on an xcb connection of its own, for a tray host that takes the
 * system-tray selection. ForQtDisplay connects, finds the default screen, interns the MANAGER and
 * selection atoms and asks for the root window's structure events. The constructor then hands the
 * connection's socket to a QSocketNotifier, so Qt's event loop runs ReadEvents whenever data
 * arrives. Owner asks the server synchronously for the selection's current owner, and HostRunning
 * and AreaRect are built on it.
 */
#include "tray_host_watcher.h"

#include <QGuiApplication>
#include <QSocketNotifier>

#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

namespace desktop {
namespace {

// A blocking round trip. With only_if_exists 0 the server creates the atom if needed, so
// XCB_ATOM_NONE comes back only when the reply fails.
xcb_atom_t Atom(xcb_connection_t* c, const std::string& name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return atom;
}

}  // namespace

struct TrayHostWatcher::X {
  ~X() {
    if (c) xcb_disconnect(c);
  }
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t manager = XCB_ATOM_NONE;
  xcb_atom_t selection = XCB_ATOM_NONE;  // _NET_SYSTEM_TRAY_S<screen>
};

std::unique_ptr<TrayHostWatcher> TrayHostWatcher::ForQtDisplay(std::function<void()> hostStarted) {
  if (QGuiApplication::platformName() != "xcb") return nullptr;
  auto x = std::make_unique<X>();
  int screenNumber = 0;
  x->c = xcb_connect(nullptr, &screenNumber);
  // xcb_connect returns a connection object even on failure, so returning here destroys x, whose
  // destructor still disconnects it.
  if (xcb_connection_has_error(x->c)) return nullptr;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(x->c));
  // screenNumber comes from the display name. For example, 1 skips the first screen, and a number
  // past the last screen leaves rem at 0.
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return nullptr;
  x->root = screens.data->root;
  x->manager = Atom(x->c, "MANAGER");
  x->selection = Atom(x->c, "_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber));
  if (x->manager == XCB_ATOM_NONE || x->selection == XCB_ATOM_NONE) return nullptr;
  // A new tray host sends its MANAGER message to the root window's structure listeners.
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(x->c, x->root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(x->c);
  return std::unique_ptr<TrayHostWatcher>(new TrayHostWatcher(std::move(x), std::move(hostStarted)));
}

TrayHostWatcher::TrayHostWatcher(std::unique_ptr<X> x, std::function<void()> hostStarted)
    : x_(std::move(x)), hostStarted_(std::move(hostStarted)) {
  notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(x_->c), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { ReadEvents(); });
}

TrayHostWatcher::~TrayHostWatcher() { notifier_.reset(); }

void TrayHostWatcher::ReadEvents() {
  bool started = false;
  while (xcb_generic_event_t* event = xcb_poll_for_event(x_->c)) {
    // Masking off the high bit also matches client messages delivered through SendEvent, which is
    // how a tray host's announcement arrives.
    if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
      const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
      // The MANAGER message carries the selection atom in its second 32-bit word.
      started |= message->type == x_->manager && message->format == 32 && message->data.data32[1] == x_->selection;
    }
    std::free(event);
  }
  // Several announcements read in one batch still give a single callback.
  if (started && hostStarted_) hostStarted_();
}

uint32_t TrayHostWatcher::Owner() const {
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(x_->c, xcb_get_selection_owner(x_->c, x_->selection), nullptr);
  const xcb_window_t window = owner ? owner->owner : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
  std::free(owner);
  return window;
}

bool TrayHostWatcher::HostRunning() const { return Owner() != XCB_WINDOW_NONE; }

std::optional<QRect> TrayHostWatcher::AreaRect() const {
  const xcb_window_t window = Owner();
  if (window == XCB_WINDOW_NONE) return std::nullopt;
  xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(x_->c, xcb_get_geometry(x_->c, window), nullptr);
  xcb_translate_coordinates_reply_t* place =
      xcb_translate_coordinates_reply(x_->c, xcb_translate_coordinates(x_->c, window, x_->root, 0, 0), nullptr);
  std::optional<QRect> rect;
  // The geometry reply gives only the size, and the translated origin gives the position relative
  // to the root. If either reply fails, for instance because the owner went away in between, the
  // result stays empty.
  if (geometry && place) rect = QRect(place->dst_x, place->dst_y, geometry->width, geometry->height);
  std::free(geometry);
  std::free(place);
  return rect;
}

}  // namespace desktop
