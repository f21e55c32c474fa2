// Finding and activating the window that key scripts type into.
#include <string>

#include "clientparts/key_script.h"
#include "plat/window.h"

namespace clientparts {
namespace {

// Window titles and class names are compared on their first 300 characters.
constexpr std::size_t kCompareLimit = 300;

// Only the first 300 characters are searched, so text that matches only further on is missed.
bool Contains(const std::string& haystack, std::string_view needle) {
  return haystack.substr(0, kCompareLimit).find(needle) != std::string::npos;
}

void Activate(plat::Keyboard& keyboard, plat::Hwnd hwnd) {
  // The window gets a hot-key command and a restore before it is shown; the keyboard then learns
  // its handle and title.
  plat::PostMessage(hwnd, plat::WM_SYSCOMMAND, plat::SC_HOTKEY, static_cast<plat::LParam>(hwnd));
  plat::PostMessage(hwnd, plat::WM_SYSCOMMAND, plat::SC_RESTORE, 0);
  plat::ShowWindow(hwnd, true);
  keyboard.WindowActivated(hwnd, plat::GetWindowText(hwnd));
}

}  // namespace

bool ActivateWindowByTitle(plat::Keyboard& keyboard, std::string_view title,
                           std::optional<std::string_view> className) {
  const std::string_view cls = className.value_or(std::string_view());
  // With neither title nor class nothing is searched, activated or passed to the keyboard.
  if (title.empty() && cls.empty()) return false;
  plat::Hwnd found = plat::FindWindow(cls.empty() ? std::nullopt : std::optional<std::string_view>(cls),
                                      title.empty() ? std::nullopt : std::optional<std::string_view>(title));
  if (found == 0) {
    // Without an exact match, the first enumerated window whose class or title contains the given
    // text is taken; returning false ends the enumeration there.
    plat::EnumWindows([&](plat::Hwnd hwnd) {
      const bool classMatch = !cls.empty() && Contains(plat::GetClassName(hwnd), cls);
      const bool titleMatch = !title.empty() && Contains(plat::GetWindowText(hwnd), title);
      if (classMatch || titleMatch) {
        found = hwnd;
        return false;
      }
      return true;
    });
  }
  if (found != 0) {
    Activate(keyboard, found);
    return true;
  }
  // With no window found, the keyboard's own desktop activation decides the result.
  return keyboard.ActivateDesktopWindow(title, cls);
}

}  // namespace clientparts
