// The sensor's configuration: the configuration text (a replacing file or
// the built-in text), the patch download, the model match, the model's
// parameters, and the manual calibration file.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plat/clock.h"
#include "plat/paths.h"
#include "protocol.h"
#include "vutil/persistent_setting.h"
#include "vutil/vtrace.h"
#include "zyn101_sensor.h"

namespace zynsvc {

using vutil::kChSensor;
using vutil::kError;
using vutil::tracef;
using vutil::VLocker;

namespace {

// Line buffer size: a longer line comes back from readLine in pieces, the rest on the next call.
constexpr size_t kLineRoom = 1024;
// Bytes beyond this in one record are dropped, with a single trace per download.
constexpr size_t kPatchRecordBytes = 32768;
// Example: a 1200-byte record at address A goes out as pieces of 500, 500 and 200 bytes at A, A +
// 500 and A + 1000.
constexpr uint16_t kPatchPiece = 500;
// Polled every 100 ms.
constexpr uint32_t kCalibrationWaitMs = 60000;
constexpr int kManualCalibrationItems = 28;
constexpr char kEtx = 0x03;  // ends a patch body

bool startsWith(const char* line, const char* prefix) { return std::strncmp(line, prefix, std::strlen(prefix)) == 0; }

int hexDigit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "id=value" in C notation: false when the leading number is not followed by "=".
bool parameterLine(const char* line, long& id, long& value) {
  char* end = nullptr;
  id = std::strtol(line, &end, 0);
  if (end == line || *end != '=') return false;
  const char* v = end + 1;
  value = std::strtol(v, &end, 0);
  return end != v;
}


// The low five bits of v in reverse order, the other bits kept.
uint32_t reverseLowFive(uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; i < 5; ++i)
    if (v & (1u << i)) r |= 1u << (4 - i);
  return (v & ~0x1Fu) | r;
}


// A section's scan-line test "E[-end](<|>)F:G[-last]": columns E..end against
// columns G..last of one line, with the margin F.
struct ScanRange {
  int e = 0, end = 0, g = 0, last = 0, f = 0;
  char op = 0;
};

// False when the text is no such test or names a column outside the line.
bool parseRange(const char* spec, ScanRange& r) {
  // Example: "3-5>10:20-22" gives e 3, end 5, op '>', f 10, g 20, last 22. A single column, as in
  // "3>10:20", sets end equal to e.
  char* p = nullptr;
  r.e = static_cast<int>(std::strtol(spec, &p, 10));
  if (p == spec) return false;
  r.end = r.e;
  if (*p == '-') r.end = static_cast<int>(std::strtol(p + 1, &p, 10));
  r.op = *p;
  if (r.op != '<' && r.op != '>') return false;
  r.f = static_cast<int>(std::strtol(p + 1, &p, 10));
  if (*p != ':') return false;
  const char* g = p + 1;
  r.g = static_cast<int>(std::strtol(g, &p, 10));
  if (p == g) return false;
  r.last = r.g;
  if (*p == '-') r.last = static_cast<int>(std::strtol(p + 1, &p, 10));
  auto inLine = [](int c) { return c >= 0 && c < static_cast<int>(kPrintLineColumns); };
  return inLine(r.e) && inLine(r.end) && inLine(r.g) && inLine(r.last);
}

// Whether the scan line passes the test (an all-zero test passes when the
// setting useDefaultConfig asks for it).
bool rangeFits(const ScanRange& r, const uint8_t* line) {
  if (r.e == 0 && r.end == 0 && r.f == 0 && r.g == 0 && r.last == 0 &&
      vutil::PersistentSetting("Zyn101", "useDefaultConfig", 0).number() != 0)
    return true;
  // Bytes count as signed: 0xF0 is −16. For '>', every column j must beat every column i by more
  // than f; '<' reverses the roles. Example: f 10, v(j) 40, v(i) 25 passes because 40 > 35.
  auto v = [&](int c) { return static_cast<int>(static_cast<int8_t>(line[c])); };
  for (int j = r.e; j <= r.end; ++j)
    for (int i = r.g; i <= r.last; ++i)
      if (r.op == '>' ? !(v(j) > v(i) + r.f) : !(v(i) > v(j) + r.f)) return false;
  return true;
}

}  // namespace

