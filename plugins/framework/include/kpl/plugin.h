// What every plug-in library shares around its scanner objects: its string
// table, the parameters its exports answer, error texts, the guard that keeps
// exceptions inside the library, and the log.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "scanplug/scanner.h"

namespace kpl {

using plat::HRESULT;
using namespace scanplug;

struct StringEntry {
  int32_t id;
  const char* text;
};

// The string ids of the parameter names and the scanner kind text.
inline constexpr int32_t kParamNameBase = 4096;
inline constexpr int32_t kKindTextId = 4196;
inline constexpr int32_t kVersionHigh = 1000000;

// How one plug-in's build of the framework behaves.
struct PluginTraits {
  std::span<const StringEntry> strings;  // the plug-in's string table
  int32_t versionLow = 0;
  HRESULT vendorBase = 0;                // first result of the vendor range; 0: none
  bool suspendEventRequired = true;      // StartCapturing needs SetDeviceID's suspend event
  bool objectNamesEveryNegativeId = false;  // object GetParameter names any negative id itself
  bool objectParameters = true;          // false: slots 12 and 13 answer S_OK and change nothing
  bool exceptionTexts = false;           // an exception caught in a capture slot or the image buffer is logged
};

// The plug-in's string `id`, or nothing.
std::optional<std::string> LoadString(const PluginTraits& traits, int32_t id);

// The plug-in's `_GetParameter`: |id| 1 kind text, 2 version high, 3 version
// low; a negative id asks for the name (E_INVALIDARG when there is none).
HRESULT GetPluginParameter(const PluginTraits& traits, int32_t id, plat::Variant* value);
// The plug-in's `_SetParameter`: ids 1 to 3 (either sign) are read-only.
HRESULT SetPluginParameter(int32_t id);
// The plug-in's `_GetErrDescr`: the text of a vendor result, NUL-terminated,
// cut to the buffer; the number of characters copied.
int32_t GetErrorText(const PluginTraits& traits, HRESULT result, char* buffer, int32_t length);

// A diagnostic line on the standard error stream; plug-ins never show a box.
void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Runs `body`; any exception becomes `failure` (E_UNEXPECTED), with the log
// line "   catch(...) in <where>" when `where` is given.
template <class Body>
auto Guarded(const char* where, Body&& body, decltype(body()) failure = plat::E_UNEXPECTED) noexcept
    -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    if (where) LogLine("   catch(...) in %s\n", where);
    return failure;
  }
}

// Runs `body`; any exception becomes `failure`, without a log line.
template <class Body>
auto Guarded(Body&& body, decltype(body()) failure = plat::E_UNEXPECTED) noexcept -> decltype(body()) {
  return Guarded(nullptr, std::forward<Body>(body), failure);
}

}  // namespace kpl
