// The USB bridge: 64-byte command packets and reply packets on the bulk
// pipes, frame data, the still-image driver's control codes, finding and
// opening a reader, and the device-lost mapping.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "device.h"
#include "plat/sync.h"

namespace mxi {

namespace {

constexpr int kMaxReaders = 5;

// The event a transfer of this thread waits on. Every transfer has ended
// (completed, or cancelled and waited for) before the next one starts, so one
// event serves them all.
plat::Event& TransferEvent() {
  thread_local plat::Event event = plat::Event::Create("", true, false);
  return event;
}

}  // namespace

bool ReaderControl(plat::DeviceFile& file, uint32_t code, const void* in, uint32_t inLength, void* out,
                   uint32_t outLength, uint32_t* bytes, uint32_t timeoutMs) {
  plat::Event& done = TransferEvent();
  plat::Overlapped ol;
  ol.event = done.Valid() ? &done : nullptr;
  if (file.Control(code, in, inLength, out, outLength, bytes, &ol)) return true;
  if (plat::GetLastError() != plat::kErrorIoPending) return false;
  if (timeoutMs != plat::kInfinite && ol.event && plat::Wait(done, timeoutMs) != plat::WaitStatus::Signaled) {
    // The buffers are the caller's: the request ends before they go.
    file.CancelIo(&ol);
  }
  return file.OverlappedResult(&ol, bytes, true);
}

namespace {

// Aborts a bulk pipe in the driver after a failed or timed-out transfer.
void CancelPipe(uint32_t pipe) {
  ReaderControl(G().reader, MXI_IOCTL_CANCEL_IO, &pipe, sizeof pipe, nullptr, 0, nullptr);
}

void ResetPipe(uint32_t pipe) {
  ReaderControl(G().reader, MXI_IOCTL_RESET_PIPE, &pipe, sizeof pipe, nullptr, 0, nullptr);
}

// Runs one overlapped read or write and waits for it at most `timeoutMs`. A
// transfer that has not ended by then is cancelled and waited for, so that its
// buffer is never written after the call returns. Returns the Windows error
// of the start (kErrorIoPending when it ran) in `startError`.
bool Transfer(bool write, uint8_t* buffer, uint32_t length, uint32_t timeoutMs, uint32_t& bytes,
              uint32_t& startError) {
  plat::DeviceFile& file = G().reader;
  plat::Event& done = TransferEvent();
  plat::Overlapped ol;
  ol.event = done.Valid() ? &done : nullptr;
  bytes = 0;
  const bool started = write ? file.Write(buffer, length, &bytes, &ol) : file.Read(buffer, length, &bytes, &ol);
  startError = started ? plat::kErrorSuccess : plat::GetLastError();
  if (!started && startError != plat::kErrorIoPending) return false;
  bool timedOut = false;
  if (ol.event && plat::Wait(done, timeoutMs) != plat::WaitStatus::Signaled) {
    timedOut = true;
    file.CancelIo(&ol);
  }
  const bool ok = file.OverlappedResult(&ol, &bytes, true);
  return ok && !timedOut;
}

}  // namespace

int MapDeviceLost(int code) {
  if (code == ZX_E_READ || code == ZX_E_WRITE || code == ZX_E_REFUSED) {
    G().deviceLost = true;
    return ZX_E_DEVICE_LOST;
  }
  return code;
}

int BulkWritePacket(const uint8_t* packet, size_t length, uint32_t timeoutMs) {
  if (length != kPacketBytes || !packet || packet[0] == 1) return ZX_E_WRITE;
  if (!G().reader.Valid()) return ZX_E_REFUSED;
  uint8_t copy[kPacketBytes];
  std::memcpy(copy, packet, kPacketBytes);
  uint32_t bytes = 0, startError = 0;
  const bool ok = Transfer(true, copy, kPacketBytes, timeoutMs, bytes, startError);
  if (startError != plat::kErrorSuccess && startError != plat::kErrorIoPending) {
    if (startError == plat::kErrorInvalidHandle || startError == plat::kErrorIoDevice ||
        startError == plat::kErrorDeviceNotConnected)
      return ZX_E_REFUSED;
    CancelPipe(MXI_WRITE_PIPE);
    return ZX_E_WRITE;
  }
  if (!ok || bytes != kPacketBytes) {
    CancelPipe(MXI_WRITE_PIPE);
    return ZX_E_WRITE;
  }
  return ZX_OK;
}

int BulkRead(uint8_t* buffer, uint32_t length, uint32_t timeoutMs) {
  if (!G().reader.Valid()) return ZX_E_READ;
  uint32_t bytes = 0, startError = 0;
  const bool ok = Transfer(false, buffer, length, timeoutMs, bytes, startError);
  if (!ok || bytes != length) {
    CancelPipe(MXI_READ_PIPE);
    ResetPipe(MXI_READ_PIPE);
    return ZX_E_READ;
  }
  return ZX_OK;
}

int SendChipCommand(uint8_t opcode, uint16_t address, std::span<const uint8_t> payload, uint8_t* reply) {
  size_t offset = 0;
  do {
    const size_t piece = std::min(kMaxPayload, payload.size() - offset);
    CommandPacket packet{};
    packet.opcode = opcode;
    packet.addressHigh = static_cast<uint8_t>(address >> 8);
    packet.addressLow = static_cast<uint8_t>(address);
    packet.length = static_cast<uint8_t>(piece);
    if (piece) std::memcpy(packet.payload, payload.data() + offset, piece);
    const int rc = BulkWritePacket(reinterpret_cast<const uint8_t*>(&packet), sizeof packet, kPacketTimeout);
    if (rc != ZX_OK) return rc;
    address = static_cast<uint16_t>(address + piece);
    offset += piece;
  } while (offset < payload.size());
  if (opcode & 0x80) {
    uint8_t local[kPacketBytes];
    uint8_t* into = reply ? reply : local;
    const int rc = BulkRead(into, kPacketBytes, kPacketTimeout);
    if (rc != ZX_OK) return rc;
    if (into[0] != (opcode & 0x7F)) return ZX_E_REPLY;
  }
  return ZX_OK;
}

int ReadRegister(uint8_t reg, uint8_t& value) {
  uint8_t reply[kPacketBytes];
  const uint8_t payload[1] = {reg};
  const int rc = SendChipCommand(kOpReadRegisters, 0, payload, reply);
  if (rc != ZX_OK) return rc;
  value = reply[1];
  return ZX_OK;
}

int WriteRegister(uint8_t reg, uint8_t value) {
  const uint8_t payload[2] = {reg, value};
  return SendChipCommand(kOpWriteRegisters, 0, payload, nullptr);
}

int ReadFrame(uint8_t* buffer, uint32_t size, int mode) {
  const uint32_t blocks = (size + 63) / 64;
  const uint32_t whole = size / 64 * 64;
  const uint32_t rest = size % 64;
  if (mode & 2) {
    const uint8_t flag[1] = {0};
    // Its result is not checked: the reads below report a failure.
    SendChipCommand(kOpStartImage, static_cast<uint16_t>(blocks),
                    std::span<const uint8_t>(flag, (mode & 1) ? 1 : 0), nullptr);
  } else {
    const int rc = WriteRegister((mode & 1) ? MXI_REG_START_MOSAIC : MXI_REG_START_FRAME, 0);
    if (rc != ZX_OK) return rc;
  }
  if (whole > 0) {
    const int rc = BulkRead(buffer, whole, kFrameTimeout);
    if (rc != ZX_OK) return rc;
  }
  if (rest > 0) {
    uint8_t packet[kPacketBytes];
    const int rc = BulkRead(packet, kPacketBytes, kTrailTimeout);
    if (rc != ZX_OK) return rc;
    std::memcpy(buffer + whole, packet, rest);
  }
  return ZX_OK;
}

int WriteSettingsPacket(uint16_t address, std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxPayload) return ZX_E_WRITE;
  CommandPacket packet{};
  packet.opcode = kOpLoadSettings;
  packet.addressHigh = static_cast<uint8_t>(address >> 8);
  packet.addressLow = static_cast<uint8_t>(address);
  packet.length = static_cast<uint8_t>(bytes.size());
  std::memcpy(packet.payload, bytes.data(), bytes.size());
  if (!G().reader.Valid()) return ZX_E_READ;  // a write that cannot start
  uint32_t written = 0, startError = 0;
  Transfer(true, reinterpret_cast<uint8_t*>(&packet), kPacketBytes, kSettingsTimeout, written, startError);
  if (startError != plat::kErrorSuccess && startError != plat::kErrorIoPending) {
    return startError == 5 /* access denied */ ? ZX_E_REFUSED : ZX_E_READ;
  }
  // A piece that did not complete within its time was cancelled and waited
  // for; the download goes on as the chip takes it.
  return ZX_OK;
}