// ---- the configuration text

std::unique_ptr<ConfigText> ConfigText::fromMemory(const char* text, size_t length) {
  if (!text) return nullptr;
  std::unique_ptr<ConfigText> source(new ConfigText);
  source->data_ = text;
  source->length_ = length;
  return source;
}

std::unique_ptr<ConfigText> ConfigText::fromFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return nullptr;
  std::unique_ptr<ConfigText> source(new ConfigText);
  source->file_ = file;
  return source;
}

ConfigText::~ConfigText() {
  if (file_) std::fclose(file_);
}

// File mode keeps the newline that fgets reads; memory mode drops "\n" and a "\r" before it. At
// the end of the text, both return false.
bool ConfigText::readLine(char* buffer, size_t size) {
  if (size == 0) return false;
  if (file_) return std::fgets(buffer, static_cast<int>(size), file_) != nullptr;
  if (at_ >= length_) return false;
  size_t n = 0;
  while (at_ < length_ && data_[at_] != '\n' && n + 1 < size) buffer[n++] = data_[at_++];
  if (at_ < length_ && data_[at_] == '\n') {
    ++at_;
    if (n > 0 && buffer[n - 1] == '\r') --n;
  }
  buffer[n] = '\0';
  return true;
}

// Memory mode skips whitespace and reads digits only, wrapping at 32 bits and then truncating to
// 16: "70000" becomes 4464.
bool ConfigText::readNumber(uint16_t& value) {
  if (file_) return std::fscanf(file_, "%hu", &value) == 1;
  while (at_ < length_ && std::isspace(static_cast<unsigned char>(data_[at_]))) ++at_;
  if (at_ >= length_ || !std::isdigit(static_cast<unsigned char>(data_[at_]))) return false;
  unsigned long v = 0;
  while (at_ < length_ && std::isdigit(static_cast<unsigned char>(data_[at_])))
    v = (v * 10 + static_cast<unsigned long>(data_[at_++] - '0')) & 0xFFFFFFFFul;
  value = static_cast<uint16_t>(v);
  return true;
}

int ConfigText::nextChar() {
  if (file_) return std::fgetc(file_);
  return at_ < length_ ? static_cast<unsigned char>(data_[at_++]) : -1;
}

// A named file is tried first, then zyn101Config in the program folder. That fallback applies only
// when a name is set; an empty setting goes straight to the built-in text.
std::unique_ptr<ConfigText> openConfigText() {
  const std::string named = vutil::PersistentSetting("Zyn101", "Config", "").text();
  if (!named.empty()) {
    if (auto text = ConfigText::fromFile(plat::paths::ToLinux(named).string())) return text;
    if (auto text = ConfigText::fromFile((plat::paths::ProgramFolder() / "zyn101Config").string())) return text;
    tracef(kChSensor | kError, false, "configuration file [%s] not found, the built-in configuration serves",
           named.c_str());
  }
  return ConfigText::fromMemory(builtinConfigText(), builtinConfigTextLength());
}

// ---- configure

int32_t zyn101Sensor_zynsvc::configure(ConfigText* text, bool disableFlashUpdate) {
  if (!isOpen()) return kStatusSensorDeleted;
  vutil::VCounterGuard inside(callsInProgress());
  // A configured sensor, a configure already pending, or a missing text all return the stored
  // status without running again.
  if (configured_ || m_configureStatus == kStatusPrintPending || !text) return m_configureStatus;
  // Set before the command lock is taken, so a concurrent call returns pending instead of queuing
  // a second run.
  m_configureStatus = kStatusPrintPending;
  if (!comm_) return m_configureStatus = kStatusSensorDisconnected;
  VLocker lock(&commandLock_);
  lock.lock(plat::kInfinite);
  // runConfigure may set these; configure reads them afterwards to choose the stored status.
  calWaitTimedOut_ = false;
  noModelMatched_ = false;
  int32_t stored = -1;  // a status the run leaves other than its result
  int32_t result = kStatusFailed;
  try {
    result = runConfigure(text, disableFlashUpdate);
  } catch (const std::bad_alloc&) {
    result = kStatusNoMemory;
  }
  // A run that ends without configuring keeps the reason as its status.
  if (result == kStatusPrintReady && !configured_ && calWaitTimedOut_) stored = kStatusHardwareNotReady;
  if (result == kStatusPrintReady && !configured_ && noModelMatched_) stored = kStatusUnknownHardware;
  m_configureStatus = stored != -1 ? stored : result;
  tracef(kChSensor, true, "zyn101Sensor_zynsvc::configure - status %ld, model [%s]", static_cast<long>(result),
         modelName_.c_str());
  return result;
}

