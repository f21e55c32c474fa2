// The device interface's process-wide state and its internal operations,
// one group per source file: transport, registers and on-chip memory,
// window and grab, defects, settings, image work and self-test.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "mxi.h"
#include "mxi_bridge.h"
#include "plat/devices.h"
#include "plat/file_lock.h"

namespace mxi {

// Codes used only inside the library.
inline constexpr int kAllocFailed = -2;

enum class LibState : uint8_t { Fresh, Initialised, Open, Closed, Terminated };

// ---- transport -----------------------------------------------------------

inline constexpr size_t kPacketBytes = 64;
inline constexpr size_t kMaxPayload = 58;

// One command packet (host to reader, one bulk write).
#pragma pack(push, 1)
struct CommandPacket {
  uint8_t opcode;  // bit 7: the reader answers with a reply packet
  uint8_t zero;
  uint8_t addressHigh;
  uint8_t addressLow;
  uint8_t length;  // 0..58
  uint8_t payload[kMaxPayload];
  uint8_t pad;
};
#pragma pack(pop)
static_assert(sizeof(CommandPacket) == 64);
static_assert(offsetof(CommandPacket, addressHigh) == 2 && offsetof(CommandPacket, length) == 4 &&
              offsetof(CommandPacket, payload) == 5);

enum Opcode : uint8_t {
  kOpReadRegisters = MXI_OP_READ_REGISTERS,
  kOpWriteRegisters = MXI_OP_WRITE_REGISTERS,
  kOpReadMemory = MXI_OP_READ_MEMORY,
  kOpWriteMemory = MXI_OP_WRITE_MEMORY,
  kOpLoadSettings = MXI_OP_LOAD_SETTINGS,
  kOpSetWindow = MXI_OP_SET_WINDOW,
  kOpLoadDefects = MXI_OP_LOAD_DEFECTS,
  kOpStartImage = MXI_OP_START_IMAGE,
};

// Time-outs (ms).
inline constexpr uint32_t kPacketTimeout = 1000;
inline constexpr uint32_t kFrameTimeout = 5000;
inline constexpr uint32_t kTrailTimeout = 500;
inline constexpr uint32_t kSettingsTimeout = 100;
inline constexpr uint32_t kAlignTimeout = 100;

// Reader table entry.
struct ReaderEntry {
  std::string path;
  uint32_t identifier = 0;
  std::string string1, string2;
};

// A control code on the reader, waiting at most `timeoutMs` (kInfinite: until done).
bool ReaderControl(plat::DeviceFile& file, uint32_t code, const void* in, uint32_t inLength, void* out,
                   uint32_t outLength, uint32_t* bytes, uint32_t timeoutMs = plat::kInfinite);
int BulkWritePacket(const uint8_t* packet, size_t length, uint32_t timeoutMs);
int BulkRead(uint8_t* buffer, uint32_t length, uint32_t timeoutMs);
// Sends the payload in packets of at most 58 bytes from `address` on; with
// bit 7 of the opcode, reads the 64-byte reply into `reply`.
int SendChipCommand(uint8_t opcode, uint16_t address, std::span<const uint8_t> payload, uint8_t* reply);
int ReadRegister(uint8_t reg, uint8_t& value);
int WriteRegister(uint8_t reg, uint8_t value);
// mode bit 0: mosaic; bit 1: start by opcode 0x0E.
int ReadFrame(uint8_t* buffer, uint32_t size, int mode);
int WriteSettingsPacket(uint16_t address, std::span<const uint8_t> bytes);
int FindReaderPath(int index, std::string& path, plat::DeviceFile& file);
// Opens the reader and, when the caller gave an event, starts the device event thread.
int OpenReader(const std::string& path);
int ListReaderDevices();
// Stops the device event thread, then closes the reader.
void CloseReader();
// The device event thread: sets the caller's event on each device event of the
// reader and each arrival or removal of a reader; -101 when it cannot start.
int StartDeviceEvents();
void StopDeviceEvents();
int MapDeviceLost(int code);

// ---- registers and on-chip memory ----------------------------------------

enum ReadMode { kCached = 0, kRefresh = 1, kDirect = 2 };

int ReadRegField(int field, uint32_t& value, int mode);
int WriteRegField(int field, uint32_t value, int flush);
void LoadShadowDefaults(std::array<uint8_t, 256>& shadow);
int RefreshShadow();
int FlushPendingWrites();
int CheckDeviceLost();
int ReadChipMemory(uint32_t address, uint32_t length, uint8_t* buffer);
int WriteChipMemory(uint32_t address, std::span<const uint8_t> bytes);
int ReadMemoryDirectory();
int RecordAddress(int id, uint32_t& address);
int ReadRecord(int id, uint8_t* buffer, uint32_t& size);
int WriteRecord(int id, std::span<const uint8_t> bytes);
int ReadRecord23(uint32_t offset, uint8_t* out64);
int WriteRecord23(uint32_t offset, const uint8_t* in64);
int ReadFactoryBlock();
int PowerUpProgram();
int LoadDefaultRegisters();
// Chip type -> sensor geometry; false for a type outside 4..9.
bool GeometryOf(int chipType, uint32_t& width, uint32_t& height);
// Writes field 132 as (value - 5) on 8 bits, kept within 205..246.
int WriteField132Below(uint32_t value);
// The same with the value read from the chip, which `saved` gets.
int TrimField132(uint32_t& saved);
int SetChipPower(uint32_t state);
// Pending writes (for tests of the queue).
size_t PendingWriteCount();

// ---- window and grab -----------------------------------------------------

struct Window {
  uint32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0, rows = 0, cols = 0, xstep = 1, ystep = 1;
};

int MapUserWindow(int32_t x, int32_t y, int32_t cols, int32_t rows, int32_t xstep, int32_t ystep,
                  int32_t out[6]);
int ProgramWindow(int32_t x, int32_t y, int32_t cols, int32_t rows, int32_t xstep, int32_t ystep);
int SetFullWindow();
int RestoreWindow(const Window& saved);
bool IsFullWindow();
int OrientImageOut(uint8_t* dst, const uint8_t* src, uint32_t size);
int OrientImageIn(uint8_t* dst, const uint8_t* src, uint32_t size);
int ReadRawFrame(uint8_t* buffer, uint32_t size);
int GrabEngine(uint8_t* buffer, uint32_t size);
void BuildGreyTable(int a, int b, int c);
void ApplyGreyTable(uint8_t* image, size_t size);
int FingerPresence(const uint8_t* image, uint32_t rows, uint32_t cols);
void FixDeadColumns(uint8_t* image);
// Repairs the flagged lines of a full frame, on the whole sensor whatever the window.
void RepairLines(uint8_t* frame, const uint32_t* columnFlags, const uint32_t* rowFlags);
void RepairKnownRows(uint8_t* image);
void RepairDefectPixels(uint8_t* image);

// ---- defects -------------------------------------------------------------

struct LineList {
  uint32_t count = 0;
  std::vector<uint32_t> index;  // capacity: 359 rows or 255 columns
};

struct PixelDefects {
  uint16_t count = 0;
  std::array<std::pair<uint16_t, uint16_t>, 49> pixel{};
  uint16_t total = 0;
};

// Calls visit(start, length) for each run of consecutive flagged lines among
// the first n, in order, until it returns false.
template <class Visit>
void ForEachRun(const uint32_t* flags, int n, Visit visit) {
  for (int i = 0; i < n;) {
    if (!flags[i]) {
      ++i;
      continue;
    }
    int j = i;
    while (j < n && flags[j]) ++j;
    if (!visit(i, j - i)) return;
    i = j;
  }
}

int DetectLineDefects(const uint8_t* frame, uint32_t* columnFlags, uint32_t* rowFlags, int mode);
int VerifyColumnRuns(const uint8_t* frame, uint32_t* flags);
int VerifyRowRuns(const uint8_t* frame, uint32_t* flags);
void ListFromFlags(LineList& list, const uint32_t* flags, uint32_t n);
int DownloadDefectLists(const LineList& columns, const LineList& rows);
int GradeSensor(LineList& columns, LineList& rows, const PixelDefects& pixels);
// Record 16 into the line lists, record 18 into the pixel block.
int LoadLineRecord(LineList& columns, LineList& rows);
int LoadPixelRecord(PixelDefects& pixels);

// ---- settings ------------------------------------------------------------

struct Setting {
  int32_t first = 0, second = 0, third = 7, fourth = 0;
};

void GenerateSettingsTable(int chipType);
void ApplySettingsCalibration(Setting* table, size_t n, const double c[4]);
int DownloadSettings(const Setting* table, size_t n);
int SelectSetting(int index);
int GrabMosaic(uint8_t* buffer, uint32_t size);
int FindBestSetting();
uint32_t TileEnergy(const uint8_t* tile);
// Record 20 decoded into c0..c3; -56 when a factor is 0 (it would divide by zero).
int ReadSettingsCalibration(double c[4]);

// ---- images --------------------------------------------------------------

// Record 21 expanded into the per-row offset table (checked before use).
int LoadRowOffsets();
int ImageQuality(uint8_t* image, uint32_t size);
int CheckLatent(const uint8_t* data, uint32_t size);
int GetEntropy(uint8_t* buffer, uint32_t& length);

// ---- self-test -----------------------------------------------------------

int SensorSelfTest(ZxSensorTestResult& result);
// The self-test's candidate columns as groups of adjacent ones (at most 50 of
// at most 5 columns) and single columns; -54 past either limit.
int GroupCandidateColumns(const LineList& candidates, LineList& singles, std::vector<std::vector<uint32_t>>& groups);
void ExpandRowOffsets(uint8_t segments, const uint8_t* values, int32_t* offsets, uint32_t height);

// ---- process-wide state --------------------------------------------------

struct Globals {
  LibState state = LibState::Fresh;
  bool connected = false;
  int chipType = 0;
  uint32_t chipRevision = 0;
  uint32_t chipState = ZX_CHIP_STANDBY;
  int currentSetting = 0;
  int totalSettings = 0;
  int orientation = 0;
  bool columnFix = false;
  uint32_t default48 = 12, default47 = 8, default46 = 7;
  bool deviceLost = false;
  int selectedReader = 0;
  std::vector<ReaderEntry> readers;  // at most five
  uint32_t saved132First = 0, saved132Second = 0;
  uint32_t eventHandle = 0, initValue = 0;
  plat::Event callerEvent;  // the caller's event handle, owned from ZxInitialize on
  plat::Event stopEvent;
  std::thread eventThread;

  plat::FileLock userLock;
  std::recursive_mutex registerLock;
  plat::DeviceFile reader;

  // Geometry and window.
  uint32_t width = 256, height = 360;
  Window window;

  // Register shadow and pending writes.
  std::array<uint8_t, 256> shadow{};
  std::vector<std::pair<uint8_t, uint8_t>> pending;

  // On-chip memory directory (58 bytes).
  std::array<uint8_t, 58> directory{};

  // Defect lists.
  LineList badRows, badColumns;
  PixelDefects pixelDefects;

  // Settings.
  std::vector<Setting> settings;
  std::array<Setting, 3> testSettings{};
  double calibration[4] = {0, 0, 0, 0};
  bool calibrationKnown = false;

  // Grey table.
  std::array<uint8_t, 256> grey{};

  // Row offsets (loaded once per process).
  bool rowOffsetsLoaded = false;
  std::array<int32_t, 360> rowOffsets{};

  // The work area of a grab.
  std::vector<uint8_t> work;
};

Globals& G();
// Resets everything ZxInitialize resets (the shadow is kept).
void ResetGlobals();

}  // namespace mxi