namespace {

// The descriptor check of a still-image device: the bridge's vendor, a
// product of the 0x20xx family, never 0x2016.
bool DescriptorAccepted(plat::DeviceFile& file) {
  uint16_t descriptor[4] = {};
  uint32_t bytes = 0;
  if (!ReaderControl(file, MXI_IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, descriptor, sizeof descriptor, &bytes) || bytes < 4)
    return false;
  return descriptor[0] == MXI_VENDOR && (descriptor[1] >> 8) == 0x20 && descriptor[1] != MXI_EXCLUDED_PRODUCT;
}

std::string PathOf(const char* pattern, int n) {
  char text[32];
  std::snprintf(text, sizeof text, pattern, n);
  return text;
}

// A USB string descriptor as 8-bit text (the low byte of each character).
int ReadUsbString(plat::DeviceFile& file, uint8_t index, std::string& out) {
  const uint8_t request[4] = {3, index, 0x09, 0x04};
  uint8_t reply[512] = {};
  uint32_t bytes = 0;
  if (!ReaderControl(file, MXI_IOCTL_GET_USB_DESCRIPTOR, request, sizeof request, reply, sizeof reply, &bytes))
    return ZX_E_REFUSED;
  out.clear();
  if (bytes >= 2) {
    const uint32_t chars = std::min<uint32_t>((bytes - 2) / 2, 49);
    for (uint32_t i = 0; i < chars; ++i) out.push_back(static_cast<char>(reply[2 + 2 * i]));
  }
  return ZX_OK;
}

}  // namespace

