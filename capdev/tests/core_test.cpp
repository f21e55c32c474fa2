// The device interface's inner parts: the register cache and its write
// queue, records, settings, grey table, defect lists and grading, and the
// transport's time-outs, against the simulated chip.
#include <gtest/gtest.h>

#include <cmath>

#include "device.h"
#include "mxichip/simulated_chip.h"

namespace mxi {
namespace {

constexpr const char* kPath = "\\\\.\\Usbscan0";

class Core : public ::testing::Test {
 protected:
  void SetUp() override {
    chip = mxichip::plugChip(kPath);
    ASSERT_TRUE(chip);
    ResetGlobals();
    ASSERT_EQ(OpenReader(kPath), ZX_OK);
    G().connected = true;
    ASSERT_EQ(ReadMemoryDirectory(), ZX_OK);
  }
  void TearDown() override {
    CloseReader();
    ResetGlobals();
    plat::SimulatedBus::Unplug(kPath);
  }
  std::shared_ptr<mxichip::SimulatedChip> chip;
};

TEST_F(Core, WritesAreQueuedUntilTheTwentyFifthOrAnUncachedRegister) {
  const size_t before = chip->packets(MXI_OP_WRITE_REGISTERS);
  for (int i = 0; i < 24; ++i) ASSERT_EQ(WriteRegField(43, static_cast<uint32_t>(i), 0), ZX_OK);
  EXPECT_EQ(chip->packets(MXI_OP_WRITE_REGISTERS), before) << "24 queued writes send nothing";
  EXPECT_EQ(PendingWriteCount(), 24u);
  ASSERT_EQ(WriteRegField(43, 99, 0), ZX_OK);
  EXPECT_EQ(chip->packets(MXI_OP_WRITE_REGISTERS), before + 1) << "the 25th sends one packet";
  EXPECT_EQ(PendingWriteCount(), 0u);
  EXPECT_EQ(chip->reg(0x17), 99);

  ASSERT_EQ(WriteRegField(43, 5, 0), ZX_OK);
  ASSERT_EQ(WriteRegField(132, 210, 0), ZX_OK);
  EXPECT_EQ(chip->packets(MXI_OP_WRITE_REGISTERS), before + 2) << "an uncached register sends at once, with the queue";
  EXPECT_EQ(chip->reg(0x17), 5);
  EXPECT_EQ(chip->reg(0xF7), 210);

  // A cached read is served from the shadow; a volatile one refreshes all 58.
  const size_t reads = chip->packets(MXI_OP_READ_REGISTERS);
  uint32_t value = 0;
  ASSERT_EQ(ReadRegField(43, value, kCached), ZX_OK);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(chip->packets(MXI_OP_READ_REGISTERS), reads);
  ASSERT_EQ(ReadRegField(29, value, kCached), ZX_OK);
  EXPECT_EQ(chip->packets(MXI_OP_READ_REGISTERS), reads + 1);
  // Fields share a register without disturbing each other.
  ASSERT_EQ(WriteRegField(0, 1, 1), ZX_OK);
  ASSERT_EQ(WriteRegField(1, 45, 1), ZX_OK);
  EXPECT_EQ(chip->reg(0x00), 0x80 | 45);
}

// A flushed write reads its register first, as a refresh of the whole cache
// (cached register) or a direct read (uncached); either sends the queue
// before it. Only a queued write to an uncached register joins the queue
// without a read.
TEST_F(Core, AFlushedWriteReadsItsRegisterFirst) {
  struct Case {
    const char* name;
    int field;
    int flush;
    size_t writePackets, readPackets;
  };
  const Case cases[] = {
      {"cached, full width, flushed", 43, 1, 2, 1},
      {"uncached, flushed", 140, 1, 2, 1},
      {"uncached, queued", 132, 0, 1, 0},
      {"cached, full width, queued", 43, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(FlushPendingWrites(), ZX_OK);
    ASSERT_EQ(WriteRegField(44, 1, 0), ZX_OK);  // one pair waits in the queue
    const size_t writes = chip->packets(MXI_OP_WRITE_REGISTERS), reads = chip->packets(MXI_OP_READ_REGISTERS);
    ASSERT_EQ(WriteRegField(c.field, 0x5A, c.flush), ZX_OK);
    EXPECT_EQ(chip->packets(MXI_OP_WRITE_REGISTERS) - writes, c.writePackets);
    EXPECT_EQ(chip->packets(MXI_OP_READ_REGISTERS) - reads, c.readPackets);
  }
}

TEST_F(Core, AFullQueueThatCannotBeSentRefusesMoreWrites) {
  for (int i = 0; i < 24; ++i) ASSERT_EQ(WriteRegField(43, 1, 0), ZX_OK);
  plat::SimulatedBus::Unplug(kPath);
  EXPECT_EQ(WriteRegField(43, 2, 0), ZX_E_DEVICE_LOST);
  EXPECT_EQ(PendingWriteCount(), 25u);
  EXPECT_EQ(WriteRegField(43, 3, 0), ZX_E_DEVICE_LOST);
  EXPECT_LE(PendingWriteCount(), 25u);
  // The latch answers every later access at once.
  uint32_t value = 0;
  EXPECT_EQ(ReadRegField(1, value, kDirect), ZX_E_DEVICE_LOST);
}

TEST_F(Core, APendingWriteEndsBeforeTheCallReturns) {
  chip->holdWrites(true);
  uint8_t packet[64] = {MXI_OP_WRITE_REGISTERS};
  EXPECT_EQ(BulkWritePacket(packet, 64, 50), ZX_E_WRITE);
  EXPECT_EQ(chip->runningWrites(), 0) << "cancelled and waited for";
  const uint8_t settings[3] = {30, 34, 7};
  EXPECT_EQ(WriteSettingsPacket(MXI_SETTINGS_ADDRESS, settings), ZX_OK);
  EXPECT_EQ(chip->runningWrites(), 0);
  chip->holdWrites(false);
  uint8_t bad[64] = {1};
  EXPECT_EQ(BulkWritePacket(bad, 64, 50), ZX_E_WRITE) << "opcode 1 is never sent";
  EXPECT_EQ(BulkWritePacket(packet, 63, 50), ZX_E_WRITE);
}

// A settings piece whose write cannot start is a failed start (-102), unless
// access was denied (-111); a packet write without a reader is refused (-111).
TEST_F(Core, WritesThatCannotStart) {
  CloseReader();
  const uint8_t settings[3] = {30, 34, 7};
  EXPECT_EQ(WriteSettingsPacket(MXI_SETTINGS_ADDRESS, settings), ZX_E_READ);
  uint8_t packet[64] = {MXI_OP_WRITE_REGISTERS};
  EXPECT_EQ(BulkWritePacket(packet, 64, 50), ZX_E_REFUSED);
}

// A payload longer than a packet holds goes out in pieces of 58 bytes, each
// at the address where the previous one ended.
TEST_F(Core, LongPayloadsArePiecesOfFiftyEightBytes) {
  std::vector<uint8_t> bytes(120);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  const size_t before = chip->packets(MXI_OP_WRITE_MEMORY);
  ASSERT_EQ(WriteChipMemory(0x300, bytes), ZX_OK);
  EXPECT_EQ(chip->packets(MXI_OP_WRITE_MEMORY), before + 3) << "58, 58 and 4 bytes";
  EXPECT_EQ(chip->memory(0x300, 120), bytes);
}

TEST_F(Core, RecordsAndTheDirectory) {
  double c[4];
  chip->writeRecord(mxichip::kSettingsCalibration, {6, 0, 0x85, 0x03, 0x64, 0x50});
  ASSERT_EQ(ReadSettingsCalibration(c), ZX_OK);
  EXPECT_NEAR(c[0], 0.96, 1e-9);
  EXPECT_NEAR(c[1], -0.04, 1e-9);
  EXPECT_NEAR(c[2], 0.4, 1e-9);
  EXPECT_NEAR(c[3], 0.024, 1e-9);
  chip->writeRecord(mxichip::kSettingsCalibration, {6, 0, 0x85, 0x03, 0x00, 0x50});
  EXPECT_EQ(ReadSettingsCalibration(c), ZX_E_BAD_RECORD) << "a zero factor would divide by zero";

  uint8_t buffer[64];
  uint32_t size = sizeof buffer;
  chip->setMemory(mxichip::kLineDefects + 1, {0x00});
  EXPECT_EQ(ReadRecord(16, buffer, size), ZX_E_BAD_RECORD) << "marker missing";
  EXPECT_EQ(ReadRecord(17, buffer, size), ZX_E_BAD_ARGUMENT);
  chip->setMemory(mxichip::kLineDefects, {200});
  chip->setMemory(mxichip::kLineDefects + 1, {0xA5});
  EXPECT_EQ(ReadRecord(16, buffer, size), ZX_E_BUFFER_TOO_SMALL);

  // Write with verification; a write that does not reach the chip stays invalid.
  const std::vector<uint8_t> record = {13, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(WriteRecord(21, record), ZX_OK);
  EXPECT_EQ(chip->memory(mxichip::kRowOffsets + 1, 1)[0], 0xA5);
  chip->setMemory(mxichip::kRowOffsets + 1, {0});
  chip->failMemoryWrites(true);
  EXPECT_EQ(WriteRecord(21, std::vector<uint8_t>{13, 0, 10, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}), ZX_E_VERIFY);
  size = sizeof buffer;
  EXPECT_EQ(ReadRecord(21, buffer, size), ZX_E_BAD_RECORD);
  chip->failMemoryWrites(false);

  // The latent template record: its length (in 4-byte units) is checked
  // before its marker, so a never-written marker behind a length past the
  // limit is -20 rather than "nothing stored".
  struct LatentCase {
    uint8_t units, marker;
    int expected;
  };
  const LatentCase kLatent[] = {
      {0, 0x00, ZX_E_NO_TEMPLATE},       {76, 0x00, ZX_E_NO_TEMPLATE},      {141, 0xA5, ZX_OK},
      {142, 0x00, ZX_E_BUFFER_TOO_SMALL}, {200, 0xA5, ZX_E_BUFFER_TOO_SMALL}, {76, 0x33, ZX_E_BAD_RECORD},
  };
  for (const LatentCase& t : kLatent) {
    chip->setMemory(mxichip::kLatentTemplate, {t.units, t.marker});
    uint8_t latent[568];
    uint32_t latentSize = sizeof latent;
    EXPECT_EQ(ReadRecord(22, latent, latentSize), t.expected) << int{t.units} << " units, marker " << int{t.marker};
    if (t.expected == ZX_OK) {
      EXPECT_EQ(latentSize, t.units * 4u);
    }
  }

  // A directory that is not valid: every record access -21; an absent record -55.
  chip->setMemory(1, {2});
  ASSERT_EQ(ReadMemoryDirectory(), ZX_OK);
  EXPECT_EQ(ReadRecord(20, buffer, size), ZX_E_NO_RECORD);
  chip->setMemory(5, {0});
  ASSERT_EQ(ReadMemoryDirectory(), ZX_OK);
  EXPECT_EQ(ReadRecord(16, buffer, size), ZX_E_BAD_CHIP);
  EXPECT_EQ(ReadRecord23(128, buffer), ZX_E_BAD_CHIP);
}

TEST_F(Core, PixelRecordsAreCheckedBeforeUse) {
  PixelDefects pixels;
  chip->writeRecord(mxichip::kPixelDefects, {10, 0, 1, 5, 6, 2, 7, 8, 3, 0});
  ASSERT_EQ(LoadPixelRecord(pixels), ZX_OK);
  ASSERT_EQ(pixels.count, 2);
  EXPECT_EQ(pixels.pixel[0], (std::pair<uint16_t, uint16_t>{5, 6}));
  EXPECT_EQ(pixels.pixel[1], (std::pair<uint16_t, uint16_t>{7, 264})) << "the second group lies 256 rows down";
  EXPECT_EQ(pixels.total, 3);
  const std::vector<std::vector<uint8_t>> bad = {
      {10, 0, 60, 5, 6, 2, 7, 8, 3, 0},   // first count past the record
      {10, 0, 1, 5, 6, 0, 7, 8, 3, 0},    // second count 0 (it is stored plus one)
      {12, 0, 1, 5, 6, 2, 7, 8, 3, 0},    // length past what the counts hold
  };
  chip->writeRecord(mxichip::kPixelDefects, {10, 0, 1, 5, 6, 2, 7, 120, 3, 0});
  PixelDefects kept = pixels;
  EXPECT_EQ(LoadPixelRecord(kept), ZX_E_BAD_RECORD) << "row 376 outside the sensor";
  EXPECT_EQ(kept.count, 2) << "left as it was";
  for (size_t i = 0; i < bad.size(); ++i) {
    chip->writeRecord(mxichip::kPixelDefects, bad[i]);
    EXPECT_EQ(LoadPixelRecord(kept), ZX_E_BAD_RECORD) << i;
  }
}

TEST_F(Core, FactoryBlockOverrides) {
  std::vector<uint8_t> block(64, 0);
  block[0] = 7;     // third value
  block[1] = 30;    // fourth value
  block[2] = 0xFB;  // first two values from -5
  block[19] = 14;
  block[22] = 0xEE;
  block[23] = 2;
  block[27] = 1;
  chip->setMemory(mxichip::kFactoryBlock, block);
  ASSERT_EQ(ReadFactoryBlock(), ZX_OK);
  const auto& t = G().settings;
  ASSERT_EQ(t.size(), 32u);
  // Without increments every entry holds the base values; the sweeps differ by 2 in the fourth.
  EXPECT_EQ(t[0].first, -1);
  EXPECT_EQ(t[0].second, 5);
  EXPECT_EQ(t[0].third, 7);
  EXPECT_EQ(t[0].fourth, 28);
  EXPECT_EQ(t[10].fourth, 30);
  EXPECT_EQ(t[20].fourth, 30);
  EXPECT_EQ(t[31].fourth, 32);
  EXPECT_EQ(G().orientation, 2);
  EXPECT_EQ(G().default48, 14u);
  EXPECT_EQ(G().default47, 8u);
  EXPECT_TRUE(G().columnFix);
  // Increments: each byte adds its low two bits to the first values, the next two to the fourth.
  block[3] = 0x05;
  chip->setMemory(mxichip::kFactoryBlock, block);
  ASSERT_EQ(ReadFactoryBlock(), ZX_OK);
  EXPECT_EQ(G().settings[10].second, 5) << "p[0]";
  EXPECT_EQ(G().settings[13].second, 4) << "p[9], after one increment of 1: -5 + 1";
  EXPECT_EQ(G().settings[13].fourth, 31);
}

TEST(Settings, DefaultTableAndCalibration) {
  GenerateSettingsTable(4);
  const auto& t = G().settings;
  ASSERT_EQ(t.size(), 32u);
  const int second[32] = {45, 42, 39, 36, 33, 30, 27, 24, 21, 18, 15, 18, 21, 24, 27, 30,
                          33, 36, 39, 42, 45, 45, 42, 39, 36, 33, 30, 27, 24, 21, 18, 15};
  const int fourth[32] = {42, 40, 38, 36, 34, 32, 29, 26, 23, 21, 20, 23, 25, 28, 31, 34,
                          36, 38, 40, 42, 44, 46, 44, 42, 40, 38, 36, 33, 30, 27, 25, 22};
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(t[i].second, second[i]) << i;
    EXPECT_EQ(t[i].fourth, fourth[i]) << i;
    EXPECT_EQ(t[i].third, 7);
  }
  EXPECT_EQ(G().currentSetting, 15);
  Setting s{0, 30, 7, 34};
  const double c[4] = {1, 0, 1.3225, 0};
  ApplySettingsCalibration(&s, 1, c);
  EXPECT_EQ(s.second, 31);
  EXPECT_EQ(s.fourth, 51);
  GenerateSettingsTable(6);
  EXPECT_EQ(G().testSettings[2].second, 42);
  EXPECT_EQ(G().testSettings[2].fourth, 35);
}

TEST(Settings, TileEnergy) {
  std::vector<uint8_t> tile(1024, 77);
  EXPECT_EQ(TileEnergy(tile.data()), 0u);
  for (int y = 0; y < 32; ++y)
    for (int x = 16; x < 32; ++x) tile[y * 32 + x] = 177;
  // One vertical edge: gx = 400 / 4 = 100 at two columns of 24 rows.
  EXPECT_EQ(TileEnergy(tile.data()), 2u * 24 * 100 * 100);
}

TEST(Grey, TableKnownValues) {
  BuildGreyTable(32, 32, 192);
  const auto& g = G().grey;
  EXPECT_EQ(g[0], 1);
  EXPECT_EQ(g[100], 100);
  EXPECT_EQ(g[254], 254);
  EXPECT_EQ(g[255], 254);
  BuildGreyTable(96, 32, 192);
  EXPECT_EQ(G().grey[160], 96);
}

TEST(Defects, BlocksSentToTheChip) {
  LineList columns, rows;
  for (uint32_t i = 0; i < 60; ++i) columns.index.push_back(2 * i + 1);
  columns.count = 60;
  // Without a reader the first block fails: count what would be built instead.
  struct Case {
    uint32_t columns, rows;
    std::vector<size_t> lengths;
  };
  const Case cases[] = {{30, 0, {32}}, {60, 0, {56, 8}}, {0, 40, {58, 26}}, {50, 10, {58, 16}}};
  for (const Case& c : cases) {
    auto chip = mxichip::plugChip(kPath);
    ResetGlobals();
    ASSERT_EQ(OpenReader(kPath), ZX_OK);
    G().connected = true;
    LineList cl, rl;
    for (uint32_t i = 0; i < c.columns; ++i) cl.index.push_back(2 * i + 1);
    for (uint32_t i = 0; i < c.rows; ++i) rl.index.push_back(3 * i + 2);
    cl.count = c.columns;
    rl.count = c.rows;
    ASSERT_EQ(DownloadDefectLists(cl, rl), ZX_OK);
    std::vector<size_t> lengths;
    for (const auto& block : chip->defectBlocks()) lengths.push_back(block.size());
    EXPECT_EQ(lengths, c.lengths) << c.columns << " columns, " << c.rows << " rows";
    CloseReader();
    plat::SimulatedBus::Unplug(kPath);
  }
  ResetGlobals();
}

TEST(Defects, Grades) {
  ResetGlobals();
  auto list = [](std::vector<uint32_t> v) {
    LineList l;
    l.index = v;
    l.count = static_cast<uint32_t>(v.size());
    return l;
  };
  struct Case {
    const char* name;
    std::vector<uint32_t> columns, rows;
    uint16_t pixels;
    bool columnFix;
    int grade;
  };
  const Case cases[] = {
      {"nothing", {}, {}, 0, false, 1},
      {"one row, two columns", {20, 90}, {50}, 0, false, 1},
      {"two adjacent rows", {}, {10, 11}, 0, false, 3},
      {"five rows", {}, {10, 20, 30, 40, 50}, 0, false, 2},
      {"many pixels", {}, {}, 3000, false, 5},
      {"three adjacent columns", {5, 6, 7}, {}, 0, false, 4},
      {"fixed columns do not count", {47, 99, 151, 203}, {}, 0, true, 1},
      {"the same columns count without the fix", {47, 99, 151, 203}, {}, 0, false, 2},
      {"line 0 counts like any other", {0, 2, 4, 6}, {}, 0, false, 2},
  };
  for (const Case& c : cases) {
    G().columnFix = c.columnFix;
    LineList columns = list(c.columns), rows = list(c.rows);
    PixelDefects pixels;
    pixels.total = c.pixels;
    EXPECT_EQ(GradeSensor(columns, rows, pixels), c.grade) << c.name;
  }
  ResetGlobals();
}

// Listed pixels take the mean of their neighbours that lie near the image's
// mean (from -20 to +40), or the mean itself; all are computed before any is
// written, and a listed (0, 0) ends the list.
TEST(Defects, DefectPixelsTakeTheirNeighboursNearTheMean) {
  ResetGlobals();
  G().window = Window{0, 255, 0, 359, 360, 256, 1, 1};
  std::vector<uint8_t> image(256 * 360, 100);
  auto at = [&](int x, int y) -> uint8_t& { return image[y * 256 + x]; };
  at(10, 10) = 255;
  at(10, 11) = 200;  // below, outside 80..140: not taken
  at(20, 20) = 0;
  for (auto [x, y] : {std::pair{19, 20}, {21, 20}, {20, 19}, {20, 21}}) at(x, y) = 250;
  at(50, 50) = 135;  // two listed neighbours: each sees the other's value before repair
  at(51, 50) = 90;
  at(30, 30) = 7;    // listed after (0, 0)
  at(0, 5) = 7;      // on the image's edge
  PixelDefects& p = G().pixelDefects;
  const std::pair<uint16_t, uint16_t> listed[] = {{10, 10}, {20, 20}, {50, 50}, {51, 50}, {0, 5}, {0, 0}, {30, 30}};
  p.count = static_cast<uint16_t>(std::size(listed));
  std::copy(std::begin(listed), std::end(listed), p.pixel.begin());
  RepairDefectPixels(image.data());
  EXPECT_EQ(at(10, 10), 100) << "three neighbours of 100";
  EXPECT_EQ(at(20, 20), 100) << "no neighbour near the mean: the mean";
  EXPECT_EQ(at(50, 50), (100 + 90 + 100 + 100) / 4);
  EXPECT_EQ(at(51, 50), (135 + 100 + 100 + 100) / 4);
  EXPECT_EQ(at(0, 5), 7) << "edge pixels are left";
  EXPECT_EQ(at(30, 30), 7) << "after (0, 0)";

  // An image darker than 20: no neighbour qualifies, the pixel takes the mean.
  std::fill(image.begin(), image.end(), uint8_t{10});
  at(10, 10) = 200;
  p.count = 1;
  p.pixel[0] = {10, 10};
  RepairDefectPixels(image.data());
  EXPECT_EQ(at(10, 10), 10);
  ResetGlobals();
}

// A window that takes every second sensor row: a listed row is repaired in
// the image row that shows it; a row between delivered ones is not in the image.
TEST(Defects, KnownRowsOfAWindowWithRowSteps) {
  ResetGlobals();
  G().window = Window{0, 255, 0, 358, 180, 256, 1, 2};
  G().badRows.index = {100, 101, 300};
  G().badRows.count = 3;
  std::vector<uint8_t> image(180 * 256, 10);
  for (int row : {50, 150}) std::fill_n(image.begin() + row * 256, 256, uint8_t{250});
  RepairKnownRows(image.data());
  EXPECT_EQ(std::count(image.begin(), image.end(), uint8_t{10}), 180 * 256);
  ResetGlobals();
}

TEST(Defects, DetectionFindsARaisedRowOnASmoothFrame) {
  ResetGlobals();
  std::vector<uint8_t> frame(256 * 360);
  for (int y = 0; y < 360; ++y)
    for (int x = 0; x < 256; ++x) frame[y * 256 + x] = static_cast<uint8_t>(100 + x / 8 + y / 12);
  for (int x = 0; x < 256; ++x) frame[100 * 256 + x] += 40;
  std::vector<uint32_t> rows(360), columns(256);
  ASSERT_EQ(DetectLineDefects(frame.data(), columns.data(), rows.data(), 3), ZX_OK);
  EXPECT_EQ(rows[100], 1u);
  ASSERT_EQ(VerifyRowRuns(frame.data(), rows.data()), ZX_OK);
  EXPECT_EQ(rows[100], 1u) << "40 levels above the nearest good rows";
  EXPECT_EQ(std::count(columns.begin(), columns.end(), 1u), 0);
  // The repair brings it back between its neighbours.
  G().window = Window{0, 255, 0, 359, 360, 256, 1, 1};
  RepairLines(frame.data(), columns.data(), rows.data());
  EXPECT_NEAR(frame[100 * 256 + 50], (frame[99 * 256 + 50] + frame[101 * 256 + 50]) / 2, 1);
}

TEST(Defects, ColumnGapsOfOneOrTwoAreFilled) {
  ResetGlobals();
  std::vector<uint8_t> frame(256 * 360, 100);
  // Flagged columns that look like their neighbours are cleared again by the
  // verification, so the fill shows only on columns that differ.
  for (int y = 0; y < 360; ++y)
    for (int x : {5, 6, 7, 8, 20, 24}) frame[y * 256 + x] = 200;
  std::vector<uint32_t> flags(256, 0);
  flags[5] = flags[8] = flags[20] = flags[24] = 1;
  ASSERT_EQ(VerifyColumnRuns(frame.data(), flags.data()), ZX_OK);
  EXPECT_EQ(flags[6], 1u);
  EXPECT_EQ(flags[7], 1u);
  EXPECT_EQ(flags[21], 0u) << "a gap of three stays";
  EXPECT_EQ(flags[5], 1u);
}

TEST(SelfTest, CandidateColumnsFormGroupsOfAdjacentOnes) {
  auto list = [](std::vector<uint32_t> v) {
    LineList l;
    l.index = std::move(v);
    l.count = static_cast<uint32_t>(l.index.size());
    return l;
  };
  // 50 pairs of adjacent columns (1-2, 6-7, ... 246-247) fill the group table.
  std::vector<uint32_t> fiftyPairs;
  for (uint32_t k = 0; k < 50; ++k) fiftyPairs.insert(fiftyPairs.end(), {5 * k + 1, 5 * k + 2});
  auto plus = [&](std::vector<uint32_t> more) {
    std::vector<uint32_t> v = fiftyPairs;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  struct GroupCase {
    const char* name;
    std::vector<uint32_t> candidates;
    int expected;
    size_t groups;
    std::vector<uint32_t> singles;
  };
  const GroupCase kCases[] = {
      {"one group and a single", {10, 11, 12, 40}, ZX_OK, 1, {40}},
      {"five adjacent", {3, 4, 5, 6, 7}, ZX_OK, 1, {}},
      {"six adjacent", {3, 4, 5, 6, 7, 8}, ZX_E_COLUMN_GROUPS, 0, {}},
      {"singles only", {3, 9, 30}, ZX_OK, 0, {3, 9, 30}},
      {"fifty groups", fiftyPairs, ZX_OK, 50, {}},
      {"a single after the fiftieth group", plus({250}), ZX_E_COLUMN_GROUPS, 0, {}},
      {"a group after the fiftieth group", plus({250, 251}), ZX_E_COLUMN_GROUPS, 0, {}},
  };
  for (const GroupCase& t : kCases) {
    LineList singles;
    std::vector<std::vector<uint32_t>> groups;
    ASSERT_EQ(GroupCandidateColumns(list(t.candidates), singles, groups), t.expected) << t.name;
    if (t.expected != ZX_OK) continue;
    EXPECT_EQ(groups.size(), t.groups) << t.name;
    EXPECT_EQ(singles.index, t.singles) << t.name;
    EXPECT_EQ(singles.count, t.singles.size()) << t.name;
  }
}

}  // namespace
}  // namespace mxi