void zyn101Sensor_zynsvc::tuneUSBPower() {
  tracef(kChSensor, true, "zyn101Sensor_zynsvc::tuneUSBPower - start");
  // The TCR setting, 133 when unset, goes into parameter 90 and into the second register write.
  const int32_t tcr = vutil::PersistentSetting("zyn201", "TCR", 133).number();
  SetParam(90, static_cast<int16_t>(tcr));
  Poke(0xFF9006, 128, 1);
  Poke(0xFF9004, static_cast<uint32_t>(tcr), 1);
  tracef(kChSensor, true, "zyn101Sensor_zynsvc::tuneUSBPower - end");
}

// Scans up to the first "$A", then reads the records. Each "$A" followed by four hex digits sets
// the record's address; hex pairs form its bytes; '$' or ETX sends the record. The trailer and the
// patch_init line follow ETX, and the entry address from that line goes out as a final command.
// The status is written only on failure.
bool zyn101Sensor_zynsvc::downloadPatch(ConfigText* text, int32_t* status) {
  // The body: STX, "$A" and its four digits, then records up to ETX, then the trailer.
  int c = 0;
  int previous = 0;
  while ((c = text->nextChar()) != -1 && !(previous == '$' && c == 'A')) previous = c;
  if (c == -1) return *status = kStatusConfigCorrupt, false;
  // The first "$A" and its four characters are a header: inRecord stays false, so nothing is sent
  // until the next '$'.
  for (int i = 0; i < 4; ++i) text->nextChar();
  std::vector<uint8_t> record;
  record.reserve(kPatchRecordBytes);
  bool inRecord = false, dropped = false;
  uint16_t address = 0;
  auto flush = [&]() -> bool {
    // When inRecord is false, the loop does not run and the buffer is only cleared. The 10-byte
    // command carries the command code at offset 4, the address at 6 and the length at 8; the
    // uint16 address wraps. A reply must be exactly 8 bytes with bytes 6 and 7 both zero.
    for (size_t sent = 0; inRecord && sent < record.size(); sent += kPatchPiece) {
      const auto n = static_cast<uint16_t>(std::min<size_t>(kPatchPiece, record.size() - sent));
      std::vector<uint8_t> command(10u + n, 0);
      put16(command.data() + 4, kCmdDownloadPatch);
      put16(command.data() + 6, static_cast<uint16_t>(address + sent));
      put16(command.data() + 8, n);
      std::memcpy(command.data() + 10, record.data() + sent, n);
      uint8_t reply[8] = {};
      int32_t s = 0;
      if (sendReceiveMessage(&s, command.data(), static_cast<uint32_t>(command.size()), reply, sizeof reply, -1) !=
              sizeof reply ||
          reply[6] != 0 || reply[7] != 0)
        return false;
    }
    record.clear();
    return true;
  };
  int high = -1;
  for (;;) {
    c = text->nextChar();
    if (c == -1) return *status = kStatusConfigCorrupt, false;
    // A '$' other than "$A" ends the current record and leaves inRecord false, so the digits after
    // it are skipped until the next "$A".
    if (c == '$' || c == kEtx) {
      if (!flush()) return *status = kStatusPokeFailed, false;
      inRecord = false;
      high = -1;
      if (c == kEtx) break;
      const int kind = text->nextChar();
      if (kind == 'A') {
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
          const int d = hexDigit(text->nextChar());
          if (d < 0) return *status = kStatusConfigCorrupt, false;
          value = value * 16 + static_cast<unsigned>(d);
        }
        address = static_cast<uint16_t>(value);
        inRecord = true;
      } else if (kind == -1) {
        return *status = kStatusConfigCorrupt, false;
      }
      continue;
    }
    const int d = hexDigit(c);
    // A non-hex character drops a pending high nibble: "4 1" yields no byte, and '1' starts a new
    // pair.
    if (!inRecord || d < 0) {
      high = -1;
      continue;
    }
    if (high < 0) {
      high = d;
      continue;
    }
    // Example: "3F" appends 0x3F.
    if (record.size() < kPatchRecordBytes)
      record.push_back(static_cast<uint8_t>(high * 16 + d));
    else if (!dropped)
      dropped = true, tracef(kChSensor | kError, false, "patch record at 0x%04x longer than %zu bytes: cut", address,
                             kPatchRecordBytes);
    high = -1;
  }
  // The trailer "$S" + digits is read and ignored up to the end of the line.
  while ((c = text->nextChar()) != -1 && c != '\n') {
  }
  char line[kLineRoom];
  unsigned entry = 0;
  // The entry address is read as hex from a line "patch_init 0x…" that must follow the trailer.
  if (!text->readLine(line, sizeof line) || !startsWith(line, "patch_init") ||
      std::sscanf(line, "patch_init 0x%x", &entry) != 1) {
    tracef(kChSensor | kError, false, "Failed to get the address of patch_init");
    return *status = kStatusConfigCorrupt, false;
  }
  // The closing command leaves the length field 0; its 510 bytes equal the 10-byte header plus one
  // full 500-byte piece.
  uint8_t command[510] = {};
  put16(command + 4, kCmdDownloadPatch);
  put16(command + 6, static_cast<uint16_t>(entry));
  uint8_t reply[8] = {};
  int32_t s = 0;
  if (sendReceiveMessage(&s, command, sizeof command, reply, sizeof reply, -1) != sizeof reply || reply[6] != 0 ||
      reply[7] != 0)
    return *status = kStatusPokeFailed, false;
  return true;
}