namespace {

// Real USB devices have paths of this form (the platform's libusb backend).
constexpr const char* kUsbPathPrefix = "\\\\?\\usb#";

constexpr plat::Guid kStillImageClass{MXI_STILL_IMAGE_CLASS_DATA1, MXI_STILL_IMAGE_CLASS_DATA2,
                                      MXI_STILL_IMAGE_CLASS_DATA3, MXI_STILL_IMAGE_CLASS_DATA4};

// Real readers on USB: the bridge's vendor with any 0x20xx product but
// 0x2016, registered once; their ids are the descriptor check.
std::vector<plat::DeviceInterface> UsbReaders() {
  static const bool registered = [] {
    for (uint32_t product = 0x2000; product <= 0x20FF; ++product)
      if (product != MXI_EXCLUDED_PRODUCT)
        plat::RegisterUsbInterfaceClass(kStillImageClass, MXI_VENDOR, static_cast<uint16_t>(product));
    return true;
  }();
  (void)registered;
  std::vector<plat::DeviceInterface> out;
  for (auto& d : plat::EnumerateDeviceInterfaces(kStillImageClass))
    if (d.path.rfind(kUsbPathPrefix, 0) == 0) out.push_back(std::move(d));
  return out;
}

}  // namespace

int FindReaderPath(int index, std::string& path, plat::DeviceFile& file) {
  int found = 0;
  for (int n = 0; n <= 32; ++n) {
    const std::string candidate = PathOf("\\\\.\\Morrel%d", n);
    plat::DeviceFile f = plat::DeviceFile::Open(candidate);
    if (!f.Valid()) continue;
    if (found++ == index) {
      path = candidate;
      file = std::move(f);
      return ZX_OK;
    }
  }
  for (int n = 0; n <= 600; ++n) {
    const std::string candidate = PathOf("\\\\.\\Usbscan%d", n);
    plat::DeviceFile f = plat::DeviceFile::Open(candidate);
    if (!f.Valid() || !DescriptorAccepted(f)) continue;
    if (found++ == index) {
      path = candidate;
      file = std::move(f);
      return ZX_OK;
    }
  }
  for (const auto& reader : UsbReaders()) {
    plat::DeviceFile f = plat::DeviceFile::Open(reader.path);
    if (!f.Valid()) continue;
    if (found++ == index) {
      path = reader.path;
      file = std::move(f);
      return ZX_OK;
    }
  }
  return ZX_E_NO_READER;
}

