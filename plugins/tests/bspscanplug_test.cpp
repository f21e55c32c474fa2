// libbspscanplug.so loaded by name against the NBioBSP stand-in.
#include <gtest/gtest.h>

#include "exported_names.h"
#include "nbiosim.h"
#include "plat/clock.h"
#include "plat/com_types.h"
#include "plat/sync.h"
#include "plugin_harness.h"

namespace {

using namespace plugtest;

// kFdu01Instance1 and kOsu02Instance2 are the two readers that SetUp gives nbiosim, in this order;
// the plug-in lists them as kFdu01Text and then the OSU02 name with ID:02.
constexpr uint16_t kFdu01Instance1 = 0x0102;
constexpr uint16_t kOsu02Instance2 = 0x0203;
// The exact id the plug-in gives the first reader; CheckID compares it case by case, so the same
// text in lower case is refused.
constexpr char16_t kFdu01Text[] = u"Nitgen FDU01 (ID:01)";

class BspScanPlugTest : public ::testing::Test {
 protected:
  // The spacing wait comes before Reset and SetReaders, and both come before init, so that init
  // runs against the two readers this test expects.
  void SetUp() override {
    // The plug-in stays loaded, and with it the time of the process's last
    // capture: a capture of the previous test would make this test's first
    // captures too soon, and a finger that stays would then never deliver.
    nbiosim::WaitSinceLastCapture(kCaptureSpacingMs);
    nbiosim::Reset();
    // The order given here is the order in which DeviceIds and EnumDeviceIDs report the readers.
    nbiosim::SetReaders({kFdu01Instance1, kOsu02Instance2});
    ASSERT_TRUE(plugin.library().IsOpen());
    ASSERT_EQ(plugin.exports().init(), plat::S_OK);
  }
  void TearDown() override { plugin.exports().terminate(); }

  // Returns a scanner bound to the first reader, with the recorder's callbacks registered. EXPECT
  // is used rather than ASSERT because gtest's ASSERT macros work only in functions that return
  // void; the caller owns the scanner.
  std::unique_ptr<Scanner> Ready(Recorder& recorder) {
    auto scanner = std::make_unique<Scanner>(plugin);
    EXPECT_EQ((*scanner)->SetDeviceID(scanner->get(), kFdu01Text), plat::S_OK);
    EXPECT_EQ((*scanner)->SetMonitor(scanner->get(), recorder.Record()), plat::S_OK);
    return scanner;
  }