int32_t zyn101Sensor_zynsvc::runConfigure(ConfigText* text, bool disableFlashUpdate) {
  // Six words from 0x1FE8 to 0x1FFC go to the trace only; a failed peek is skipped.
  for (uint32_t address = 0x1FE8; address <= 0x1FFC; address += 4) {
    uint32_t value = 0;
    if (Peek(address, &value, 4))
      tracef(kChSensor, true, "Sensor data at address 0x%08x = 0x%08x", address, value);
  }
  // 1 and 0 end the run; any other value selects the chip block in the text.
  const int16_t chip = chipTypeFromSensor();
  if (chip == 1) return kStatusUnsupportedHardware;
  if (chip == 0) return kStatusSensorDisconnected;

  char line[kLineRoom];
  bool found = false;
  // A chip block's header names its chip type in decimal.
  while (!found && text->readLine(line, sizeof line)) {
    char* end = nullptr;
    found = startsWith(line, "46=") && std::strtol(line + 3, &end, 10) == chip && end != line + 3;
  }
  // Without a block for this chip, disableFlashUpdate yields PrintReady without configuring.
  if (!found) return disableFlashUpdate ? kStatusPrintReady : kStatusOldConfigFile;

  vutil::VString version;
  if (!getVerisonString(&version)) return kStatusHardwareFailure;
  isp_ = std::strstr(version.text(), "ISP") != nullptr;
  int16_t flash = 0;
  // Counts as flash-based when parameter 40 cannot be read or is non-zero.
  flashBased_ = !GetParam(40, &flash) || flash != 0;

  uint16_t major = 0, minor = 0;
  // The configuration version is two numbers after the chip header; a failed read leaves 0, and
  // the rest of that line is skipped.
  text->readNumber(major);
  text->readNumber(minor);
  for (int c = text->nextChar(); c != -1 && c != '\n'; c = text->nextChar()) {
  }
  configMajor_ = major, configMinor_ = minor;

  fwMajor_ = fwMinor_ = fwBuild_ = 0;
  // Example: "ver 3.61b" gives major 3, minor 61 and build 2 (the letter b). Without a letter
  // after the minor, the build is 0.
  if (const char* ver = std::strstr(version.text(), "ver")) {
    const char* p = ver + 3;
    while (*p == ' ') ++p;
    char* end = nullptr;
    fwMajor_ = static_cast<uint16_t>(std::strtoul(p, &end, 10));
    if (*end == '.') {
      fwMinor_ = static_cast<uint16_t>(std::strtoul(end + 1, &end, 10));
      const char b = *end;
      fwBuild_ = b >= 'A' && b <= 'Z' ? static_cast<uint16_t>(b - 'A' + 1)
                 : b >= 'a' && b <= 'z' ? static_cast<uint16_t>(b - 'a' + 1)
                                        : 0;
    }
  }
  comm_->setVersion(fwMajor_, fwMinor_, fwBuild_);
  // Example: firmware 3.60 against configuration 3.61 needs an update; ISP mode always does.
  updateNeeded_ = isp_ || fwMajor_ < configMajor_ || (fwMajor_ == configMajor_ && fwMinor_ < configMinor_);
  // In ISP mode nothing more is read or set: the sensor counts as configured with a 4000 reset
  // wait.
  if (isp_) {
    resetWait_ = 4000;
    configured_ = true;
    return kStatusPrintReady;
  }

  int16_t calibrating = 0;
  // A timeout is only recorded here. The run goes on and ends early at the next point that checks
  // calWaitTimedOut_.
  if (GetParam(20, &calibrating) && calibrating != 0) {
    const uint32_t started = plat::TickCount();
    plat::Sleep(100);
    while (GetParam(20, &calibrating) && calibrating != 0) {
      const uint32_t elapsed = plat::TicksSince(started, plat::TickCount());
      if (elapsed > kCalibrationWaitMs) {
        m_configureStatus = kStatusHardwareNotReady;
        tracef(kChSensor | kError, false,
               "cal timeout after %ld ms, m_configureStatus = ZYNTANDEM_SENSOR_printErrorHardwareNotReady",
               static_cast<long>(elapsed));
        calWaitTimedOut_ = true;
        break;
      }
      plat::Sleep(100);
    }
  }

  // Patches, up to the first model section.
  for (;;) {
    // Reading stops at the first "39=" model header, which stays in line for the model walk below.
    if (!text->readLine(line, sizeof line)) return kStatusConfigCorrupt;
    if (startsWith(line, "39=")) break;
    if (!startsWith(line, "patch")) continue;
    int pMajor = 0, pMinor = 0, pBuild = 0;
    if (std::sscanf(line, "patch %d %d %d", &pMajor, &pMinor, &pBuild) != 3) continue;
    // Only a patch for the exact firmware major.minor with a higher build applies. Example:
    // firmware 3.61b (build 2) takes "patch 3 61 3" but skips "patch 3 61 2".
    if (pMajor != fwMajor_ || pMinor != fwMinor_ || pBuild <= fwBuild_) continue;
    // A sensor that already reports a build letter is reset instead of patched. The resulting
    // HardwareNotReady is stored without configured_, so a later configure runs again.
    if (fwBuild_ > 0) {
      if (!reset()) return kStatusHardwareFailure;
      tracef(kChSensor, true,
             "zyn101Sensor_zynsvczyn101Sensor: sensor reset initiated, return ZYNTANDEM_SENSOR_printErrorHardwareNotReady");
      return kStatusHardwareNotReady;
    }
    if (calWaitTimedOut_) return kStatusHardwareNotReady;
    int32_t status = 0;
    if (!downloadPatch(text, &status)) return status;
  }

  int16_t sensorID = 0;
  // A second read is tried before the sensor counts as unknown hardware.
  if (!GetParam(17, &sensorID) && !GetParam(17, &sensorID)) return kStatusUnknownHardware;
  int16_t flex = 0;
  // An unreadable or zero parameter 84 is cached as 4 without writing it to the sensor.
  if (!GetParam(84, &flex) || flex == 0) params_[84] = 4, valid_[84] = 1;

  // Example: "39=Name A\r\n" gives "Name A".
  auto takeModelName = [&](const char* header) {
    vutil::VString name;
    std::string copy(header + 3);
    while (!copy.empty() && (copy.back() == '\n' || copy.back() == '\r' || copy.back() == ' ')) copy.pop_back();
    name.assignFromLine(copy.data());
    modelName_ = name.text();
  };
  auto scanLine = [&](uint32_t mode) {
    // The flag is false only while the scan line is taken.
    notInCalibration_ = false;
    std::unique_ptr<vutil::ScanLine> scan = GetScanLine(mode);
    notInCalibration_ = true;
    return scan;
  };
  auto skipToSection = [&]() {
    while (text->readLine(line, sizeof line))
      if (startsWith(line, "39=")) return true;
    return false;
  };

  // The sensor already knows its id: walk the sections to the "17=" line that matches it, then
  // skip that section's two test lines.
  if (sensorID != 0) {
    for (;;) {
      takeModelName(line);
      long id = 0, value = 0;
      if (!text->readLine(line, sizeof line) || !startsWith(line, "17=") || !parameterLine(line, id, value))
        return kStatusConfigCorrupt;
      if (value == sensorID) break;
      if (!skipToSection()) return kStatusConfigCorrupt;
    }
    if (!text->readLine(line, sizeof line) || !text->readLine(line, sizeof line)) return kStatusConfigCorrupt;
    int16_t ignored = 0;
    GetParam(1, &ignored);
    if (!scanLine(1)) {
      reset();
      return kStatusHardwareFailure;
    }
  } else {
    // No id and a timed-out calibration wait: nothing is matched, and configure stores
    // HardwareNotReady.
    if (calWaitTimedOut_) return kStatusPrintReady;
    calibrated_ = false;
    int16_t ignored = 0;
    GetParam(1, &ignored);
    std::unique_ptr<vutil::ScanLine> scan;
    // Firmware "3.61" that is not flash-based gets parameter 92 set and scan mode 0; all others
    // use mode 1.
    if (!std::strstr(version.text(), "3.61") || flashBased_) {
      scan = scanLine(1);
    } else {
      SetParam(92, 1);
      scan = scanLine(0);
    }
    if (!scan) {
      reset();
      return kStatusHardwareFailure;
    }
    int16_t gpio = 0;
    if (!GetParam(9, &gpio)) return kStatusHardwareFailure;
    for (;;) {
      takeModelName(line);
      char range[kLineRoom], mask[kLineRoom];
      long id = 0, candidate = 0;
      if (!text->readLine(line, sizeof line) || !startsWith(line, "17=") || !parameterLine(line, id, candidate))
        return kStatusConfigCorrupt;
      ScanRange scanRange;
      if (!text->readLine(range, sizeof range) || !startsWith(range, "38=") || !parseRange(range + 3, scanRange))
        return kStatusConfigCorrupt;
      if (!text->readLine(mask, sizeof mask) || !startsWith(mask, "37=")) return kStatusConfigCorrupt;
      char* p = nullptr;
      const unsigned long maskBits = std::strtoul(mask + 3, &p, 0);
      if (*p != ',') return kStatusConfigCorrupt;
      const unsigned long maskValue = std::strtoul(p + 1, &p, 0);
      // Firmware major 0 skips the column test. Example mask: gpio 0x35 with "37=0x0F,0x05" gives
      // 0x35 & 0x0F = 0x05, a match.
      const bool rangeOk = fwMajor_ == 0 || rangeFits(scanRange, scan->channels());
      const bool maskOk = (static_cast<unsigned long>(static_cast<uint16_t>(gpio)) & maskBits) == maskValue;
      if (rangeOk && maskOk) {
        // The matched id goes to the sensor and into the cache; id 8 also tunes USB power.
        SetParam(17, static_cast<int16_t>(candidate));
        sensorID = static_cast<int16_t>(candidate);
        params_[17] = sensorID, valid_[17] = 1;
        if (sensorID == 8) tuneUSBPower();
        break;
      }
      if (!skipToSection()) {
        configured_ = false;
        noModelMatched_ = true;
        // disableFlashUpdate turns a failed match into PrintReady for the caller, while configure
        // stores UnknownHardware.
        return disableFlashUpdate ? kStatusPrintReady : kStatusUnknownHardware;
      }
    }
  }

  // The model's parameters, up to the next section or a line that is none.
  ColumnLayout layout;
  while (text->readLine(line, sizeof line)) {
    long id = 0, value = 0;
    if (startsWith(line, "39=") || !parameterLine(line, id, value)) break;
    const bool set = SetParam(static_cast<uint16_t>(id), static_cast<int16_t>(value));
    // A rejected write of id 47 or 48 reaches the layout as −1.
    if ((id == 47 || id == 48) && !set) value = -1;
    layout.take(static_cast<uint16_t>(id), static_cast<int16_t>(value));
  }
  layout_ = layout;
  int16_t v = 0;
  // Defaults when unreadable: reset wait 4000, divisor 1, bias 128, key byte 0.
  resetWait_ = GetParam(42, &v) ? v : 4000;
  offsetDivisor_ = GetParam(60, &v) ? v : 1;
  offsetBias_ = GetParam(74, &v) ? v : 128;
  keyByte_ = GetParam(65, &v) ? v : 0;
  if (sensorID == 8) {
    const int32_t calibration = calibrate(false);
    // A failed calibration returns its status with configured_ still false.
    if (calibration != kStatusSuccess) return calibration;
  }
  configured_ = true;
  return kStatusPrintReady;
}