int OpenReader(const std::string& path) {
  Globals& g = G();
  int rc = ZX_E_NO_READER;
  if (!path.empty()) {
    g.reader = plat::DeviceFile::Open(path);
    const bool checkedByIds = path.rfind(kUsbPathPrefix, 0) == 0;
    if (g.reader.Valid() && path.find("Morrel") == std::string::npos && !checkedByIds && !DescriptorAccepted(g.reader))
      g.reader.Close();
    rc = g.reader.Valid() ? ZX_OK : ZX_E_REFUSED;
  } else {
    std::string found;
    rc = FindReaderPath(0, found, g.reader);
    if (rc == ZX_OK) {
      if (g.readers.empty()) g.readers.resize(1);
      g.readers[0].path = found;
    }
  }
  if (rc != ZX_OK) {
    g.readers.clear();
    if (g.selectedReader != 0) return rc;
    std::string found;
    rc = FindReaderPath(0, found, g.reader);
    if (rc != ZX_OK) return rc;
  }
  uint8_t align[12];
  uint32_t bytes = 0;
  ReaderControl(g.reader, MXI_IOCTL_GET_CHANNEL_ALIGN_RQST, nullptr, 0, align, sizeof align, &bytes, kAlignTimeout);
  if ((rc = WriteRegister(MXI_REG_BRIDGE_RESET, 0)) != ZX_OK) return rc;
  return g.eventHandle ? StartDeviceEvents() : ZX_OK;
}

int ListReaderDevices() {
  Globals& g = G();
  g.readers.clear();
  for (int i = 0; i < kMaxReaders; ++i) {
    ReaderEntry entry;
    plat::DeviceFile file;
    if (FindReaderPath(i, entry.path, file) != ZX_OK) break;
    // Register and string requests go to this reader's handle.
    std::swap(g.reader, file);
    uint8_t id = 0;
    int rc = ReadRegister(MXI_REG_READER_ID, id);
    if (rc == ZX_OK) rc = ReadUsbString(g.reader, 1, entry.string1);
    if (rc == ZX_OK) rc = ReadUsbString(g.reader, 2, entry.string2);
    g.reader.Close();
    if (rc != ZX_OK) return rc;
    entry.identifier = id;
    g.readers.push_back(std::move(entry));
  }
  return ZX_OK;
}

void CloseReader() {
  Globals& g = G();
  if (g.reader.Valid()) CancelPipe(MXI_READ_PIPE);
  // The thread waits on the reader: it ends before the handle goes.
  StopDeviceEvents();
  g.reader.Close();
}

}  // namespace mxi
