// Scripting of the dpFpFns stand-in (libdpFpFns.so): readers that tests plug
// and unplug, fingers, and failures of its calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#define DPSIM_API __attribute__((visibility("default")))

namespace dpsim {

struct Reader {
  uint64_t key = 0;
  std::u16string identifier;  // e.g. "{5E5B1E4A-...}"
  int32_t width = 384;
  int32_t height = 290;
  int32_t dpi = 500;
  int32_t orientation = 0;
};

DPSIM_API void Reset();
// Plugs a reader (a plug-and-play arrival) or unplugs it (a removal).
DPSIM_API void Plug(const Reader& reader);
DPSIM_API void Unplug(uint64_t key);
// A finger on every reader: each capture then delivers an image whose first
// pixel counts the images made (1, 2, ...); without one a capture waits.
DPSIM_API void SetFinger(bool on);
// The next calls of that entry point answer `code`.
DPSIM_API void FailNext(const std::string& entryPoint, int32_t code, int count = 1);
// Runs `action` once, on the caller's thread, as soon as the next call of that
// entry point (FT_getNumDevices, FT_getDeviceList) has its answer: a reader
// that comes or goes between two calls of a caller.
DPSIM_API void AfterNext(const std::string& entryPoint, std::function<void()> action);
DPSIM_API int Calls(const std::string& entryPoint);
DPSIM_API int OpenContexts();
// A braced identifier of 36 characters made from `n`.
DPSIM_API std::u16string Identifier(int n);

}  // namespace dpsim
