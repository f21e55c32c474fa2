#include "ext/background_clear.h"

#include <atomic>

namespace ridge::ext {
namespace {

std::atomic<BackgroundClearFn> g_clear{nullptr};

}  // namespace

// Binding by name comes with the platform layer's library loader.
void BindBackgroundClear() {}

BackgroundClearFn BoundBackgroundClear() { return g_clear.load(); }

}  // namespace ridge::ext
