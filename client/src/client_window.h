// The client's windows: an object whose WindowProc member serves a hidden
// top-level window of the given class.
#pragma once

#include <string>
#include <string_view>

#include "plat/window.h"

namespace palvex {

template <typename Owner>
plat::Hwnd CreateClientWindow(Owner* owner, std::string_view className, std::string_view title = {}) {
  plat::WindowOptions options;
  options.className = std::string(className);
  options.title = std::string(title);
  return plat::CreateWindow(options, [owner](plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) {
    return owner->WindowProc(h, m, w, l);
  });
}

}  // namespace palvex
