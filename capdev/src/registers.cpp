// Chip registers by logical field number, the shadow cache of 58 registers
// with its queue of pending writes, the on-chip memory with its directory and
// records, the factory block, and the power-up and default programs.
#include <algorithm>
#include <cstring>

#include "device.h"

namespace mxi {

namespace {

// One logical field: its register, its width in bits and its lowest bit.
struct Field {
  uint8_t reg;
  uint8_t width;
  uint8_t shift;
};

// A volatile register is reread from the chip on each read, never taken from the shadow.
struct ShadowEntry {
  uint8_t reg;
  uint8_t initial;
  bool isVolatile;
};

// The shadow's registers, in the order a full refresh asks for them.
constexpr ShadowEntry kShadow[] = {
    {0x00, 0x9e, false}, {0x01, 0xbf, false}, {0x02, 0x85, false}, {0x04, 0x85, false}, {0x05, 0x02, true},
    {0x06, 0x05, false}, {0x07, 0x26, false}, {0x08, 0x25, false}, {0x09, 0x4d, false}, {0x0a, 0x10, false},
    {0x0b, 0x10, false}, {0x0c, 0x00, false}, {0x0d, 0x00, true},  {0x0e, 0x00, false}, {0x0f, 0x94, true},
    {0x10, 0x00, false}, {0x11, 0x00, false}, {0x12, 0xff, false}, {0x13, 0x00, false}, {0x14, 0x01, false},
    {0x15, 0x00, false}, {0x16, 0x00, false}, {0x17, 0x67, false}, {0x18, 0x01, false}, {0x19, 0x01, false},
    {0x1a, 0x09, false}, {0x1b, 0x09, false}, {0x1c, 0x0f, false}, {0x1d, 0x00, false}, {0x1f, 0x94, true},
    {0x20, 0x13, false}, {0x21, 0x00, false}, {0x22, 0x00, false}, {0x23, 0x00, false}, {0x24, 0x1d, false},
    {0x27, 0x01, false}, {0x28, 0x02, false}, {0x29, 0x03, false}, {0x2a, 0x04, false}, {0x2b, 0x05, false},
    {0x2c, 0x06, false}, {0x2d, 0x00, false}, {0x2e, 0x00, false}, {0x2f, 0x94, true},  {0x30, 0x00, false},
    {0x31, 0x00, false}, {0x32, 0x00, false}, {0x33, 0x00, false}, {0x34, 0x00, false}, {0x35, 0x60, false},
    {0x36, 0x62, true},  {0x37, 0x00, false}, {0x38, 0x7e, false}, {0x39, 0x69, false}, {0x3a, 0x4d, false},
    {0x3d, 0x31, false}, {0x3f, 0x94, true},  {0xff, 0x00, true},
};
// 58 registers fill one packet's payload when a refresh lists them, and their values return in
// reply bytes 1..58.
static_assert(std::size(kShadow) == 58);

// 25 register-value pairs make 50 bytes, within one 58-byte payload.
constexpr size_t kMaxPending = 25;
constexpr size_t kFieldCount = 361;

// RegisterFieldMap: field number -> register, width, lowest bit (width 0: no such field).
struct FieldMap {
  std::array<Field, kFieldCount> f{};
  // The width is hi - lo + 1 and the shift is lo, so set(34, 0x0f, 7, 2) gives width 6 at shift 2.
  // Numbers that are never set keep width 0.
  constexpr void set(int id, uint8_t reg, uint8_t hi, uint8_t lo) {
    f[id] = {reg, static_cast<uint8_t>(hi - lo + 1), lo};
  }
  constexpr FieldMap() {
    set(0, 0x00, 7, 7); set(1, 0x00, 5, 0); set(2, 0x01, 5, 0); set(3, 0x02, 4, 0); set(4, 0x04, 4, 0);
    set(5, 0x05, 7, 5); set(113, 0x05, 3, 2); set(6, 0x05, 1, 1); set(7, 0x06, 4, 0); set(8, 0x07, 5, 0);
    set(9, 0x08, 2, 0);
    set(10, 0x09, 7, 7); set(11, 0x09, 6, 4); set(12, 0x09, 3, 3); set(13, 0x09, 2, 1); set(14, 0x09, 0, 0);
    set(15, 0x0a, 7, 7); set(126, 0x0a, 6, 6); set(127, 0x0a, 5, 5); set(16, 0x0a, 4, 4); set(17, 0x0a, 3, 3);
    set(18, 0x0a, 2, 2); set(19, 0x0a, 1, 1); set(20, 0x0a, 0, 0);
    set(22, 0x0b, 7, 7); set(23, 0x0b, 6, 6); set(21, 0x0b, 5, 0);
    set(24, 0x0c, 7, 7); set(25, 0x0c, 6, 6); set(26, 0x0c, 5, 5); set(27, 0x0c, 4, 4); set(28, 0x0c, 3, 0);
    set(29, 0x0d, 7, 0);
    set(30, 0x0e, 7, 7); set(128, 0x0e, 6, 6); set(129, 0x0e, 5, 5); set(130, 0x0e, 4, 4); set(131, 0x0e, 3, 3);
    set(31, 0x0e, 2, 2); set(32, 0x0e, 1, 1); set(33, 0x0e, 0, 0);
    set(34, 0x0f, 7, 2); set(35, 0x0f, 1, 0);
    set(36, 0x10, 7, 0); set(360, 0x10, 7, 0); set(37, 0x11, 0, 0); set(38, 0x12, 7, 0); set(39, 0x13, 0, 0);
    set(40, 0x14, 7, 0); set(41, 0x15, 7, 0); set(42, 0x16, 0, 0); set(43, 0x17, 7, 0); set(44, 0x18, 0, 0);
    set(45, 0x19, 7, 0); set(46, 0x1a, 7, 0); set(47, 0x1b, 7, 0); set(48, 0x1c, 7, 0);
    set(49, 0x1d, 7, 7); set(121, 0x1d, 6, 6); set(50, 0x1d, 5, 5); set(51, 0x1d, 4, 4); set(52, 0x1d, 3, 3);
    set(53, 0x1d, 2, 2); set(54, 0x1d, 1, 0);
    set(55, 0x1f, 7, 2); set(56, 0x1f, 1, 0); set(57, 0x20, 4, 4); set(58, 0x20, 3, 0);
    set(59, 0x21, 7, 7); set(60, 0x21, 6, 6); set(61, 0x21, 5, 5); set(62, 0x21, 4, 4); set(63, 0x21, 3, 1);
    set(64, 0x22, 3, 3); set(65, 0x22, 2, 0); set(66, 0x23, 5, 3); set(67, 0x23, 2, 0);
    set(120, 0x24, 5, 5); set(68, 0x24, 4, 0);
    set(69, 0x27, 3, 0); set(70, 0x28, 3, 0); set(71, 0x29, 3, 0); set(72, 0x2a, 3, 0); set(73, 0x2b, 3, 0);
    set(74, 0x2c, 3, 0); set(75, 0x2d, 3, 0); set(76, 0x2e, 3, 0); set(77, 0x2f, 7, 2); set(78, 0x2f, 1, 0);
    set(79, 0x30, 7, 7); set(80, 0x30, 6, 6); set(81, 0x30, 4, 4); set(82, 0x30, 3, 3); set(83, 0x30, 2, 2);
    set(84, 0x30, 1, 0);
    set(85, 0x31, 5, 5); set(86, 0x31, 4, 4); set(87, 0x31, 3, 3); set(88, 0x31, 2, 2); set(89, 0x31, 1, 1);
    set(90, 0x31, 0, 0); set(91, 0x32, 7, 0); set(92, 0x33, 7, 4); set(93, 0x33, 3, 0); set(94, 0x34, 7, 4);
    set(95, 0x34, 3, 0);
    set(96, 0x35, 7, 7); set(97, 0x35, 6, 6); set(98, 0x35, 5, 5); set(99, 0x35, 4, 4); set(100, 0x35, 3, 0);
    set(101, 0x36, 1, 1); set(102, 0x36, 0, 0);
    set(103, 0x37, 3, 3); set(104, 0x37, 2, 2); set(105, 0x37, 1, 1); set(106, 0x37, 0, 0);
    set(107, 0x38, 5, 0); set(108, 0x39, 5, 0); set(109, 0x3a, 5, 0);
    set(114, 0x3d, 5, 5); set(115, 0x3d, 4, 4); set(116, 0x3d, 3, 3); set(117, 0x3d, 2, 2); set(118, 0x3d, 1, 1);
    set(119, 0x3d, 0, 0);
    set(110, 0x3f, 7, 2); set(111, 0x3f, 1, 0);
    set(140, 0xf0, 7, 0); set(138, 0xf1, 7, 0); set(137, 0xf2, 7, 0); set(136, 0xf3, 7, 0);
    set(135, 0xf4, 7, 0); set(134, 0xf5, 7, 0); set(133, 0xf6, 7, 0); set(132, 0xf7, 7, 0);
    set(125, 0xf8, 7, 0); set(124, 0xf9, 7, 0); set(123, 0xfa, 7, 0); set(122, 0xfb, 7, 0);
    set(112, 0xff, 7, 0);
  }
};
constexpr FieldMap kFields;

// Null for a register outside the shadow, such as 0xf7 behind field 132.
const ShadowEntry* ShadowOf(uint8_t reg) {
  for (const auto& e : kShadow)
    if (e.reg == reg) return &e;
  return nullptr;
}

// False for a number outside 0..360 or one the map never set, such as 139.
bool LookUp(int field, Field& out) {
  if (field < 0 || field >= static_cast<int>(kFieldCount) || kFields.f[field].width == 0) return false;
  out = kFields.f[field];
  return true;
}

// Reads one register byte by the rules of the cache; the register lock is held.
int ReadRegisterByte(uint8_t reg, int mode, uint8_t& value) {
  Globals& g = G();
  const ShadowEntry* e = ShadowOf(reg);
  // A register outside the shadow is always read directly.
  if (!e) mode = kDirect;
  // Only this case needs no transfer; a cached read of a volatile register falls through to a full
  // refresh.
  if (mode == kCached && !e->isVolatile) {
    value = g.shadow[reg];
    return ZX_OK;
  }
  // Queued writes go out first so that the read sees them.
  int rc = FlushPendingWrites();
  if (rc != ZX_OK) return rc;
  if (mode == kDirect) {
    rc = MapDeviceLost(ReadRegister(reg, value));
    if (rc == ZX_OK && e) g.shadow[reg] = value;
    return rc;
  }
  rc = RefreshShadow();
  if (rc == ZX_OK) value = g.shadow[reg];
  return rc;
}

// The value of directory byte 5 for a valid directory.
constexpr uint32_t kDirectoryValid = 0xEE;
// The value of record byte 1 once the record is written and verified.
constexpr uint8_t kRecordMarker = 0xA5;
constexpr uint32_t kMemoryPiece = 58;

}  // namespace

size_t PendingWriteCount() { return G().pending.size(); }

// Only the 58 shadowed bytes are set; the others are left as they were.
void LoadShadowDefaults(std::array<uint8_t, 256>& shadow) {
  for (const auto& e : kShadow) shadow[e.reg] = e.initial;
}

// Reply byte 0 is skipped; byte 1 + i is the value of the i-th listed register.
int RefreshShadow() {
  Globals& g = G();
  uint8_t regs[std::size(kShadow)];
  for (size_t i = 0; i < std::size(kShadow); ++i) regs[i] = kShadow[i].reg;
  uint8_t reply[kPacketBytes];
  const int rc = MapDeviceLost(SendChipCommand(kOpReadRegisters, 0, regs, reply));
  if (rc != ZX_OK) return rc;
  for (size_t i = 0; i < std::size(kShadow); ++i) g.shadow[kShadow[i].reg] = reply[1 + i];
  return ZX_OK;
}

// Pairs go out in queue order in one packet. The queue is cleared only on success, so a failed
// send keeps every pair for the next flush.
int FlushPendingWrites() {
  Globals& g = G();
  if (g.pending.empty()) return ZX_OK;
  if (g.pending.size() > kMaxPending) return ZX_E_BAD_ARGUMENT;
  uint8_t payload[2 * kMaxPending];
  for (size_t i = 0; i < g.pending.size(); ++i) {
    payload[2 * i] = g.pending[i].first;
    payload[2 * i + 1] = g.pending[i].second;
  }
  const int rc = MapDeviceLost(
      SendChipCommand(kOpWriteRegisters, 0, std::span<const uint8_t>(payload, 2 * g.pending.size()), nullptr));
  if (rc == ZX_OK) g.pending.clear();
  return rc;
}

// Checks in order: a lost device, an unknown field (ZX_E_STATE), no connection. Example: field 11
// is bits 6..4 of 0x09, and with byte 0x4d, (0x4d >> 4) & 7 = 4.
int ReadRegField(int field, uint32_t& value, int mode) {
  Globals& g = G();
  if (g.deviceLost) return ZX_E_DEVICE_LOST;
  Field f;
  if (!LookUp(field, f)) return ZX_E_STATE;
  if (!g.connected) return ZX_E_NOT_READY;
  uint8_t byte = 0;
  {
    std::lock_guard lock(g.registerLock);
    const int rc = ReadRegisterByte(f.reg, mode, byte);
    if (rc != ZX_OK) return rc;
  }
  value = (byte >> f.shift) & ((1u << f.width) - 1);
  return ZX_OK;
}

// Read-modify-write under the lock for the whole call. Example: field 11 set to 6 over 0x4d uses
// mask 0x70 and gives (0x4d & 0x8f) | 0x60 = 0x6d.
int WriteRegField(int field, uint32_t value, int flush) {
  Globals& g = G();
  std::lock_guard lock(g.registerLock);
  if (g.deviceLost) return ZX_E_DEVICE_LOST;
  Field f;
  if (!LookUp(field, f)) return ZX_E_STATE;
  if (!g.connected) return ZX_E_NOT_READY;
  // The old byte comes from the cache, or with a flush from a refresh (a
  // direct read for an uncached register). A queued write to an uncached
  // register, whose fields fill it, reads nothing: it then goes out at once
  // with the queue in one packet.
  const ShadowEntry* e = ShadowOf(f.reg);
  uint8_t old = 0;
  int rc = ZX_OK;
  if ((e || flush) && (rc = ReadRegisterByte(f.reg, flush ? kRefresh : kCached, old)) != ZX_OK) return rc;
  const uint8_t mask = static_cast<uint8_t>(((1u << f.width) - 1) << f.shift);
  const uint8_t byte = static_cast<uint8_t>((old & ~mask) | ((value << f.shift) & mask));
  // A full queue is sent before another pair joins it; when that fails the
  // write is refused and the queue stays as it was.
  if (g.pending.size() >= kMaxPending) {
    rc = FlushPendingWrites();
    if (rc != ZX_OK) return rc;
  }
  g.pending.emplace_back(f.reg, byte);
  // The pair stays queued only for a cached non-volatile register, with no flush asked and room
  // left. A volatile or unshadowed register, a flush, or a queue reaching 25 pairs sends
  // everything now.
  if (!flush && g.pending.size() < kMaxPending && e && !e->isVolatile) {
    g.shadow[f.reg] = byte;
    return ZX_OK;
  }
  rc = FlushPendingWrites();
  // The shadow takes the byte only once it has gone out.
  if (rc == ZX_OK && e) g.shadow[f.reg] = byte;
  return rc;
}

// Field 29 is all of register 0x0d, which both programs below set to 255. Any other value on a
// direct read sets deviceLost. While that flag is set, register and memory calls fail with
// ZX_E_DEVICE_LOST.
int CheckDeviceLost() {
  Globals& g = G();
  if (g.deviceLost) return ZX_E_DEVICE_LOST;
  uint32_t value = 0;
  const int rc = ReadRegField(29, value, kDirect);
  if (rc != ZX_OK) return rc;
  if (value != 255) {
    g.deviceLost = true;
    return ZX_E_DEVICE_LOST;
  }
  return ZX_OK;
}

// Each request carries at most 58 zero bytes (at least 2) and copies reply bytes from 1 on.
// Example: 130 bytes from 0x100 go as 58 at 0x100, 58 at 0x13A and 14 at 0x174. Addresses are cut
// to 16 bits.
int ReadChipMemory(uint32_t address, uint32_t length, uint8_t* buffer) {
  if (G().deviceLost) return ZX_E_DEVICE_LOST;
  uint32_t done = 0;
  while (done < length) {
    const uint32_t piece = std::min(kMemoryPiece, length - done);
    uint8_t request[kMemoryPiece] = {};
    uint8_t reply[kPacketBytes];
    const int rc = MapDeviceLost(SendChipCommand(kOpReadMemory, static_cast<uint16_t>(address + done),
                                                 std::span<const uint8_t>(request, std::max<uint32_t>(piece, 2)),
                                                 reply));
    if (rc != ZX_OK) return rc;
    std::memcpy(buffer + done, reply + 1, piece);
    done += piece;
  }
  return ZX_OK;
}

// SendChipCommand splits the bytes into packets of at most 58.
int WriteChipMemory(uint32_t address, std::span<const uint8_t> bytes) {
  if (G().deviceLost) return ZX_E_DEVICE_LOST;
  return MapDeviceLost(SendChipCommand(kOpWriteMemory, static_cast<uint16_t>(address), bytes, nullptr));
}

int ReadMemoryDirectory() {
  return ReadChipMemory(0, static_cast<uint32_t>(G().directory.size()), G().directory.data());
}

// Directory: byte 5 the validity mark, byte 1 the entry count (at most 25 are used), then pairs
// from byte 8 of record id and address in 4-byte units. A pair (21, 0x10) puts record 21 at 64,
// and the first match wins.
int RecordAddress(int id, uint32_t& address) {
  const auto& d = G().directory;
  if (d[5] != kDirectoryValid) return ZX_E_BAD_CHIP;
  const int entries = std::min<int>(d[1], 25);
  for (int i = 0; i < entries; ++i) {
    if (d[8 + 2 * i] == id) {
      address = d[9 + 2 * i] * 4u;
      return ZX_OK;
    }
  }
  return ZX_E_NO_RECORD;
}

namespace {
// Record 23 goes through its own functions instead.
bool RecordIdValid(int id) { return id == 16 || id == 18 || id == 20 || id == 21 || id == 22; }
constexpr uint32_t kLatentRecordLimit = 565;
}  // namespace

int ReadRecord(int id, uint8_t* buffer, uint32_t& size) {
  if (!RecordIdValid(id)) return ZX_E_BAD_ARGUMENT;
  uint32_t address = 0;
  int rc = RecordAddress(id, address);
  if (rc != ZX_OK) return rc;
  if (id == 22) {
    // The latent template: its length in 4-byte units leads the record.
    uint8_t header[4];
    rc = ReadChipMemory(address, 4, header);
    if (rc != ZX_OK) return rc;
    // The length comes first: a length past the limit is -20 whatever the marker.
    const uint32_t length = header[0] * 4u;
    if (length >= kLatentRecordLimit || length > size) return ZX_E_BUFFER_TOO_SMALL;
    if (header[1] == 0) return ZX_E_NO_TEMPLATE;
    // A length byte under 2 (under 8 bytes) is a damaged record.
    if (header[1] != kRecordMarker || header[0] < 2) return ZX_E_BAD_RECORD;
    rc = ReadChipMemory(address, length, buffer);
    if (rc != ZX_OK) return rc;
    if (buffer[1] != kRecordMarker) return ZX_E_BAD_RECORD;
    size = length;
    return ZX_OK;
  }
  // The whole caller buffer is read first; byte 0 then gives the record length in bytes, header
  // included. Record 21 with two values has length 5.
  if (size == 0) return ZX_E_BUFFER_TOO_SMALL;
  rc = ReadChipMemory(address, size, buffer);
  if (rc != ZX_OK) return rc;
  const uint32_t length = buffer[0];
  if (length > size) return ZX_E_BUFFER_TOO_SMALL;
  if (buffer[1] != kRecordMarker) return ZX_E_BAD_RECORD;
  size = length;
  return ZX_OK;
}

// Byte 1 is cleared, the record is written, read back and compared, and only then is the marker
// set. A record stopped before that is refused by ReadRecord. The caller's byte 1 is ignored.
int WriteRecord(int id, std::span<const uint8_t> bytes) {
  if (!RecordIdValid(id)) return ZX_E_BAD_ARGUMENT;
  if (bytes.size() < 2) return ZX_E_BAD_ARGUMENT;
  uint32_t address = 0;
  int rc = RecordAddress(id, address);
  if (rc != ZX_OK) return rc;
  std::vector<uint8_t> record(bytes.begin(), bytes.end());
  record[1] = 0;  // valid only once verified
  rc = WriteChipMemory(address, record);
  if (rc != ZX_OK) return rc;
  std::vector<uint8_t> back(record.size());
  rc = ReadChipMemory(address, static_cast<uint32_t>(back.size()), back.data());
  if (rc != ZX_OK) return rc;
  if (back != record) return ZX_E_VERIFY;
  const uint8_t marker[1] = {kRecordMarker};
  return WriteChipMemory(address + 1, marker);
}

// 64 bytes at an offset within record 23, with no length or marker check.
int ReadRecord23(uint32_t offset, uint8_t* out64) {
  uint32_t address = 0;
  const int rc = RecordAddress(23, address);
  if (rc != ZX_OK) return rc;
  return ReadChipMemory(address + offset, 64, out64);
}

int WriteRecord23(uint32_t offset, const uint8_t* in64) {
  uint32_t address = 0;
  const int rc = RecordAddress(23, address);
  if (rc != ZX_OK) return rc;
  return WriteChipMemory(address + offset, std::span<const uint8_t>(in64, 64));
}

bool GeometryOf(int chipType, uint32_t& width, uint32_t& height) {
  switch (chipType) {
    case 4: case 6: case 8: case 9: width = 256; height = 360; return true;
    case 5: case 7: width = 208; height = 288; return true;
    default: return false;
  }
}

// Without 0xEE at byte 22 nothing changes. Nonzero bytes override: 19..21 register defaults, 23
// the orientation (below 4 only), 24..26 the grey table, 27 the column fix, 28 and 29 the width
// and height in units of 2, and 30 the chip type.
int ReadFactoryBlock() {
  Globals& g = G();
  uint8_t b[64];
  const int rc = ReadRecord23(0, b);
  // Without a factory block every default stays.
  if (rc == ZX_E_NO_RECORD) return ZX_OK;
  if (rc != ZX_OK) return rc;
  if (b[22] != 0xEE) return ZX_OK;
  if (b[32] == 0) {
    // The settings table from the factory's base values and 2-bit increments.
    int s = static_cast<int8_t>(b[2]), t = b[0], u = b[1];
    Setting p[32];
    int k = 0;
    // Each byte gives two points. After each point s grows by the low 2 bits and u by the next 2.
    // Example: s = -2 and byte 0x06 give {-1, 2, t, u}, then {0, 0, t, u + 1}.
    for (int i = 3; i <= 18; ++i) {
      uint8_t byte = b[i];
      for (int twice = 0; twice < 2; ++twice) {
        p[k++] = {s < 0 ? -1 : 0, s < 0 ? -s : s, t, u};
        s += byte & 3;
        byte >>= 2;
        u += byte & 3;
        byte >>= 2;
      }
    }
    g.settings.assign(32, Setting{});
    // Every third point, p[0] to p[30], fills three places: 10..20 as is, 10 down to 0 with fourth
    // - 2, and 31 down to 21 with fourth + 2. Index 10 ends as p[0].
    for (int i = 0; i <= 10; ++i) {
      Setting low = p[3 * i], high = p[3 * i];
      low.fourth -= 2;
      high.fourth += 2;
      g.settings[10 - i] = low;
      g.settings[31 - i] = high;
      g.settings[10 + i] = p[3 * i];
    }
    g.settings[10] = p[0];
    g.totalSettings = 32;
  }
  if (b[23] < 4) g.orientation = b[23];
  if (b[20]) g.default47 = b[20];
  if (b[19]) g.default48 = b[19];
  if (b[21]) g.default46 = b[21];
  if (b[26]) BuildGreyTable(b[24], b[25], b[26]);
  if (b[29]) g.height = b[29] * 2u;
  if (b[28]) g.width = b[28] * 2u;
  if (b[27]) g.columnFix = true;
  if (b[30]) g.chipType = b[30];
  // The work area and the defect tables hold at most a 256 x 360 sensor.
  if (g.width > 256 || g.height > 360 || g.width < 64 || g.height < 64) return ZX_E_STATE;
  return ZX_OK;
}

// Field 29 goes out at once because register 0x0d is volatile. The other six writes queue, with
// field 118 set to 1 then 0 as two pairs, and they reach the chip in order when the refreshed read
// of field 34 (bits 7..2 of 0x0f) flushes.
int PowerUpProgram() {
  Globals& g = G();
  const std::pair<int, uint32_t> program[] = {{29, 255}, {103, 1}, {118, 1}, {118, 0}, {33, 1}, {30, 1}, {114, 0}};
  for (auto [field, value] : program) {
    const int rc = WriteRegField(field, value, 0);
    if (rc != ZX_OK) return rc;
  }
  uint32_t id = 0;
  const int rc = ReadRegField(34, id, kRefresh);
  if (rc != ZX_OK) return rc;
  switch (id) {
    case 27: g.chipType = 7; break;
    case 28: g.chipType = 5; break;
    case 37: g.chipType = 4; break;
    case 38: g.chipType = 6; break;
    case 39: g.chipType = 8; break;
    case 40: g.chipType = 9; break;
    default: return ZX_E_NO_CHIP_TYPE;
  }
  return ZX_OK;
}

// Fields 48, 47 and 46 take the factory values, else 12, 8 and 7. The final flush sends the whole
// queue.
int LoadDefaultRegisters() {
  const Globals& g = G();
  const std::pair<int, uint32_t> program[] = {{57, 0}, {124, 1}, {48, g.default48}, {47, g.default47},
                                              {46, g.default46}, {82, 1}, {11, 6}, {9, 7}, {1, 30}, {0, 0}, {67, 7}};
  for (auto [field, value] : program) {
    const int rc = WriteRegField(field, value, 0);
    if (rc != ZX_OK) return rc;
  }
  return WriteRegField(29, 255, 1);
}

// value - 5 wraps on 8 bits before the clamp: 220 gives 215, 100 gives 205, and 3 gives 254 and so
// 246. Register 0xf7 is unshadowed, so the flush first reads its old byte directly.
int WriteField132Below(uint32_t value) {
  return WriteRegField(132, std::clamp<uint32_t>(static_cast<uint8_t>(value - 5), 205, 246), 1);
}

// saved takes the chip's value even when the write then fails.
int TrimField132(uint32_t& saved) {
  const int rc = ReadRegField(132, saved, kDirect);
  return rc != ZX_OK ? rc : WriteField132Below(saved);
}

// Fields 30, 33 and 12 queue, and field 31 flushes all four in one packet. chipState changes only
// after that send succeeds.
int SetChipPower(uint32_t state) {
  if (state != ZX_CHIP_STANDBY && state != ZX_CHIP_ACTIVE) return ZX_E_BAD_ARGUMENT;
  const uint32_t v = state == ZX_CHIP_ACTIVE ? 1 : 0;
  for (int field : {30, 33, 12}) {
    const int rc = WriteRegField(field, v, 0);
    if (rc != ZX_OK) return rc;
  }
  const int rc = WriteRegField(31, v, 1);
  if (rc != ZX_OK) return rc;
  G().chipState = state;
  return ZX_OK;
}

}  // namespace mxi
