// The scanner dialog's view for the shipped library: the desktop view plug-in
// when it is there and a desktop answers, else none (the dialog runs headless).
#pragma once

#include <string_view>

#include "scanner_view.h"

namespace devbroker {

// A new view from the plug-in `library` (found beside the broker, then on the
// loader's path), or null: plug-in absent or without its entry, or no desktop.
// The plug-in stays loaded for the rest of the process once found.
ScannerView* LoadDesktopView(std::string_view library = kDesktopViewLibrary);

}  // namespace devbroker
