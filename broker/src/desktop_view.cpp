#include "desktop_view.h"

#include <map>
#include <mutex>
#include <string>

#include "plat/library.h"

namespace devbroker {

ScannerView* LoadDesktopView(std::string_view library) {
  // Views made by a plug-in live as long as their dialogs: plug-ins are never
  // unloaded, and the table is never destroyed.
  static std::mutex* mutex = new std::mutex;
  static auto* entries = new std::map<std::string, DesktopViewEntry, std::less<>>;
  DesktopViewEntry entry = nullptr;
  {
    std::lock_guard<std::mutex> lock(*mutex);
    auto it = entries->find(library);
    if (it == entries->end()) {
      static auto* loaded = new std::map<std::string, plat::Library, std::less<>>;
      plat::Library plugin = plat::Library::Open(library, reinterpret_cast<const void*>(&LoadDesktopView));
      DesktopViewEntry found = plugin.IsOpen() ? plugin.Bind<DesktopViewEntry>(kDesktopViewEntry) : nullptr;
      if (found) loaded->emplace(std::string(library), std::move(plugin));
      it = entries->emplace(std::string(library), found).first;
    }
    entry = it->second;
  }
  return entry ? entry() : nullptr;
}

}  // namespace devbroker
