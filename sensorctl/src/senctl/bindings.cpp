/*
 * Loads the extractor and each sensor-family library by name on first need. Each function-pointer
 * table is filled in the order of its name array, and loaded libraries are kept alive in a map
 * that is never freed. A Bind call retries until it succeeds and is not repeated after that; the
 * accessors return null until then. UnbindAtUnload clears three of the bound flags and drops those
 * libraries, leaving swipe control bound.
 */
#include "senctl/bindings.h"

#include <cstring>
#include <map>
#include <string>

#include "plat/library.h"

namespace senctl {
namespace {

constexpr const char* kExtractorNames[] = {"xtrtk10", "xtrfree"};
constexpr const char* kCardNames[] = {
    "FPS200_GetDriverVersion", "FPS200_CheckCardStatus", "FPS200_GetFPImage",   "FPS200_GetFPImageSub",
    "FPS200_GetFPImageRow",    "FPS200_GetChipInfo",     "FPS200_SetInitParam", "FPS200_SetGainCtrl",
    "FPS200_SetLED",           "FPS200_SensorPowerOn",   "FPS200_SensorPowerOff", "FPS200_GetEEPROM",
    "FPS200_SetEEPROM",        "FPS200_ClearEEPROM"};
constexpr const char* kUsbNames[] = {
    "FPS200USB_SetDeviceID",  "FPS200USB_GetDriverVersion", "FPS200USB_CheckSensorStatus", "FPS200USB_GetFPImage",
    "FPS200USB_GetChipInfo",  "FPS200USB_SetInitParam",     "FPS200USB_SetGainCtrl",       "FPS200USB_SensorPowerOn",
    "FPS200USB_SensorPowerOff", "FPS200USB_SetLED"};
constexpr const char* kSwipeNames[] = {
    "FPSZYN_GetDriverVersion", "FPSZYN_CheckSensorStatus", "FPSZYN_GetFPImage",    "FPSZYN_GetQueryFPImage",
    "FPSZYN_GetFPImageEx",     "FPSZYN_GetQueryFPImageEx", "FPSZYN_SetLED",        "FPSZYN_SensorPowerOn",
    "FPSZYN_SensorPowerOff",   "FPSZYN_GetSensorInfo",     "FPSZYN_SetCaptureMode", "FPSZYN_SetOpenMode",
    "FPSZYN_BinarizeImage",    "FPSZYN_GetImageReconstruction"};

// The tables are filled as arrays of pointer slots in name order; these checks keep the slot
// counts in step with the names.
static_assert(sizeof(ExtractorEntries) == sizeof(kExtractorNames));
static_assert(sizeof(CardEntries) == sizeof(kCardNames));
static_assert(sizeof(UsbEntries) == sizeof(kUsbNames));
static_assert(sizeof(SwipeEntries) == sizeof(kSwipeNames));

// Bound libraries by name; never destroyed, so they outlive static destruction.
std::map<std::string, plat::Library>& Libraries() {
  static auto* libraries = new std::map<std::string, plat::Library>();
  return *libraries;
}

ExtractorEntries g_extractor{};
CardEntries g_card{};
UsbEntries g_usb{};
SwipeEntries g_swipe{};
bool g_extractorBound = false, g_cardBound = false, g_usbBound = false, g_swipeBound = false;

template <class Entries, size_t N>
bool Bind(bool& bound, Entries& entries, const char* name, const char* const (&names)[N]) {
  // A failed bind leaves the flag false, so the next call tries again.
  if (!bound) bound = BindLibrary(name, names, reinterpret_cast<void**>(&entries), static_cast<int>(N));
  return bound;
}

}  // namespace

bool BindLibrary(const char* windowsName, const char* const* names, void** slots, int count) {
  plat::Library library = plat::Library::Open(windowsName, reinterpret_cast<const void*>(&BindLibrary));
  if (!library.IsOpen()) return false;
  for (int i = 0; i < count; ++i) {
    slots[i] = library.Symbol(names[i]);
    if (!slots[i]) {
      // One missing symbol clears every slot, so no table is left half filled.
      std::memset(slots, 0, sizeof(void*) * static_cast<size_t>(count));
      return false;  // `library` closes here
    }
  }
  // Moving the library into the map keeps it loaded after this call returns.
  Libraries()[windowsName] = std::move(library);
  return true;
}

bool BindExtractor() { return Bind(g_extractorBound, g_extractor, "RIDGEXT.DLL", kExtractorNames); }
bool BindCardSensorDriver() { return Bind(g_cardBound, g_card, "CARDSENS.DLL", kCardNames); }
bool BindUsbSensorDriver() { return Bind(g_usbBound, g_usb, "USBSENS.DLL", kUsbNames); }
int (*g_swipeLockFailed)() = nullptr;

bool BindSwipeControl() {
  if (!Bind(g_swipeBound, g_swipe, "SWIPECTL.DLL", kSwipeNames)) return false;
  // Optional symbol, looked up once; when it is absent it stays null and SwipeLockFailed answers
  // false.
  if (!g_swipeLockFailed)
    g_swipeLockFailed = Libraries()["SWIPECTL.DLL"].Bind<int (*)()>("FPSZYN_LockFailed");
  return true;
}

// True only when the symbol is bound and answers exactly 1.
bool SwipeLockFailed() { return g_swipeLockFailed && g_swipeLockFailed() == 1; }

const ExtractorEntries* Extractor() { return g_extractorBound ? &g_extractor : nullptr; }
const CardEntries* Card() { return g_cardBound ? &g_card : nullptr; }
const UsbEntries* Usb() { return g_usbBound ? &g_usb : nullptr; }
const SwipeEntries* Swipe() { return g_swipeBound ? &g_swipe : nullptr; }

// The tables keep their pointers, but the accessors return null for them. Swipe control and its
// lock query stay bound.
void UnbindAtUnload() {
  g_extractorBound = g_cardBound = g_usbBound = false;
  for (const char* name : {"RIDGEXT.DLL", "CARDSENS.DLL", "USBSENS.DLL"}) Libraries().erase(name);
}

}  // namespace senctl
