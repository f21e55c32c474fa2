// The exports: the library's state machine, each export's checks in order,
// and the rule that passes an export's own codes and returns every other
// failure minus 100. No exception leaves an export.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "device.h"
#include "osversion.h"
#include "plat/handle_values.h"

namespace mxi {

// The records the exports fill, as callers lay them out.
static_assert(sizeof(ZxDeviceInfo) == 6 && offsetof(ZxDeviceInfo, width) == 2 && offsetof(ZxDeviceInfo, height) == 4);
// Each reader entry is 156 bytes: a 4-byte identifier, then three 50-byte strings starting at
// offsets 4, 54 and 104.
static_assert(sizeof(ZxReaderEntry) == 156 && offsetof(ZxReaderEntry, string1) == 4 &&
              offsetof(ZxReaderEntry, string2) == 54 && offsetof(ZxReaderEntry, string3) == 104);
// 784 bytes is a 4-byte count plus five 156-byte entries (4 + 5 × 156). This is why ZxSelectReader
// accepts no index above 4.
static_assert(sizeof(ZxReaderList) == 784 && offsetof(ZxReaderList, readers) == 4);
static_assert(sizeof(ZxSensorTestResult) == 4144 && offsetof(ZxSensorTestResult, badColumnCount) == 1440 &&
              offsetof(ZxSensorTestResult, badColumns) == 1444 && offsetof(ZxSensorTestResult, pixelCount) == 2464 &&
              offsetof(ZxSensorTestResult, pixels) == 2466 && offsetof(ZxSensorTestResult, pixelTotal) == 2664 &&
              offsetof(ZxSensorTestResult, settingsDrift) == 2672 &&
              offsetof(ZxSensorTestResult, rowOffsetDrift) == 2704);

namespace {

constexpr const char* kProduct = "Morrel MXI.DLL";

// One user per machine from Windows XP (NT 5.1) on; older versions have no
// machine-wide namespace, so the lock is one per session there (also when the
// version cannot be read).
const char* UserLockName() {
  OsVersionInfo v{};
  // The name depends on the OS version: NT 5.0 gets the session-local "mxi", while NT 5.1 and any
  // 6.x get "Global\\mxi". Any other platform, or a failed version read, also gets "mxi".
  const bool machineWide = osGetVersion(&v) && v.platform == OS_PLATFORM_NT &&
                           (v.major > 5 || (v.major == 5 && v.minor >= 1));
  return machineWide ? "Global\\mxi" : "mxi";
}

// Returns `code` when it is 0 or in the export's own list, else code - 100.
int Pass(int code, std::initializer_list<int> own) {
  // Non-negative results pass through unchanged. These are success or a value such as a setting
  // index, so only negative codes are ever shifted.
  if (code >= 0) return code;
  for (int c : own)
    if (c == code) return code;
  // Example: own list {A, B} and code -5 not among them gives -105. The caller can then tell the
  // export's own codes from failures of lower layers.
  return code - 100;
}

// Runs an export body and turns any exception into a code, so a C caller only ever gets an int.
// bad_alloc becomes ZX_E_NO_MEMORY - 100; anything else becomes ZX_E_STATE - 100.
template <class Body>
int32_t Guarded(Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return ZX_E_NO_MEMORY - 100;
  } catch (...) {
    return ZX_E_STATE - 100;
  }
}

bool IsOpen() { return G().state == LibState::Open; }

// Shared by ZxTerminate and a failed Initialize. It works from any state and always ends in
// Terminated with the user lock released, so Initialize may run again.
int TerminateSequence() {
  Globals& g = G();
  if (g.state == LibState::Open) g.state = LibState::Closed;
  // Without a connected reader there is nothing to power down. Only local resources are freed, and
  // NOT_READY is returned.
  if (!g.connected) {
    CloseReader();
    g.callerEvent.Close();
    g.userLock.Release();
    g.state = LibState::Terminated;
    return ZX_E_NOT_READY;
  }
  // Field 136 is written and the chip put to standby while the reader is still open; both need it,
  // so they come before CloseReader.
  WriteRegField(136, 1, 1);
  SetChipPower(ZX_CHIP_STANDBY);
  CloseReader();
  g.callerEvent.Close();
  g.connected = false;
  g.userLock.Release();
  g.state = LibState::Terminated;
  return ZX_OK;
}

// Initialisation after the reader is open; any failure ends in the terminate sequence.
int InitialiseChip() {
  Globals& g = G();
  int rc = WriteRegField(132, 205, 1);
  if (rc != ZX_OK) return rc;
  uint32_t revision = 0;
  rc = ReadRegField(125, revision, kDirect);
  if (rc != ZX_OK) return rc;
  g.chipRevision = revision;
  // The revision is stored before the check, so chipRevision holds the read value even when the
  // chip is refused for being below 23.
  if (revision < 23) return ZX_E_BAD_CHIP;
  if ((rc = ReadMemoryDirectory()) != ZX_OK) return rc;
  if ((rc = RefreshShadow()) != ZX_OK) return rc;
  rc = PowerUpProgram();
  // An unknown chip type writes 255 to field 132 and pauses before the code is returned. The
  // teardown that follows in Initialize still runs.
  if (rc == ZX_E_NO_CHIP_TYPE) {
    WriteRegField(132, 255, 1);
    plat::Sleep(100);
    return rc;
  }
  if (rc != ZX_OK) return rc;
  // By chip type: column fix and grey table, settings, geometry.
  const bool strongSlope = g.chipType == 6 || g.chipType == 7 || g.chipType == 9;
  g.columnFix = strongSlope;
  BuildGreyTable(strongSlope ? 96 : 32, 32, 192);
  GenerateSettingsTable(g.chipType);
  double c[4];
  // Calibration is optional. A failed read leaves calibrationKnown unset and downloads the
  // generated settings table unchanged.
  if (ReadSettingsCalibration(c) == ZX_OK) {
    std::copy(c, c + 4, g.calibration);
    g.calibrationKnown = true;
    ApplySettingsCalibration(g.settings.data(), g.settings.size(), c);
  }
  // A chip type with no known geometry fails here with ZX_E_STATE, before any settings are
  // downloaded.
  if (!GeometryOf(g.chipType, g.width, g.height)) return ZX_E_STATE;
  if ((rc = ReadFactoryBlock()) != ZX_OK) return rc;
  if ((rc = DownloadSettings(g.settings.data(), g.settings.size())) != ZX_OK) return rc;
  if ((rc = SetChipPower(ZX_CHIP_ACTIVE)) != ZX_OK) return rc;
  // saved132First is filled here and handed to WriteField132Below at every Open.
  if ((rc = TrimField132(g.saved132First)) != ZX_OK) return rc;
  if ((rc = WriteRegField(140, 143, 1)) != ZX_OK) return rc;
  if ((rc = LoadDefaultRegisters()) != ZX_OK) return rc;
  if ((rc = SetFullWindow()) != ZX_OK) return rc;
  // Sets field 31 to 1, then drives field 10 through 1, 0, 1. All four writes pass 0 as the last
  // argument, unlike the single writes above, which pass 1.
  for (auto [field, value] : {std::pair{31, 1u}, {10, 1u}, {10, 0u}, {10, 1u}})
    if ((rc = WriteRegField(field, value, 0)) != ZX_OK) return rc;
  uint32_t unused = 0;
  // The value read is discarded; only whether field 136 can be read decides success.
  return ReadRegField(136, unused, kDirect);
}

int Initialize(uint32_t event, uint32_t value) {
  Globals& g = G();
  // Only allowed before the first Initialize or after Terminate. A second Initialize while
  // initialised or open returns IN_USE.
  if (g.state != LibState::Fresh && g.state != LibState::Terminated) return ZX_E_IN_USE;
  // One user per machine; the lock goes with its holder, also when it crashes.
  g.userLock = plat::FileLock::TryAcquire(UserLockName());
  // The lock is taken before ResetGlobals, so a refused caller leaves the current user's state
  // untouched.
  if (!g.userLock.Held()) return ZX_E_IN_USE;
  ResetGlobals();
  // The library owns the caller's event handle from here on.
  g.eventHandle = event;
  // An event of 0 leaves callerEvent empty while eventHandle records 0.
  g.callerEvent = event ? plat::TakeEventHandle(event) : plat::Event();
  g.initValue = value;
  const std::string path =
      g.selectedReader < static_cast<int>(g.readers.size()) ? g.readers[g.selectedReader].path : std::string();
  // A failed open tears down fully and ends in Terminated. The lock is released so a later
  // Initialize can retry.
  if (OpenReader(path) != ZX_OK) {
    CloseReader();
    g.callerEvent.Close();
    g.connected = false;
    g.userLock.Release();
    g.state = LibState::Terminated;
    return ZX_E_NOT_READY;
  }
  g.connected = true;
  const int rc = InitialiseChip();
  // TerminateSequence's own return code is dropped, so the caller sees why the chip failed, not
  // how teardown went.
  if (rc != ZX_OK) {
    TerminateSequence();
    return rc;
  }
  g.state = LibState::Initialised;
  return ZX_OK;
}

int Open(ZxDeviceInfo* info) {
  Globals& g = G();
  // Open is allowed only from Initialised or Closed. Fresh or Terminated means not ready; an
  // already open library means in use.
  if (g.state == LibState::Fresh || g.state == LibState::Terminated) return ZX_E_NOT_READY;
  if (g.state == LibState::Open) return ZX_E_IN_USE;
  if (!info) return ZX_E_BAD_ARGUMENT;
  // The lists are emptied first, so a missing or damaged record leaves no lists from an earlier
  // Open.
  g.badRows = LineList{};
  g.badColumns = LineList{};
  g.pixelDefects = PixelDefects{};
  int rc = WriteField132Below(g.saved132First);
  if (rc != ZX_OK) return rc;
  for (auto [field, value, flush] : {std::tuple{114, 0u, 0}, {16, 0u, 0}, {16, 1u, 1}})
    if ((rc = WriteRegField(field, value, flush)) != ZX_OK) return rc;
  // The stored defect lists, each record on its own; a missing or damaged one is no error.
  if (LoadLineRecord(g.badColumns, g.badRows) == ZX_OK && (rc = WriteRegField(138, 1, 1)) != ZX_OK) return rc;
  LoadPixelRecord(g.pixelDefects);
  if ((rc = WriteRegField(140, 143, 1)) != ZX_OK) return rc;
  if ((rc = TrimField132(g.saved132Second)) != ZX_OK) return rc;
  // Orientations 1 and 3 swap the reported sizes. Example: width 200 and height 300 with
  // orientation 1 report width 300, height 200.
  const bool turned = g.orientation == 1 || g.orientation == 3;
  info->chipType = static_cast<uint8_t>(g.chipType);
  info->width = static_cast<uint16_t>(turned ? g.height : g.width);
  info->height = static_cast<uint16_t>(turned ? g.width : g.height);
  // Setting 15 is selected before the state changes. Any failure here leaves the state as it was,
  // so Open can be called again.
  if ((rc = SelectSetting(15)) != ZX_OK) return rc;
  g.state = LibState::Open;
  return ZX_OK;
}

// The checks run in this order, so a null buffer is reported before a size problem. Example: a 100
// × 150 window needs a multiple of 64 that is at least 15000, so 15040 bytes.
int SizeChecks(uint8_t* buffer, uint32_t size) {
  const Globals& g = G();
  if (!buffer) return ZX_E_BAD_ARGUMENT;
  if (size % 64 != 0) return ZX_E_BAD_ARGUMENT;
  if (size < g.window.rows * g.window.cols) return ZX_E_BUFFER_TOO_SMALL;
  if (g.chipState != ZX_CHIP_ACTIVE) return ZX_E_NOT_ALLOWED;
  return ZX_OK;
}

// The code list shared by ZxGrab, ZxGrabBestSett and ZxGrabSelSett.
constexpr std::initializer_list<int> kGrabCodes = {ZX_E_NOT_READY, ZX_E_BAD_ARGUMENT, ZX_E_NOT_ALLOWED,
                                                   ZX_E_BUFFER_TOO_SMALL, ZX_E_NO_FINGER, ZX_E_DEVICE_LOST};

}  // namespace
}  // namespace mxi