// ---- the manual calibration file

void zyn101Sensor_zynsvc::applyManualCalibration() {
  const std::string name = vutil::PersistentSetting("Zyn101", "manualCalFile", "").text();
  if (name.empty()) {
    manualCalLoaded_ = false;
    return;
  }
  // Marked as loaded even when the file then fails to open or parse.
  manualCalLoaded_ = true;
  std::FILE* file = std::fopen(plat::paths::ToLinux(name).string().c_str(), "r");
  if (!file) {
    tracef(kChSensor | kError, false, "manual calibration file [%s] cannot be opened", name.c_str());
    return;
  }
  // All 28 values or none: a short or malformed file changes no register.
  uint32_t items[kManualCalibrationItems + 1] = {};
  int read = 0;
  for (int i = 1; i <= kManualCalibrationItems; ++i) {
    unsigned value = 0;
    // Comma-separated hex values; the last one has no comma after it.
    if (std::fscanf(file, i < kManualCalibrationItems ? "%x," : "%x", &value) != 1) break;
    items[i] = value;
    ++read;
  }
  std::fclose(file);
  if (read != kManualCalibrationItems) {
    tracef(kChSensor | kError, false,
           "manual calibration file [%s]: only %d of %d values parse, the sensor's own values stay", name.c_str(),
           read, kManualCalibrationItems);
    return;
  }
  // Bit 0 of item 1 decides whether item 1 is written first or after all other writes: 0x0003 goes
  // last.
  const bool lateControl = items[1] & 1;
  if (!lateControl) Poke(0xFF5000, items[1], 2);
  Poke(0xFF500E, items[21], 2);
  const uint32_t words[] = {0xFF5020, 0xFF5024, 0xFF5026, 0xFF5028, 0xFF502A, 0xFF502C, 0xFF502E, 0xFF503C, 0xFF50E0};
  for (int i = 0; i < 9; ++i) Poke(words[i], items[2 + i], 2);
  const uint32_t bytes[] = {0xFF5038, 0xFF5030, 0xFF5034, 0xFF5036, 0xFF503E, 0xFF5032};
  for (int i = 0; i < 6; ++i) Poke(bytes[i], items[11 + i], 1);
  Poke(0xFF5022, items[28], 2);
  Poke(0xFF3000, 0x8000, 2);
  Poke(0xFF3004, 256, 2);
  Poke(0xFF3042, reverseLowFive(items[26]), 1);
  Poke(0xFF3043, reverseLowFive(items[27]), 1);
  if (lateControl) Poke(0xFF5000, items[1], 2);
  uint32_t flags = 0;
  Peek(0xFF9802, &flags, 1);
  // Keeps the low nibble and sets the high nibble: 0x5A becomes 0xFA.
  Poke(0xFF9802, (flags & 0x0F) | 0xF0, 1);
  // Only bits 6 and 7 are kept, for both the register and parameter 18: 0xD5 becomes 0xC0.
  Poke(0xFF9806, items[24] & 0xC0, 1);
  SetParam(18, static_cast<int16_t>(items[24] & 0xC0));
}

}  // namespace zynsvc
