// Stands in for an MBF200 fingerprint sensor chip behind its USB bridge
// (vendor 0x061A, product 0x0200, release 0x0101), reached through the test
// build of the libusb 0.1 interface (libusb-0.1.so.4 in <build>/lib/usbsim).
//
// The chip: registers (control requests 0xC0/0xC3 read, 0x40/0xC2 write),
// full frames of 256 x 300 (two bulk reads of 38,400 bytes on endpoint 0x81)
// and windows (read in bulk transfers of up to 65,472 bytes). The empty sensor
// reads grey 120 at the lower and 240 at the upper exposure bound of its level
// and gain; a finger darkens its ridges in proportion. Tests script it: plug
// and unplug, place and lift a finger, make bulk reads short or failing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#define MBF200SIM_API __attribute__((visibility("default")))

namespace mbf200sim {

inline constexpr int kWidth = 256;
inline constexpr int kHeight = 300;

// Back to the start: plugged, no finger, registers cleared, no faults, counters 0.
MBF200SIM_API void Reset();
// The device on the bus; unplugging an open device makes every transfer fail
// with -19 (no such device).
MBF200SIM_API void SetPlugged(bool plugged);
// A finger of kWidth x kHeight grey pixels (255 = valley/background); an
// empty vector lifts it.
MBF200SIM_API void PlaceFinger(const std::vector<uint8_t>& print);
// The shared sample print (FVC2002 DB1_B 101_1), fitted to the sensor.
MBF200SIM_API std::vector<uint8_t> SamplePrint();
// The next `count` bulk reads deliver only half of what was asked, or fail.
MBF200SIM_API void ShortenBulkReads(int count);
MBF200SIM_API void FailBulkReads(int count);
// The next `count` register reads time out (-110); the device stays.
MBF200SIM_API void FailRegisterReads(int count);
// usb_set_configuration fails while set.
MBF200SIM_API void FailConfiguration(bool fail);

// What the host did.
MBF200SIM_API int Register(int index);
MBF200SIM_API int RegisterWrites(int index);
MBF200SIM_API int RefusedRequests();  // control requests the chip does not know
MBF200SIM_API int FramesRead();        // full frames started (register 8 = 2)
MBF200SIM_API int WindowsRead();       // windows started (register 8 = 4)
MBF200SIM_API bool DeviceOpen();
// The grey the empty sensor reads at the current exposure, level and gain.
MBF200SIM_API double EmptyGrey();

// The libusb side (used by the libusb stand-in).
namespace usb {
MBF200SIM_API bool Plugged();
MBF200SIM_API bool Open();    // false when not plugged
MBF200SIM_API void Close();
MBF200SIM_API int SetConfiguration(int configuration);
MBF200SIM_API int ClaimInterface(int interface);
MBF200SIM_API int ControlMessage(int requestType, int request, int value, int index, char* bytes, int size);
MBF200SIM_API int BulkRead(int endpoint, char* bytes, int size);
}  // namespace usb

}  // namespace mbf200sim
