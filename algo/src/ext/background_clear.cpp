#include "ext/background_clear.h"

#include <atomic>
#include <mutex>

#include "plat/library.h"

namespace ridge::ext {
namespace {

constexpr const char* kSensorControlLibrary = "SENCTL.DLL";
constexpr const char* kBackgroundClearEntry = "senctlBackGroundClear";

std::atomic<BackgroundClearFn> g_clear{nullptr};
std::mutex g_bindLock;
// Kept reachable for the rest of the process. Volatile: the pointer is never
// read, and an optimising build would drop the store, leaving the leak checker
// an unreachable handle.
plat::Library* volatile g_library = nullptr;

}  // namespace

void BindBackgroundClear() {
  std::lock_guard lock(g_bindLock);
  if (g_clear.load()) return;
  plat::Library library = plat::Library::Open(kSensorControlLibrary, reinterpret_cast<const void*>(&BindBackgroundClear));
  if (!library.IsOpen()) return;
  auto entry = library.Bind<BackgroundClearFn>(kBackgroundClearEntry);
  if (!entry) return;  // the library closes with `library`
  // Bound for the rest of the process: the handle is never destroyed.
  g_library = new plat::Library(std::move(library));
  g_clear.store(entry);
}

BackgroundClearFn BoundBackgroundClear() { return g_clear.load(); }

}  // namespace ridge::ext