  Plugin plugin{"bspscanplug.dll"};
  // 2010 ms is just over the two seconds that must pass between captures before one delivers
  // anything (CapturesCloserThanTwoSecondsDeliverNothing).
  static constexpr int kCaptureSpacingMs = 2010;
};

// The export set must match exactly: eight entry points, with no module-level parameter calls. The
// object accepts GetParameter and SetParameter but does nothing with them. getErrDescr returns 0
// and leaves an empty string.
TEST_F(BspScanPlugTest, ExportsNoParameterEntryPoints) {
  const std::set<std::string> expected{"_Init", "_Terminate", "_CheckID", "_GetDeviceCount", "_EnumDeviceIDs",
                                       "_CreateScannerImpl", "_SetDeviceStatusHWnd", "_GetErrDescr"};
  EXPECT_EQ(fp_testing::ExportedNames(plugin.library().Path().string()), expected);
  Scanner scanner(plugin);
  plat::Variant value;
  value.vt = plat::VT_I4;
  value.lVal = 77;
  EXPECT_EQ(scanner->GetParameter(scanner.get(), 101, &value), plat::S_OK);
  // GetParameter(101) returns S_OK but leaves the VT_I4 value 77 as it was given.
  EXPECT_EQ(value.lVal, 77);  // untouched
  EXPECT_EQ(scanner->SetParameter(scanner.get(), 2, &value), plat::S_OK);
  char text[8] = "x";
  // The buffer starts as "x", so the empty result shows that getErrDescr clears it.
  EXPECT_EQ(plugin.exports().getErrDescr(plat::E_FAIL, text, sizeof text), 0);
  EXPECT_STREQ(text, "");
}

TEST_F(BspScanPlugTest, ReadersAreNamedByModelAndInstance) {
  EXPECT_EQ(plugin.DeviceIds(), (std::vector<std::string>{"Nitgen FDU01 (ID:01)", "Nitgen OSU02 (ID:02)"}));
  EXPECT_EQ(plugin.exports().checkID(kFdu01Text), plat::S_OK);
  // Only a case-exact match passes CheckID.
  EXPECT_EQ(plugin.exports().checkID(u"nitgen fdu01 (id:01)"), plat::E_FAIL);
  plat::BSTR ids[1];
  int32_t count = -1;
  // With two readers listed, room for one is refused, and so is room for zero.
  EXPECT_EQ(plugin.exports().enumDeviceIDs(1, ids, &count), plat::E_INVALIDARG);
  EXPECT_EQ(plugin.exports().enumDeviceIDs(0, ids, &count), plat::E_INVALIDARG);
  Scanner scanner(plugin);
  plat::BSTR id = nullptr;
  ASSERT_EQ(scanner->GetID(scanner.get(), &id), plat::S_OK);
  // Before a reader is chosen, GetID reports "Auto-select", but StartCapturing then fails.
  EXPECT_EQ(TakeBstr(id), "Auto-select");
  EXPECT_EQ(scanner->StartCapturing(scanner.get()), plat::E_FAIL);  // no reader chosen
  // The model matches, but instance ID:02 belongs to no listed FDU01, so the id is refused.
  EXPECT_EQ(scanner->SetDeviceID(scanner.get(), u"Nitgen FDU01 (ID:02)"), plat::E_FAIL);
  ASSERT_EQ(scanner->SetDeviceID(scanner.get(), kFdu01Text), plat::S_OK);
  ASSERT_EQ(scanner->GetID(scanner.get(), &id), plat::S_OK);
  // Once a reader is selected, GetID drops the first word of the device id.
  EXPECT_EQ(TakeBstr(id), "FDU01 (ID:01)");
  // Choosing the reader creates its suspend event. Each '(', ':' and ')' of the id becomes a
  // space, which gives the double space and the trailing space.
  plat::Event suspend = plat::Event::Open("Suspend Nitgen FDU01  ID 01 ");
  EXPECT_TRUE(suspend.Valid());
}

TEST_F(BspScanPlugTest, TheReaderListIsKeptForTwoSeconds) {
  // The virtual clock starts at 1,000,000 ms, so the second ages here are whole seconds.
  plat::VirtualClock clock(1000000);
  plat::ScopedClock scoped(clock);
  int32_t count = 0;
  ASSERT_EQ(plugin.exports().getDeviceCount(&count), plat::S_OK);
  const int enumerations = nbiosim::Calls("NBioAPI_EnumerateDevice");
  nbiosim::SetReaders({kFdu01Instance1});
  // At 1999 ms the cached list of two is still returned, even though only one reader remains, and
  // no new enumeration is made.
  clock.Advance(1999);
  ASSERT_EQ(plugin.exports().getDeviceCount(&count), plat::S_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(nbiosim::Calls("NBioAPI_EnumerateDevice"), enumerations);
  // At exactly 2000 ms the list is read again and now counts one reader.
  clock.Advance(1);
  ASSERT_EQ(plugin.exports().getDeviceCount(&count), plat::S_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(nbiosim::Calls("NBioAPI_EnumerateDevice"), enumerations + 1);
}

// The list's age is counted in whole seconds of the clock: listed at 1000.5 s,
// it is two seconds old at 1002.0 s.
TEST_F(BspScanPlugTest, TheListsAgeIsCountedInWholeSeconds) {
  // listedMs is the clock when the list is first read, laterMs is the step before the second read,
  // and listedAgain tells whether that read enumerates.
  struct Case {
    uint64_t listedMs, laterMs;
    bool listedAgain;
  };
  // Age is the difference of whole seconds. For example, 1000999 + 1001 = 1002000 gives seconds
  // 1000 to 1002, so the list is listed again; 1000999 + 1000 = 1001999 gives 1000 to 1001, so it
  // is kept. Yet 1000500 + 1499 = 1001999 is also kept.
  const Case cases[] = {{1000000, 1999, false}, {1000000, 2000, true}, {1000500, 1499, false},
                        {1000500, 1500, true},  {1000999, 1001, true}, {1000999, 1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.listedMs << " + " << c.laterMs);
    plat::VirtualClock clock(c.listedMs);
    plat::ScopedClock scoped(clock);
    // Each case restarts the module so that its first listing happens at its own listedMs and is
    // not inherited from the previous case.
    plugin.exports().terminate();
    ASSERT_EQ(plugin.exports().init(), plat::S_OK);
    int32_t count = 0;
    ASSERT_EQ(plugin.exports().getDeviceCount(&count), plat::S_OK);
    const int enumerations = nbiosim::Calls("NBioAPI_EnumerateDevice");
    clock.Advance(c.laterMs);
    ASSERT_EQ(plugin.exports().getDeviceCount(&count), plat::S_OK);
    EXPECT_EQ(nbiosim::Calls("NBioAPI_EnumerateDevice"), enumerations + (c.listedAgain ? 1 : 0));
  }
}

// WaitForImage, with no monitor set, returns the converted image. Before returning it frees the
// captured record and closes the reader.
TEST_F(BspScanPlugTest, WaitForImageConvertsTheCapturedRecord) {
  Scanner scanner(plugin);
  ASSERT_EQ(scanner->SetDeviceID(scanner.get(), kFdu01Text), plat::S_OK);
  nbiosim::SetFinger(true);
  // The buffer is exactly 248 × 292, the size the converted image reports.
  std::vector<uint8_t> buffer(248 * 292);
  int32_t width = 0, height = 0;
  ASSERT_EQ(scanner->WaitForImage(scanner.get(), 30000, &width, &height, buffer.data(), int32_t(buffer.size())),
            plat::S_OK);
  EXPECT_EQ(width, 248);
  EXPECT_EQ(height, 292);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(nbiosim::LiveFirs(), 0);
  EXPECT_EQ(nbiosim::OpenDevices(), 0);
}

// Only one capture may run in the process at a time. A second object is refused with
// KPL_E_DEVICEBUSY even though it selects a different reader.
TEST_F(BspScanPlugTest, ASecondCaptureInTheProcessIsRefusedAtStart) {
  Recorder first, second;
  auto a = Ready(first);
  auto b = std::make_unique<Scanner>(plugin);
  ASSERT_EQ((*b)->SetDeviceID(b->get(), u"Nitgen OSU02 (ID:02)"), plat::S_OK);
  (*b)->SetMonitor(b->get(), second.Record());
  ASSERT_EQ((*a)->StartCapturing(a->get()), plat::S_OK);
  EXPECT_EQ((*b)->StartCapturing(b->get()), KPL_E_DEVICEBUSY);
  nbiosim::SetFinger(true);
  // PumpUntil is used because, without sync callbacks, images reach the recorder through window
  // messages served on this thread.
  ASSERT_TRUE(PumpUntil([&] { return first.ImageCount() >= 1; }));
  EXPECT_EQ((*a)->StopCapturing(a->get()), plat::S_OK);
  EXPECT_EQ(second.ImageCount(), 0u);
  // Free again once the first has stopped.
  EXPECT_EQ((*b)->StartCapturing(b->get()), plat::S_OK);
  EXPECT_EQ((*b)->StopCapturing(b->get()), plat::S_OK);
}

// Sync callbacks deliver on the capture thread, so WaitUntil suffices without pumping messages.
TEST_F(BspScanPlugTest, CapturesCloserThanTwoSecondsDeliverNothing) {
  Recorder recorder;
  auto scanner = Ready(recorder);
  (*scanner)->SetSyncCallbacks(scanner->get(), 1);
  nbiosim::SetFinger(true);
  ASSERT_EQ((*scanner)->StartCapturing(scanner->get()), plat::S_OK);
  ASSERT_TRUE(WaitUntil([&] { return recorder.ImageCount() == 1; }));
  // A finger that stays gives capture after capture, each too soon after the last.
  const int captures = nbiosim::Calls("NBioAPI_Capture");
  ASSERT_TRUE(WaitUntil([&] { return nbiosim::Calls("NBioAPI_Capture") >= captures + 5; }));
  EXPECT_EQ(recorder.ImageCount(), 1u);
  // Lifted for more than two seconds, the next touch gives an image again.
  nbiosim::SetFinger(false);
  // 2100 ms without a finger clears the two-second spacing.
  plat::Sleep(2100);
  nbiosim::SetFinger(true);
  ASSERT_TRUE(WaitUntil([&] { return recorder.ImageCount() == 2; }));
  (*scanner)->StopCapturing(scanner->get());
  EXPECT_EQ(recorder.Statuses()[0], 2);
  // recorder.lock guards the images vector that the capture thread fills.
  std::lock_guard hold(recorder.lock);
  // The second image comes from a later capture, not a repeat of the first.
  EXPECT_NE(recorder.images[1].pixels[0], recorder.images[0].pixels[0]);
}

// A captured record that gives no image (the conversion fails, or its image
// has no size) is freed like every other, and nothing is delivered.
TEST_F(BspScanPlugTest, ARecordThatGivesNoImageIsFreed) {
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "an image of no size" : "a failed conversion");
    Recorder recorder;
    auto scanner = Ready(recorder);
    nbiosim::SetFinger(true);
    // The next conversion either fails or gives an image of no size, depending on empty.
    nbiosim::FailConversions(1, empty);
    const int conversions = nbiosim::Calls("NBioAPI_NBioBSPToImage");
    ASSERT_EQ((*scanner)->StartCapturing(scanner->get()), plat::S_OK);
    ASSERT_TRUE(WaitUntil([&] { return nbiosim::Calls("NBioAPI_NBioBSPToImage") > conversions; }));
    const int captures = nbiosim::Calls("NBioAPI_Capture");
    // Three more captures after the bad conversion show that the loop carried on.
    ASSERT_TRUE(WaitUntil([&] { return nbiosim::Calls("NBioAPI_Capture") >= captures + 3; }));
    EXPECT_EQ((*scanner)->StopCapturing(scanner->get()), plat::S_OK);
    EXPECT_EQ(recorder.ImageCount(), 0u);
    // The record whose conversion gave nothing was freed as well.
    EXPECT_EQ(nbiosim::LiveFirs(), 0);
    // The next case's first capture must not follow this one's too soon.
    nbiosim::WaitSinceLastCapture(kCaptureSpacingMs);
  }
}

// Unplugging during a capture does not end the loop: captures keep being tried against the missing
// reader until StopCapturing, which still closes the device.
TEST_F(BspScanPlugTest, StoppingCancelsAWaitingCaptureAndAnUnpluggedReaderIsRetried) {
  Recorder recorder;
  auto scanner = Ready(recorder);
  ASSERT_EQ((*scanner)->StartCapturing(scanner->get()), plat::S_OK);
  ASSERT_TRUE(WaitUntil([] { return nbiosim::Calls("NBioAPI_Capture") >= 1; }));
  nbiosim::SetReaders({});
  ASSERT_TRUE(WaitUntil([] { return nbiosim::Calls("NBioAPI_Capture") >= 3; }));
  EXPECT_EQ((*scanner)->StopCapturing(scanner->get()), plat::S_OK);
  EXPECT_EQ(nbiosim::OpenDevices(), 0);
  EXPECT_EQ(recorder.ImageCount(), 0u);
}

}  // namespace