using namespace mxi;

extern "C" {

PLAT_EXPORT int32_t ZxInitialize(uint32_t event, uint32_t value) {
  return Guarded([&] {
    return Pass(Initialize(event, value), {ZX_E_NOT_READY, ZX_E_IN_USE, ZX_E_DEVICE_LOST});
  });
}

PLAT_EXPORT int32_t ZxOpen(ZxDeviceInfo* info) {
  return Guarded([&] {
    // Open's list also lets a plain -1 through unchanged.
    return Pass(Open(info), {-1, ZX_E_NOT_READY, ZX_E_IN_USE, ZX_E_BAD_ARGUMENT, ZX_E_DEVICE_LOST});
  });
}

PLAT_EXPORT int32_t ZxClose(void) {
  return Guarded([] {
    // Closing only changes the state. The reader stays open and the chip powered until
    // ZxTerminate.
    if (!IsOpen()) return ZX_E_NOT_READY;
    G().state = LibState::Closed;
    return ZX_OK;
  });
}

PLAT_EXPORT int32_t ZxTerminate(void) {
  // Terminate is accepted in any state; before Initialize it finds no connection and returns
  // NOT_READY.
  return Guarded([] { return Pass(TerminateSequence(), {ZX_E_NOT_READY}); });
}

PLAT_EXPORT int32_t ZxSetWindow(uint32_t x, uint32_t y, uint32_t cols, uint32_t rows, uint32_t xstep,
                                uint32_t ystep) {
  return Guarded([&] {
    if (!IsOpen()) return ZX_E_NOT_READY;
    int32_t w[6];
    // MapUserWindow turns the caller's window into the chip's six values in w. Nothing is
    // programmed unless that mapping succeeds.
    int rc = MapUserWindow(static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(cols),
                           static_cast<int32_t>(rows), static_cast<int32_t>(xstep), static_cast<int32_t>(ystep), w);
    if (rc == ZX_OK) rc = ProgramWindow(w[0], w[1], w[2], w[3], w[4], w[5]);
    return Pass(rc, {ZX_E_NOT_READY, ZX_E_BAD_ARGUMENT, ZX_E_DEVICE_LOST});
  });
}

PLAT_EXPORT int32_t ZxGrab(uint8_t* buffer, uint32_t size) {
  return Guarded([&] {
    if (!IsOpen()) return ZX_E_NOT_READY;
    // Codes from SizeChecks are returned as they are, without going through Pass.
    if (int rc = SizeChecks(buffer, size)) return rc;
    return Pass(GrabEngine(buffer, size), kGrabCodes);
  });
}

PLAT_EXPORT int32_t ZxGrabBestSett(uint8_t* buffer, uint32_t size) {
  return Guarded([&] {
    if (!IsOpen()) return ZX_E_NOT_READY;
    if (int rc = SizeChecks(buffer, size)) return rc;
    int rc = FindBestSetting();
    if (rc == ZX_OK) rc = GrabEngine(buffer, size);
    return Pass(rc, kGrabCodes);
  });
}

PLAT_EXPORT int32_t ZxGrabSelSett(uint8_t* buffer, uint32_t size, int32_t setting) {
  return Guarded([&] {
    if (!IsOpen()) return ZX_E_NOT_READY;
    if (int rc = SizeChecks(buffer, size)) return rc;
    // The setting must be in the range 0 to totalSettings - 1.
    if (setting < 0 || setting >= G().totalSettings) return ZX_E_BAD_ARGUMENT;
    int rc = SelectSetting(setting);
    if (rc == ZX_OK) rc = GrabEngine(buffer, size);
    return Pass(rc, kGrabCodes);
  });
}

PLAT_EXPORT int32_t ZxGetBestSett(void) {
  return Guarded([] {
    if (!IsOpen()) return ZX_E_NOT_READY;
    if (G().chipState != ZX_CHIP_ACTIVE) return ZX_E_NOT_ALLOWED;
    // A non-negative result of FindBestSetting reaches the caller unchanged.
    return Pass(FindBestSetting(), {ZX_E_NOT_READY, ZX_E_NOT_ALLOWED, ZX_E_DEVICE_LOST});
  });
}

PLAT_EXPORT int32_t ZxGrabMosaic(uint8_t* buffer, uint32_t size) {
  return Guarded([&] {
    if (!IsOpen()) return ZX_E_NOT_READY;
    if (!buffer || size % 64 != 0) return ZX_E_BAD_ARGUMENT;
    // Mosaic buffers need 1024 bytes per setting, e.g. 16 settings need 16384 bytes. The window
    // size plays no part here.
    if (size < static_cast<uint32_t>(G().totalSettings) * 1024u) return ZX_E_BUFFER_TOO_SMALL;
    if (G().chipState != ZX_CHIP_ACTIVE) return ZX_E_NOT_ALLOWED;
    int rc = GrabMosaic(buffer, size);
    // The grey table is applied only after a successful mosaic grab.
    if (rc == ZX_OK) ApplyGreyTable(buffer, size);
    return Pass(rc, {ZX_E_NOT_READY, ZX_E_BAD_ARGUMENT, ZX_E_NOT_ALLOWED, ZX_E_BUFFER_TOO_SMALL,
                     ZX_E_DEVICE_LOST});
  });
}

PLAT_EXPORT int32_t ZxImageQuality(uint8_t* image, uint32_t size) {
  return Guarded([&] {
    if (!IsOpen()) return ZX_E_NOT_READY;
    // Unlike the grabs, the image size must equal rows × cols exactly.
    if (!image || size != G().window.rows * G().window.cols) return ZX_E_BAD_ARGUMENT;
    if (G().chipState != ZX_CHIP_ACTIVE) return ZX_E_NOT_ALLOWED;
    return Pass(ImageQuality(image, size), {ZX_E_NOT_READY, ZX_E_BAD_ARGUMENT, ZX_E_NOT_ALLOWED,
                                            ZX_E_BUFFER_TOO_SMALL, ZX_E_DEVICE_LOST});
  });
}

PLAT_EXPORT int32_t ZxCheckLatent(uint8_t* data, uint32_t size) {
  return Guarded([&] {
    if (!IsOpen()) return ZX_E_NOT_READY;
    if (!data) return ZX_E_BAD_ARGUMENT;
    // No chip-state or size check is made here; CheckLatent gets the size as given.
    return Pass(CheckLatent(data, size), {ZX_E_BAD_ARGUMENT, ZX_E_NO_TEMPLATE, ZX_E_LATENT, ZX_E_DEVICE_LOST});
  });
}

PLAT_EXPORT int32_t ZxInitSensorPar(int32_t setting) {
  return Guarded([&] {
    if (!IsOpen()) return ZX_E_NOT_READY;
    if (setting < 0 || setting >= G().totalSettings) return ZX_E_BAD_ARGUMENT;
    return Pass(SelectSetting(setting), {ZX_E_NOT_READY, ZX_E_BAD_ARGUMENT, ZX_E_DEVICE_LOST});
  });
}

PLAT_EXPORT int32_t ZxGetCurrentSetting(void) {
  return Guarded([] { return IsOpen() ? G().currentSetting : ZX_E_NOT_READY; });
}

PLAT_EXPORT int32_t ZxGetTotalSettings(void) {
  return Guarded([] { return IsOpen() ? G().totalSettings : ZX_E_NOT_READY; });
}

PLAT_EXPORT int32_t ZxGetChipState(void) {
  return Guarded([] { return IsOpen() ? static_cast<int>(G().chipState) : ZX_E_NOT_READY; });
}

PLAT_EXPORT int32_t ZxSetChipState(ZxChipState state) {
  return Guarded([&] {
    if (!IsOpen()) return ZX_E_NOT_READY;
    int rc = SetChipPower(state);
    // A successful power change is followed by a device-lost check, whose code is then the result.
    if (rc == ZX_OK) rc = CheckDeviceLost();
    return Pass(rc, {ZX_E_BAD_ARGUMENT, ZX_E_DEVICE_LOST});
  });
}

PLAT_EXPORT int32_t ZxGetEntropy(uint8_t* buffer, uint32_t* length) {
  return Guarded([&] {
    if (!IsOpen()) return ZX_E_NOT_READY;
    // Null arguments return the already shifted code directly, the same value Pass gives for a
    // code outside its list.
    if (!buffer || !length) return ZX_E_BAD_ARGUMENT - 100;
    int rc = CheckDeviceLost();
    if (rc == ZX_OK) rc = GetEntropy(buffer, *length);
    return Pass(rc, {ZX_E_NOT_READY, ZX_E_DEVICE_LOST});
  });
}

PLAT_EXPORT int32_t ZxSensorTest(ZxSensorTestResult* result) {
  return Guarded([&] {
    const LibState s = G().state;
    // The sensor test runs only while initialised or closed, never while open.
    if (s != LibState::Initialised && s != LibState::Closed) return ZX_E_NOT_ALLOWED;
    if (!result) return ZX_E_BAD_ARGUMENT - 100;
    return Pass(SensorSelfTest(*result), {ZX_E_DEVICE_LOST});
  });
}

PLAT_EXPORT int32_t ZxQueryDevice(uint32_t* grade) {
  return Guarded([&] {
    Globals& g = G();
    if (!IsOpen() || !g.connected) return ZX_E_NOT_READY;
    if (!grade) return ZX_E_BAD_ARGUMENT - 100;
    // Register loop-back: a value and its neighbour must both read back. A
    // failure is -3, but a lost device is reported as lost.
    uint32_t first = 0, back = 0;
    if (ReadRegField(1, first, kRefresh) != ZX_OK) return g.deviceLost ? ZX_E_DEVICE_LOST : ZX_E_NOT_READY;
    // The neighbour is first + 1 unless first is 63 or more, then first - 1 (10 gives 11, 63 gives
    // 62). Writing it and then first again restores the register.
    const uint32_t other = first < 63 ? first + 1 : first - 1;
    for (uint32_t value : {other, first}) {
      if (WriteRegField(1, value, 1) != ZX_OK || ReadRegField(1, back, kRefresh) != ZX_OK || back != value)
        return g.deviceLost ? ZX_E_DEVICE_LOST : ZX_E_NOT_READY;
    }
    // GradeSensor takes the stored column list by reference and may drop columns from it when
    // columnFix is set.
    const int rc = GradeSensor(g.badColumns, g.badRows, g.pixelDefects);
    if (rc < 0) return Pass(rc, {ZX_E_NOT_READY, ZX_E_STATE, ZX_E_DEVICE_LOST});
    *grade = static_cast<uint32_t>(rc);
    return ZX_OK;
  });
}

PLAT_EXPORT int32_t ZxResetDevice(void) {
  return Guarded([] {
    if (!IsOpen()) return ZX_E_NOT_READY;
    int rc = SetChipPower(ZX_CHIP_ACTIVE);
    if (rc == ZX_OK) rc = LoadDefaultRegisters();
    if (rc == ZX_OK) rc = SelectSetting(15);
    if (rc == ZX_OK) rc = SetFullWindow();
    return Pass(rc, {ZX_E_NOT_READY, ZX_E_DEVICE_LOST});
  });
}

PLAT_EXPORT int32_t ZxGetMXIRevision(uint8_t* version, char* name, uint32_t size) {
  return Guarded([&] {
    const size_t length = std::strlen(kProduct);
    // The size check comes before the null checks. The name takes length + 2 bytes: the product
    // string, a space and a terminating NUL.
    if (size < length + 3) return ZX_E_BUFFER_TOO_SMALL;
    if (!version || !name) return ZX_E_BAD_ARGUMENT;
    std::memcpy(name, kProduct, length);
    name[length] = ' ';
    name[length + 1] = '\0';
    version[0] = 8;
    version[1] = 4;
    version[2] = 0;
    return ZX_OK;
  });
}

PLAT_EXPORT int32_t ZxListReaders(ZxReaderList* list) {
  return Guarded([&] {
    Globals& g = G();
    // Readers can only be listed before Initialize or after Terminate.
    if (g.state != LibState::Fresh && g.state != LibState::Terminated) return ZX_E_NOT_ALLOWED;
    if (!list) return ZX_E_BAD_ARGUMENT - 100;
    // The record is zeroed first, so unused entries and string tails are zero. Copying at most
    // size - 1 bytes keeps each string's last byte NUL; string3 is never written.
    std::memset(list, 0, sizeof *list);
    const int rc = ListReaderDevices();
    if (rc != ZX_OK) {
      // A failed enumeration forgets any previous list and selection.
      g.readers.clear();
      g.selectedReader = 0;
      return Pass(rc, {ZX_E_BAD_SELECTOR, ZX_E_DEVICE_LOST});
    }
    list->count = static_cast<uint32_t>(g.readers.size());
    for (size_t i = 0; i < g.readers.size(); ++i) {
      ZxReaderEntry& e = list->readers[i];
      e.identifier = g.readers[i].identifier;
      std::strncpy(e.string1, g.readers[i].string1.c_str(), sizeof e.string1 - 1);
      std::strncpy(e.string2, g.readers[i].string2.c_str(), sizeof e.string2 - 1);
    }
    return ZX_OK;
  });
}

PLAT_EXPORT int32_t ZxSelectReader(int32_t index) {
  return Guarded([&] {
    Globals& g = G();
    if (g.state != LibState::Fresh && g.state != LibState::Terminated) return ZX_E_NOT_ALLOWED;
    // The index must be at most 4, within the enumerated list, and name a reader with a path.
    if (index < 0 || index > 4 || index >= static_cast<int>(g.readers.size()) || g.readers[index].path.empty())
      return ZX_E_BAD_ARGUMENT;
    g.selectedReader = index;
    return ZX_OK;
  });
}

PLAT_EXPORT int32_t ZxReadAppReg(uint32_t* value) {
  return Guarded([&] {
    if (!IsOpen()) return ZX_E_NOT_READY;
    if (!value) return ZX_E_BAD_ARGUMENT - 100;
    uint32_t v = 0;
    const int rc = ReadRegField(135, v, kDirect);
    if (rc == ZX_OK) *value = v;
    return Pass(rc, {ZX_E_NOT_READY, ZX_E_STATE, ZX_E_DEVICE_LOST});
  });
}

PLAT_EXPORT int32_t ZxWriteAppReg(uint32_t value) {
  return Guarded([&] {
    if (!IsOpen()) return ZX_E_NOT_READY;
    // Only the low 8 bits of the value are written.
    return Pass(WriteRegField(135, value & 0xFF, 1), {ZX_E_NOT_READY, ZX_E_STATE, ZX_E_DEVICE_LOST});
  });
}

PLAT_EXPORT int32_t ZxReadOEMField(uint8_t* field, int32_t selector) {
  return Guarded([&] {
    if (!IsOpen()) return ZX_E_NOT_READY;
    if (selector != 1 && selector != 2) return ZX_E_BAD_SELECTOR;
    if (!field) return ZX_E_BAD_ARGUMENT - 100;
    // Selector 1 reads 128 bytes and selector 2 reads 64. Writing only allows selector 1.
    return Pass(ReadRecord23(selector == 1 ? 128 : 64, field), {ZX_E_BAD_SELECTOR, ZX_E_DEVICE_LOST});
  });
}

PLAT_EXPORT int32_t ZxWriteOEMField(uint8_t* field, int32_t selector) {
  return Guarded([&] {
    if (!IsOpen()) return ZX_E_NOT_READY;
    if (selector != 1) return ZX_E_BAD_SELECTOR;
    if (!field) return ZX_E_BAD_ARGUMENT - 100;
    return Pass(WriteRecord23(128, field), {ZX_E_BAD_SELECTOR, ZX_E_DEVICE_LOST});
  });
}

}  // extern "C"
