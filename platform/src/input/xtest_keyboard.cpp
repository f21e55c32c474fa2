// The XTest backend of the keyboard facility. libX11 and libXtst are opened
// when the backend is asked for, so a program that never types keys starts
// without them; their headers give only the types.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "input/xlib.h"
#include "plat/keyboard.h"

namespace plat {
namespace {

// Window titles and classes are compared on their first 300 characters.
constexpr std::size_t kTitleLimit = 300;

// Errors of requests on windows that vanished meanwhile are not fatal here.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// The keysym a virtual-key code stands for on the X side.
KeySym KeysymOf(uint8_t vk) {
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  switch (vk) {
    case 0x03: return XK_Break;
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0C: return XK_Clear;
    case 0x0D: return XK_Return;
    case 0x10: return XK_Shift_L;
    case 0x11: return XK_Control_L;
    case 0x12: return XK_Alt_L;
    case 0x13: return XK_Pause;
    case 0x14: return XK_Caps_Lock;
    case 0x1B: return XK_Escape;
    case 0x20: return XK_space;
    case 0x21: return XK_Prior;
    case 0x22: return XK_Next;
    case 0x23: return XK_End;
    case 0x24: return XK_Home;
    case 0x25: return XK_Left;
    case 0x26: return XK_Up;
    case 0x27: return XK_Right;
    case 0x28: return XK_Down;
    case 0x2A: case 0x2C: return XK_Print;
    case 0x2D: return XK_Insert;
    case 0x2E: return XK_Delete;
    case 0x2F: return XK_Help;
    case 0x5B: return XK_Super_L;
    case 0x5C: return XK_Super_R;
    case 0x5D: return XK_Menu;
    case 0x6A: return XK_KP_Multiply;
    case 0x6B: return XK_KP_Add;
    case 0x6C: return XK_KP_Separator;
    case 0x6D: return XK_KP_Subtract;
    case 0x6E: return XK_KP_Decimal;
    case 0x6F: return XK_KP_Divide;
    case 0x90: return XK_Num_Lock;
    case 0x91: return XK_Scroll_Lock;
    default: break;
  }
  // Punctuation keys: the character their key types without Shift on a US layout.
  for (int c = 0x21; c < 0x7F; ++c) {
    const int16_t scan = UsLayoutKeyScan(static_cast<char>(c));
    if (scan >= 0 && (scan & 0xFF) == vk && (scan & kVkScanShift) == 0) return static_cast<KeySym>(c);
  }
  return NoSymbol;
}

using input::XLibrary;

class XTestKeyboard : public Keyboard {
 public:
  XTestKeyboard(XLibrary x, Display* display) : x_(x), display_(display) {}
  ~XTestKeyboard() override {
    std::lock_guard<std::mutex> guard(lock_);
    x_.closeDisplay(display_);
  }

  bool SendKey(uint8_t vk, uint16_t, uint32_t flags) override {
    std::lock_guard<std::mutex> guard(lock_);
    const KeySym keysym = KeysymOf(vk);
    if (keysym == NoSymbol) return false;
    const KeyCode keycode = x_.keysymToKeycode(display_, keysym);
    if (keycode == 0) return false;
    const Bool down = (flags & KEYEVENTF_KEYUP) ? False : True;
    const bool sent = x_.testFakeKeyEvent(display_, keycode, down, CurrentTime) != 0;
    x_.flush(display_);
    return sent;
  }

  int16_t VkKeyScan(char c) override {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) return UsLayoutKeyScan(c);
    std::lock_guard<std::mutex> guard(lock_);
    const KeySym keysym = u;  // printable ASCII keysyms are the characters themselves
    const KeyCode keycode = x_.keysymToKeycode(display_, keysym);
    if (keycode == 0) return -1;
    int16_t shift = 0;
    if (x_.keycodeToKeysym(display_, keycode, 0, 0) == keysym) {
      shift = 0;
    } else if (x_.keycodeToKeysym(display_, keycode, 0, 1) == keysym) {
      shift = kVkScanShift;
    } else {
      return -1;
    }
    // The key is named by what it types without Shift.
    const KeySym plain = x_.keycodeToKeysym(display_, keycode, 0, 0);
    if (plain == XK_space) return static_cast<int16_t>(0x20 | shift);
    if (plain < 0x21 || plain >= 0x7F) return -1;
    const int16_t vk = UsLayoutKeyScan(static_cast<char>(plain));
    if (vk < 0) return -1;
    return static_cast<int16_t>((vk & 0xFF) | shift);
  }

  bool Beep(uint32_t, uint32_t) override {
    std::lock_guard<std::mutex> guard(lock_);
    x_.bell(display_, 0);
    x_.flush(display_);
    return true;
  }

