// The swipe sensor driver's control codes as USB transfers: each code with
// its input buffer and output length gives the transfer it stands for, and
// every malformed buffer is refused with its error code.
#include "devices/usb_transfers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "plat/devices.h"

namespace plat::devices {
namespace {

// Packs each 32-bit value into four bytes in host byte order, one after another, so words({0, 1,
// 2}) is a 12-byte buffer. The mapping reads such buffers back as 32-bit fields.
std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> out(values.size() * 4);
  size_t i = 0;
  for (uint32_t v : values) std::memcpy(out.data() + 4 * i++, &v, 4);
  return out;
}

// Builds a raw UsbConfigRecord buffer with only the first interface and alternate slots set. It
// then resizes the buffer to `bytes`, truncating or zero-padding it, so the malformed table can
// pass a record one byte short or long while the field values stay the same.
std::vector<uint8_t> record(uint32_t numInterfaces, uint32_t firstInterface, uint32_t firstAlt, size_t bytes = kConfigRecordBytes) {
  UsbConfigRecord r;
  r.configIndex = 0;
  r.numInterfaces = numInterfaces;
  r.interfaceNums[0] = firstInterface;
  r.altNums[0] = firstAlt;
  std::vector<uint8_t> out(sizeof r);
  std::memcpy(out.data(), &r, sizeof r);
  out.resize(bytes);
  return out;
}

using Kind = UsbTransfer::Kind;

// One table row gives a code, its input buffer, the output length and the expected error. The
// remaining fields are the expected transfer. They default to an empty host-to-device control
// transfer, so refusal rows and kind-only rows can stop early.
struct Case {
  const char* name;
  uint32_t code;
  std::vector<uint8_t> in;
  uint32_t outLength;
  uint32_t error;
  // What a mapped code gives.
  Kind kind = Kind::Control;
  bool toHost = false;
  // Rows fill the expected fields by position: kind, toHost, pipe, length, requestType, request,
  // value, index.
  uint32_t pipe = 0, length = 0;
  uint8_t requestType = 0, request = 0;
  uint16_t value = 0, index = 0;
};

TEST(UsbTransfers, EachControlCodeIsTheTransferItStandsFor) {
  // In these rows the bulk and reset-endpoint pipe is the second input word, and a bulk length is
  // the output length. For example, words({0, 2, 2}) with 73000 gives pipe 2 and length 73000.
  // Control rows follow the standard USB setup packet. 0xC1 is device-to-host, vendor, interface
  // recipient, from recipient word 1. 0x40 is host-to-device, vendor, device. Request 3 is
  // SET_FEATURE and 6 is GET_DESCRIPTOR, with descriptor type 1 or 2 in the high byte of the
  // value.
  const Case cases[] = {
      {"small bulk read on the reply pipe", 0x222000, words({0, 1, 2}), 8, kErrorSuccess, Kind::Bulk, true, 1, 8},
      {"large bulk read on the print pipe", 0x22200A, words({0, 2, 2}), 73000, kErrorSuccess, Kind::Bulk, true, 2, 73000},
      {"zero-length read", 0x222000, words({0, 2, 2}), 0, kErrorSuccess, Kind::Bulk, true, 2, 0},
      {"bulk write on the command pipe", 0x22200D, words({0, 0, 0}), 14, kErrorSuccess, Kind::Bulk, false, 0, 14},
      {"set feature: remote wake-up of the device", 0x222010, words({0, 1, 0}), 0, kErrorSuccess, Kind::Control, false,
       0, 0, 0x00, 3, 1, 0},
      {"set feature: endpoint halt", 0x222010, words({2, 0, 0x81}), 0, kErrorSuccess, Kind::Control, false, 0, 0, 0x02,
       3, 0, 0x81},
      {"reset endpoint", 0x222018, words({0, 1}), 0, kErrorSuccess, Kind::ResetEndpoint, false, 1},
      {"reset device", 0x22201C, {}, 0, kErrorSuccess, Kind::ResetDevice},
      {"device descriptor", 0x222020, {}, 18, kErrorSuccess, Kind::Control, true, 0, 18, 0x80, 6, 0x0100, 0},
      {"configuration descriptor", 0x222024, {}, 9, kErrorSuccess, Kind::Control, true, 0, 9, 0x80, 6, 0x0200, 0},
      {"select configuration", 0x222048, {}, 0, kErrorSuccess, Kind::SelectConfiguration},
      {"acquire the configuration lock", 0x22205C, {}, 0, kErrorSuccess, Kind::AcquireConfigLock},
      {"release the configuration lock", 0x222060, {}, 0, kErrorSuccess, Kind::ReleaseConfigLock},
      {"selected configuration", 0x222064, {}, 2060, kErrorSuccess, Kind::GetSelectedConfiguration, true, 0, 2060},
      {"pre-select a configuration", 0x222068, record(1, 0, 2), 0, kErrorSuccess, Kind::PreselectConfiguration},
      {"vendor read to the interface", 0x22206C, words({1, 0x33, 0x1234, 5, 0, 0}), 64, kErrorSuccess, Kind::Control,
       true, 0, 64, 0xC1, 0x33, 0x1234, 5},
      {"vendor write to the device", 0x222071, words({0, 0x07, 1, 0, 0, 0}), 3, kErrorSuccess, Kind::Control, false, 0,
       3, 0x40, 0x07, 1, 0},
      {"disable selective suspend", 0x222400, {}, 0, kErrorSuccess, Kind::SelectiveSuspend},
      {"enable selective suspend", 0x222404, {}, 0, kErrorSuccess, Kind::SelectiveSuspend},
  };
  for (const Case& c : cases) {
    UsbTransfer t;
    // ASSERT leaves the test on a wrong error code, because the fields checked below are only
    // meaningful once the mapping succeeded.
    ASSERT_EQ(MapUsbControlCode(c.code, c.in, c.outLength, t), c.error) << c.name;
    EXPECT_EQ(t.kind, c.kind) << c.name;
    EXPECT_EQ(t.toHost, c.toHost) << c.name;
    EXPECT_EQ(t.pipe, c.pipe) << c.name;
    EXPECT_EQ(t.length, c.length) << c.name;
    EXPECT_EQ(t.requestType, c.requestType) << c.name;
    EXPECT_EQ(t.request, c.request) << c.name;
    EXPECT_EQ(t.value, c.value) << c.name;
    EXPECT_EQ(t.index, c.index) << c.name;
  }
  // These two outputs lie outside Case. The enable flag separates the two selective-suspend codes,
  // whose rows check only the kind. Record(1, 3, 2) uses interface 3 so that a copied record can
  // be told apart from the zero defaults.
  UsbTransfer t;
  ASSERT_EQ(MapUsbControlCode(0x222404, {}, 0, t), kErrorSuccess);
  EXPECT_TRUE(t.enable);
  ASSERT_EQ(MapUsbControlCode(0x222068, record(1, 3, 2), 0, t), kErrorSuccess);
  EXPECT_EQ(t.config.numInterfaces, 1u);
  EXPECT_EQ(t.config.interfaceNums[0], 3u);
  EXPECT_EQ(t.config.altNums[0], 2u);
}

TEST(UsbTransfers, MalformedRequestsAreRefused) {
  // Unknown codes give kErrorInvalidFunction. A wrong input size or a field out of range gives
  // kErrorInvalidParameter. An output length below the reply size gives kErrorInsufficientBuffer.
  // For example, a bulk read takes exactly 12 input bytes, so 11 and 13 both fail. An output
  // length of 0x10000 fails because a control transfer's length must fit in 16 bits.
  const Case cases[] = {
      {"unknown code", 0x222004, {}, 0, kErrorInvalidFunction},
      {"code 0", 0, {}, 0, kErrorInvalidFunction},
      {"bulk read, 11 input bytes", 0x222000, std::vector<uint8_t>(11), 8, kErrorInvalidParameter},
      {"bulk read, 13 input bytes", 0x222000, std::vector<uint8_t>(13), 8, kErrorInvalidParameter},
      {"bulk write, no input", 0x22200D, {}, 14, kErrorInvalidParameter},
      {"bulk read, pipe beyond any interface", 0x222000, words({0, 40, 2}), 8, kErrorInvalidParameter},
      {"bulk read, interface beyond 16 bits", 0x222000, words({0x10000, 1, 2}), 8, kErrorInvalidParameter},
      {"set feature, unknown recipient", 0x222010, words({4, 1, 0}), 0, kErrorInvalidParameter},
      {"set feature, selector beyond 16 bits", 0x222010, words({0, 0x10000, 0}), 0, kErrorInvalidParameter},
      {"set feature, 8 input bytes", 0x222010, words({0, 1}), 0, kErrorInvalidParameter},
      {"reset endpoint, 12 input bytes", 0x222018, words({0, 1, 0}), 0, kErrorInvalidParameter},
      {"reset device with input", 0x22201C, words({1}), 0, kErrorInvalidParameter},
      {"device descriptor into 17 bytes", 0x222020, {}, 17, kErrorInsufficientBuffer},
      {"configuration descriptor into nothing", 0x222024, {}, 0, kErrorInsufficientBuffer},
      {"selected configuration into 2059 bytes", 0x222064, {}, 2059, kErrorInsufficientBuffer},
      {"pre-select, short record", 0x222068, record(1, 0, 0, 2059), 0, kErrorInvalidParameter},
      {"pre-select, long record", 0x222068, record(1, 0, 0, 2061), 0, kErrorInvalidParameter},
      {"pre-select, 257 interfaces", 0x222068, record(257, 0, 0), 0, kErrorInvalidParameter},
      {"pre-select, no interface", 0x222068, record(0, 0, 0), 0, kErrorInvalidParameter},
      {"pre-select, interface beyond 16 bits", 0x222068, record(1, 0x10000, 0), 0, kErrorInvalidParameter},
      {"vendor read, 20 input bytes", 0x22206C, words({0, 1, 0, 0, 0}), 8, kErrorInvalidParameter},
      {"vendor read, request beyond 8 bits", 0x22206C, words({0, 0x100, 0, 0, 0, 0}), 8, kErrorInvalidParameter},
      {"vendor read, unknown recipient", 0x22206C, words({7, 1, 0, 0, 0, 0}), 8, kErrorInvalidParameter},
      {"vendor write, more than a control transfer holds", 0x222071, words({0, 1, 0, 0, 0, 0}), 0x10000,
       kErrorInvalidParameter},
      {"selective suspend with input", 0x222400, words({1}), 0, kErrorInvalidParameter},
  };
  for (const Case& c : cases) {
    UsbTransfer t;
    // EXPECT rather than ASSERT, so every refusal row is reported even after one fails.
    EXPECT_EQ(MapUsbControlCode(c.code, c.in, c.outLength, t), c.error) << c.name;
  }
}

// The fixed seed 7 makes the 200 rounds per code repeatable. Half the buffers are under 32 bytes
// and the rest are exactly kConfigRecordBytes long, so the pre-select path gets past its size
// check and reaches its field checks. Output lengths up to 0x1FFFF cross the 16-bit control limit.
TEST(UsbTransfers, RandomBuffersNeverBreakTheMapping) {
  const uint32_t codes[] = {0x222000, 0x22200A, 0x22200D, 0x222010, 0x222018, 0x22201C, 0x222020, 0x222024, 0x222048,
                            0x22205C, 0x222060, 0x222064, 0x222068, 0x22206C, 0x222071, 0x222400, 0x222404};
  std::mt19937 random(7);
  for (uint32_t code : codes) {
    for (int round = 0; round < 200; ++round) {
      std::vector<uint8_t> in(random() % 2 ? random() % 32 : kConfigRecordBytes);
      for (auto& b : in) b = static_cast<uint8_t>(random());
      UsbTransfer t;
      const uint32_t error = MapUsbControlCode(code, in, random() % 0x20000, t);
      // Every code here is known, so kErrorInvalidFunction would count as a failure too.
      EXPECT_TRUE(error == kErrorSuccess || error == kErrorInvalidParameter || error == kErrorInsufficientBuffer)
          << code;
      if (error == kErrorSuccess && t.kind == Kind::Control) {
        EXPECT_LE(t.length, 0xFFFFu) << code;
      }
      if (error == kErrorSuccess && t.kind == Kind::PreselectConfiguration) {
        EXPECT_LE(t.config.numInterfaces, kMaxConfigInterfaces) << code;
      }
    }
  }
}

}  // namespace
}  // namespace plat::devices
