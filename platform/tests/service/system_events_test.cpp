/*
 * Tests the system-event layer: the byte layout of a device-interface broadcast, how kernel USB
 * add and remove events become device controls for registered interface classes, and that the
 * watchers start and stop repeatedly. Broadcast bytes are read back with memcpy at fixed offsets
 * and with BroadcastPath, which expects the path at byte 28.
 */
#include "plat/system_events.h"

#include <gtest/gtest.h>

#include <cstring>

#include "plat/devices.h"

namespace plat {
namespace {

// The path a broadcast names (its wide string read back as 8-bit text).
std::string BroadcastPath(const std::vector<uint8_t>& b) {
  std::string path;
  // Takes the low byte of each two-byte unit from offset 28 and stops at the first all-zero unit
  // or at the end of the buffer.
  for (size_t i = 28; i + 1 < b.size() && (b[i] || b[i + 1]); i += 2) path += static_cast<char>(b[i]);
  return path;
}

const Guid kClassA{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
const Guid kClassB{0x99aabbcc, 0xddee, 0xff00, {8, 7, 6, 5, 4, 3, 2, 1}};

TEST(SystemEvents, TheBroadcastHasTheWindowsLayout) {
  const std::vector<uint8_t> b = DeviceInterfaceBroadcast(kClassA, "\\\\?\\usb#x");
  ASSERT_EQ(b.size(), 28u + 2 * 10);
  uint32_t size = 0, type = 0;
  std::memcpy(&size, b.data(), 4);
  std::memcpy(&type, b.data() + 4, 4);
  EXPECT_EQ(size, b.size());
  EXPECT_EQ(type, 5u);
  Guid read;
  // The class GUID sits at bytes 12 to 27, and bytes 8 to 11 are not checked.
  std::memcpy(&read, b.data() + 12, 16);
  EXPECT_EQ(read, kClassA);
  EXPECT_EQ(BroadcastPath(b), "\\\\?\\usb#x");
  EXPECT_EQ(b[b.size() - 1], 0);
  EXPECT_EQ(b[b.size() - 2], 0);
}

TEST(SystemEvents, KernelUsbEventsBecomeDeviceControlsOfTheRegisteredClasses) {
  // Class B is registered for two vendor and product pairs, so one USB event can match several
  // classes and several events can match one class.
  RegisterUsbInterfaceClass(kClassA, 0x1234, 0xabcd);
  RegisterUsbInterfaceClass(kClassB, 0x1234, 0xabcd);
  RegisterUsbInterfaceClass(kClassB, 0x0483, 0x2005);

  // The product text is hexadecimal vendor/product/release, and bus "001" with device "005"
  // becomes the "001.005" suffix.
  const std::vector<DeviceControl> added = UsbDeviceControls("add", "1234/abcd/100", "001", "005");
  ASSERT_EQ(added.size(), 2u) << "one control per registered class";
  for (const DeviceControl& c : added) {
    EXPECT_EQ(c.eventType, kDbtDeviceArrival);
    EXPECT_EQ(BroadcastPath(c.broadcast), "\\\\?\\usb#vid_1234&pid_abcd#001.005") << "the path that opens it";
  }
  // Short fields are zero-padded: vendor "483" becomes 0483 and bus "3" becomes 003.
  const std::vector<DeviceControl> removed = UsbDeviceControls("remove", "483/2005/0", "3", "127");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].eventType, kDbtDeviceRemoveComplete);
  EXPECT_EQ(BroadcastPath(removed[0].broadcast), "\\\\?\\usb#vid_0483&pid_2005#003.127");

  struct Case { const char* why; const char* action; const char* product; const char* bus; const char* dev; };
  // Each row differs from a matching add in one field, and every row must produce no controls.
  const Case ignored[] = {
      {"other action", "change", "1234/abcd/100", "1", "5"},
      {"unregistered device", "add", "1234/abce/100", "1", "5"},
      {"no release", "add", "1234/abcd", "1", "5"},
      {"empty product", "add", "", "1", "5"},
      {"not hexadecimal", "add", "12g4/abcd/100", "1", "5"},
      {"vendor too big", "add", "11234/abcd/100", "1", "5"},
      {"trailing text", "add", "1234/abcd/100/x", "1", "5"},
      {"bus too big", "add", "1234/abcd/100", "256", "5"},
      {"negative device", "add", "1234/abcd/100", "1", "-1"},
      {"missing device", "add", "1234/abcd/100", "1", ""},
      {"signed vendor", "add", "+1234/abcd/100", "1", "5"},
  };
  for (const Case& c : ignored) EXPECT_TRUE(UsbDeviceControls(c.action, c.product, c.bus, c.dev).empty()) << c.why;
}

// Without hardware, udev or a system bus (a container, CI) the watchers start
// what they can, say why for the rest, and stop without hanging.
TEST(SystemEvents, WatchersStartAndStopOnAnyMachine) {
  // Three rounds check that a stop leaves the watchers ready to start again.
  for (int round = 0; round < 3; ++round) {
    const SystemEventsStatus status = StartSystemEvents();
    // Each watcher either runs or reports a non-empty reason, never both and never neither.
    EXPECT_NE(status.devices, !status.devicesError.empty()) << status.devicesError;
    EXPECT_NE(status.power, !status.powerError.empty()) << status.powerError;
    const SystemEventsStatus again = StartSystemEvents();
    EXPECT_EQ(again.devices, status.devices) << "a second start reports the running state";
    EXPECT_EQ(again.power, status.power);
    StopSystemEvents();
  }
  StopSystemEvents();  // stopping what is not running is harmless
}

}  // namespace
}  // namespace plat