  bool ActivateDesktopWindow(std::string_view title, std::string_view className) override {
    std::lock_guard<std::mutex> guard(lock_);
    auto* previous = x_.setErrorHandler(IgnoreXError);
    const std::vector<Window> windows = TopLevelWindows();
    Window found = 0;
    if (!title.empty()) {
      for (Window w : windows) {
        if (TitleOf(w) == title && ClassMatches(w, className)) {
          found = w;
          break;
        }
      }
    }
    if (found == 0) {
      for (Window w : windows) {
        const bool titleOk = title.empty() || TitleOf(w).substr(0, kTitleLimit).find(title) != std::string::npos;
        const bool classOk = className.empty() || ClassOf(w).find(className) != std::string::npos;
        if ((title.empty() && className.empty()) || !titleOk || !classOk) continue;
        found = w;
        break;
      }
    }
    if (found != 0) Activate(found);
    x_.sync(display_, False);
    x_.setErrorHandler(previous);
    return found != 0;
  }

  std::string_view Backend() const override { return "XTest"; }

 private:
  std::vector<Window> TopLevelWindows() {
    std::vector<Window> result;
    const Window root = DefaultRootWindow(display_);
    // The window manager's list of managed windows when there is one.
    std::string list = Property(root, "_NET_CLIENT_LIST", XA_WINDOW);
    if (!list.empty()) {
      const std::size_t count = list.size() / sizeof(long);
      for (std::size_t i = 0; i < count; ++i) {
        long value = 0;
        std::memcpy(&value, list.data() + i * sizeof(long), sizeof(long));
        result.push_back(static_cast<Window>(value));
      }
      return result;
    }
    Window rootReturn = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (x_.queryTree(display_, root, &rootReturn, &parent, &children, &count) && children) {
      result.assign(children, children + count);
      x_.free(children);
    }
    return result;
  }

  // A property's bytes (for 32-bit formats, Xlib's array of longs).
  std::string Property(Window w, const char* name, Atom type) {
    const Atom atom = x_.internAtom(display_, name, False);
    Atom actualType = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (x_.getWindowProperty(display_, w, atom, 0, 4096, False, type, &actualType, &format, &items, &after,
                             &data) != Success ||
        data == nullptr) {
      return {};
    }
    const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    std::string bytes(reinterpret_cast<const char*>(data), items * unit);
    x_.free(data);
    return bytes;
  }

  std::string TitleOf(Window w) {
    std::string title = Property(w, "_NET_WM_NAME", x_.internAtom(display_, "UTF8_STRING", False));
    if (title.empty()) title = Property(w, "WM_NAME", AnyPropertyType);
    return title.substr(0, kTitleLimit);
  }

  // WM_CLASS holds the instance and class names, each ended by a NUL.
  std::string ClassOf(Window w) {
    std::string both = Property(w, "WM_CLASS", XA_STRING);
    const std::size_t end = both.find('\0');
    std::string cls = end == std::string::npos ? std::string() : both.substr(end + 1);
    if (!cls.empty() && cls.back() == '\0') cls.pop_back();
    return cls.substr(0, kTitleLimit);
  }

  bool ClassMatches(Window w, std::string_view className) {
    return className.empty() || ClassOf(w) == className;
  }

  void Activate(Window w) {
    const Window root = DefaultRootWindow(display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = x_.internAtom(display_, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager: the window manager obeys it
    event.xclient.data.l[1] = CurrentTime;
    x_.sendEvent(display_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    x_.mapRaised(display_, w);
    x_.setInputFocus(display_, w, RevertToParent, CurrentTime);
  }

  XLibrary x_;
  Display* display_;
  std::mutex lock_;
};

}  // namespace

std::unique_ptr<Keyboard> OpenXTestKeyboard(std::string* why, std::optional<std::string> display) {
  input::XLibrary x;
  Display* d = input::OpenXTestDisplay(x, display ? display->c_str() : nullptr, why);
  if (d == nullptr) return nullptr;
  return std::make_unique<XTestKeyboard>(x, d);
}

namespace input {

Display* OpenXTestDisplay(XLibrary& x, const char* display, std::string* why) {
  static std::mutex openLock;
  std::lock_guard<std::mutex> guard(openLock);
  if (!x.Open(why)) return nullptr;
  Display* d = x.openDisplay(display);
  if (d == nullptr) {
    if (why) *why = "cannot open the display";
    return nullptr;
  }
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!x.testQueryExtension(d, &eventBase, &errorBase, &major, &minor)) {
    x.closeDisplay(d);
    if (why) *why = "the display has no XTest extension";
    return nullptr;
  }
  return d;
}

}  // namespace input

}  // namespace plat
