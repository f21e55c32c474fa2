// libusbscanplug.so loaded by name, as the scanner manager loads it, against
// the simulated MBF200 behind the test build of libusb 0.1.
#include <gtest/gtest.h>

#include <numeric>

#include "exported_names.h"
#include "mbf200sim.h"
#include "plat/com_types.h"
#include "plat/paths.h"
#include "plat/sync.h"
#include "plat/window.h"
#include "plugin_harness.h"

namespace {

using namespace plugtest;

// Bytes in one full frame, 256 wide by 300 high. The tests below expect exactly these dimensions
// from WaitForImage and from monitor images.
constexpr int kFrame = 256 * 300;

// gtest makes a new fixture object for each test. The plugin member is therefore opened again
// before each SetUp, and each test is bracketed by its own init and terminate.
class UsbScanPlugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulator is reset before init because init opens and calibrates the simulated chip, and
    // the register checks below read what it left.
    mbf200sim::Reset();
    ASSERT_TRUE(plugin.library().IsOpen());
    ASSERT_EQ(plugin.exports().init(), plat::S_OK);
  }
  // TearDown runs even after a failed assertion, so the plug-in is always terminated before the
  // next fixture loads it.
  void TearDown() override { plugin.exports().terminate(); }

  // A scanner with its id and a recording monitor.
  std::unique_ptr<Scanner> Ready(Recorder& recorder) {
    // A device id must be set before StartCapturing can succeed, as the slot test shows. The
    // monitor record points at recorder, which callers declare before the returned scanner so that
    // it outlives the scanner.
    auto scanner = std::make_unique<Scanner>(plugin);
    EXPECT_EQ((*scanner)->SetDeviceID(scanner->get(), u"Fujitsu"), plat::S_OK);
    EXPECT_EQ((*scanner)->SetMonitor(scanner->get(), recorder.Record()), plat::S_OK);
    return scanner;
  }

  Plugin plugin{"usbscanplug.dll"};
};

TEST_F(UsbScanPlugTest, ExportsExactlyTheFrameworkEntryPoints) {
  const std::set<std::string> expected{"_Init", "_Terminate", "_CheckID", "_GetDeviceCount", "_EnumDeviceIDs",
                                       "_CreateScannerImpl", "_SetDeviceStatusHWnd", "_GetErrDescr",
                                       "_GetParameter", "_SetParameter"};
  // Comparing whole sets fails on an extra export as well as on a missing one.
  EXPECT_EQ(fp_testing::ExportedNames(plugin.library().Path().string()), expected);
}

TEST_F(UsbScanPlugTest, FindsTheSensorAndNamesItFujitsu) {
  EXPECT_TRUE(mbf200sim::DeviceOpen());
  EXPECT_EQ(plugin.DeviceIds(), std::vector<std::string>{"Fujitsu"});
  EXPECT_EQ(plugin.exports().init(), plat::S_OK);  // once only
  EXPECT_EQ(plugin.exports().checkID(u"Fujitsu"), plat::S_OK);
  // Id matching is case sensitive, and a null id is refused.
  EXPECT_EQ(plugin.exports().checkID(u"fujitsu"), plat::E_FAIL);
  EXPECT_EQ(plugin.exports().checkID(nullptr), plat::E_FAIL);
  plat::BSTR ids[1] = {};
  int32_t count = -1;
  // A count of zero is refused as an invalid argument, and so is a null count pointer on the next
  // line.
  EXPECT_EQ(plugin.exports().enumDeviceIDs(0, ids, &count), plat::E_INVALIDARG);
  EXPECT_EQ(plugin.exports().getDeviceCount(nullptr), plat::E_INVALIDARG);
  Scanner scanner(plugin);
  plat::BSTR id = nullptr;
  ASSERT_EQ(scanner->GetID(scanner.get(), &id), plat::S_OK);
  EXPECT_EQ(TakeBstr(id), "Fujitsu");
}

TEST_F(UsbScanPlugTest, WithoutASensorInitSucceedsAndListsNothing) {
  // Undoes SetUp's init so that each case below runs init against a freshly reset simulator. The
  // fixture's TearDown then terminates the last case's init.
  plugin.exports().terminate();
  struct Case {
    const char* name;
    bool plugged;
    bool failConfiguration;
  };
  for (const Case& c : {Case{"unplugged", false, false}, Case{"configuration refused", true, true}}) {
    SCOPED_TRACE(c.name);
    mbf200sim::Reset();
    mbf200sim::SetPlugged(c.plugged);
    mbf200sim::FailConfiguration(c.failConfiguration);
    // Init still succeeds when there is no usable sensor; the failure shows only as a device count
    // of zero and a closed device.
    EXPECT_EQ(plugin.exports().init(), plat::S_OK);
    int32_t count = -1;
    EXPECT_EQ(plugin.exports().getDeviceCount(&count), plat::S_OK);
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(mbf200sim::DeviceOpen());
  }
}

// Only SetUp's init has run, so each check reads the state that init left on the simulated chip.
TEST_F(UsbScanPlugTest, OpeningSetsUpTheChipAndCalibratesTowardWhite) {
  EXPECT_EQ(mbf200sim::Register(13), 4);          // chip 42 and threshold calibrated
  EXPECT_EQ(mbf200sim::Register(15), 16 * 2 + 15);  // the simulated chip sees noise above level 3
  EXPECT_EQ(mbf200sim::Register(9), 14);          // control 6 with finger detection, bit 0 clear
  EXPECT_GT(mbf200sim::WindowsRead(), 0);         // probe windows of the calibration
  EXPECT_EQ(mbf200sim::RefusedRequests(), 0);
  const double grey = mbf200sim::EmptyGrey();
  // The calibration aims near white, so the empty sensor's mean grey must end between 245 and 255.
  EXPECT_GE(grey, 245.0);
  EXPECT_LE(grey, 255.0);
}

TEST_F(UsbScanPlugTest, EverySlotAnswersThroughTheTable) {
  Scanner scanner(plugin);
  IFPScanner* s = scanner.get();
  Recorder recorder;
  EXPECT_EQ(scanner->StartCapturing(s), plat::E_FAIL);  // no device id: no suspend event
  EXPECT_EQ(scanner->SetDeviceID(s, u"Fujitsu"), plat::S_OK);
  EXPECT_EQ(scanner->SetMonitor(s, recorder.Record()), plat::S_OK);
  EXPECT_EQ(scanner->SetSyncCallbacks(s, 0), plat::S_OK);
  EXPECT_EQ(scanner->SetMode(s, 1), plat::S_OK);
  int32_t mode = 0;
  EXPECT_EQ(scanner->GetMode(s, &mode), plat::S_OK);
  EXPECT_EQ(mode, 1);
  plat::BSTR id = nullptr;
  EXPECT_EQ(scanner->GetID(s, &id), plat::S_OK);
  EXPECT_EQ(TakeBstr(id), "Fujitsu");
  plat::Variant value;
  EXPECT_EQ(scanner->GetParameter(s, 102, &value), plat::S_OK);
  EXPECT_EQ(value.lVal, 500);
  EXPECT_EQ(scanner->SetParameter(s, 102, &value), plat::E_FAIL);
  EXPECT_EQ(scanner->SaveImage(s, u"C:\\Windows\\Temp\\none.bmp"), 1);  // no image yet
  // The capture started here is still running, so the second start is refused with KPL_E_CAPTURING
  // until StopCapturing.
  EXPECT_EQ(scanner->StartCapturingLimit(s, 100), plat::S_OK);
  EXPECT_EQ(scanner->StartCapturing(s), KPL_E_CAPTURING);
  EXPECT_EQ(scanner->StopCapturing(s), plat::S_OK);
  int32_t width = -1, height = -1;
  uint8_t pixel = 0;
  // No finger is placed, so the 100 ms wait times out and width is set from -1 to 0.
  EXPECT_EQ(scanner->WaitForImage(s, 100, &width, &height, &pixel, 1), KPL_S_TIMEOUT);  // no finger
  EXPECT_EQ(width, 0);
  // The vendor hooks: take and give back the sensor; the loop ends at once when stopped.
  EXPECT_EQ(scanner->OnStart(s), plat::S_OK);
  EXPECT_EQ(scanner->OnStop(s), plat::S_OK);
  EXPECT_EQ(scanner->CaptureLoop(s), 0);
  scanner.Reset();  // slot 0
}

TEST_F(UsbScanPlugTest, AFingerGivesPlacedFrameAndImageThenFrameStatusesUntilLifted) {
  Recorder recorder;
  auto scanner = Ready(recorder);
  ASSERT_EQ((*scanner)->StartCapturing(scanner->get()), plat::S_OK);
  mbf200sim::PlaceFinger(mbf200sim::SamplePrint());
  ASSERT_TRUE(PumpUntil([&] {
    std::vector<int32_t> s = recorder.Statuses();
    return std::count(s.begin(), s.end(), 1) >= 4;
  }));
  mbf200sim::PlaceFinger({});
  ASSERT_TRUE(PumpUntil([&] {
    std::vector<int32_t> s = recorder.Statuses();
    return !s.empty() && s.back() == 4;
  }));
  EXPECT_EQ((*scanner)->StopCapturing(scanner->get()), plat::S_OK);
  const std::vector<int32_t> statuses = recorder.Statuses();
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses[0], 3);
  EXPECT_EQ(statuses[1], 1);
  ASSERT_EQ(recorder.ImageCount(), 1u);  // first-frame-only mode
  const Recorder::Image& image = recorder.images[0];
  EXPECT_EQ(image.width, 256);
  EXPECT_EQ(image.height, 300);
  EXPECT_EQ(image.thread, std::this_thread::get_id());
  // Ridges: a wide spread of greys.
  const auto [low, high] = std::minmax_element(image.pixels.begin(), image.pixels.end());
  EXPECT_GT(*high - *low, 100);
}

// With mode 0 and SetSyncCallbacks set to 1, images arrive on another thread. WaitUntil, which
// dispatches nothing, is therefore enough, and the first image's thread must differ from this one.
TEST_F(UsbScanPlugTest, EveryFrameIsDeliveredOutsideFirstFrameMode) {
  Recorder recorder;
  auto scanner = Ready(recorder);
  (*scanner)->SetMode(scanner->get(), 0);
  (*scanner)->SetSyncCallbacks(scanner->get(), 1);
  mbf200sim::PlaceFinger(mbf200sim::SamplePrint());
  ASSERT_EQ((*scanner)->StartCapturing(scanner->get()), plat::S_OK);
  ASSERT_TRUE(WaitUntil([&] { return recorder.ImageCount() >= 3; }));
  (*scanner)->StopCapturing(scanner->get());
  EXPECT_NE(recorder.images[0].thread, std::this_thread::get_id());
}

// Needs neither a monitor nor StartCapturing. After a successful wait, SaveImage returns 0, where
// the slot test got 1 with no image yet.
TEST_F(UsbScanPlugTest, WaitForImageReturnsAFullFrame) {
  Scanner scanner(plugin);
  ASSERT_EQ(scanner->SetDeviceID(scanner.get(), u"Fujitsu"), plat::S_OK);
  mbf200sim::PlaceFinger(mbf200sim::SamplePrint());
  std::vector<uint8_t> buffer(kFrame);
  int32_t width = 0, height = 0;
  ASSERT_EQ(scanner->WaitForImage(scanner.get(), 30000, &width, &height, buffer.data(), kFrame), plat::S_OK);
  EXPECT_EQ(width, 256);
  EXPECT_EQ(height, 300);
  plat::paths::TempFolder();  // made on first use
  EXPECT_EQ(scanner->SaveImage(scanner.get(), u"C:\\Windows\\Temp\\fujitsu.bmp"), 0);
}

TEST_F(UsbScanPlugTest, ShortOrFailingBulkReadsDeliverNoImage) {
  struct Case {
    const char* name;
    void (*fault)(int);
  };
  for (const Case& c : {Case{"short", &mbf200sim::ShortenBulkReads}, Case{"failing", &mbf200sim::FailBulkReads}}) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    auto scanner = Ready(recorder);
    (*scanner)->SetSyncCallbacks(scanner->get(), 1);
    (*scanner)->SetMode(scanner->get(), 0);
    mbf200sim::PlaceFinger(mbf200sim::SamplePrint());
    const int framesBefore = mbf200sim::FramesRead();
    // A count of 1,000,000 keeps the fault active through the first wait. Five frame reads
    // therefore pass with no image delivered.
    c.fault(1000000);
    ASSERT_EQ((*scanner)->StartCapturing(scanner->get()), plat::S_OK);
    ASSERT_TRUE(WaitUntil([&] { return mbf200sim::FramesRead() >= framesBefore + 5; }));
    EXPECT_EQ(recorder.ImageCount(), 0u);
    c.fault(0);
    ASSERT_TRUE(WaitUntil([&] { return recorder.ImageCount() >= 1; }));
    (*scanner)->StopCapturing(scanner->get());
    // Once reads recover, every delivered image must be a whole frame, never a truncated one.
    for (const Recorder::Image& image : recorder.images) EXPECT_EQ(image.pixels.size(), size_t(kFrame));
    mbf200sim::PlaceFinger({});
  }
}

TEST_F(UsbScanPlugTest, ASensorThatVanishesDuringACaptureStopsDeliveringAndStopsCleanly) {
  Recorder recorder;
  auto scanner = Ready(recorder);
  (*scanner)->SetSyncCallbacks(scanner->get(), 1);
  (*scanner)->SetMode(scanner->get(), 0);
  mbf200sim::PlaceFinger(mbf200sim::SamplePrint());
  ASSERT_EQ((*scanner)->StartCapturing(scanner->get()), plat::S_OK);
  ASSERT_TRUE(WaitUntil([&] { return recorder.ImageCount() >= 1; }));
  mbf200sim::SetPlugged(false);
  ASSERT_TRUE(WaitUntil([] { return !mbf200sim::DeviceOpen(); }));  // -19 closed the handle
  const size_t seen = recorder.ImageCount();
  plat::Sleep(100);
  // One image may still have been in flight when the device vanished, so at most one more is
  // allowed.
  EXPECT_LE(recorder.ImageCount(), seen + 1);
  EXPECT_EQ((*scanner)->StopCapturing(scanner->get()), plat::S_OK);
  int32_t count = -1;
  plugin.exports().getDeviceCount(&count);
  EXPECT_EQ(count, 0);
}

TEST_F(UsbScanPlugTest, TheSensorIsHeldByOneCaptureAtATime) {
  Recorder first, second;
  auto a = Ready(first);
  auto b = Ready(second);
  // The name pairs "Suspend " with the device id. A capture that holds the sensor leaves the event
  // signaled, which the zero-timeout wait checks without blocking.
  plat::Event suspend = plat::Event::Open("Suspend Fujitsu");
  ASSERT_TRUE(suspend.Valid());
  ASSERT_EQ((*a)->StartCapturing(a->get()), plat::S_OK);
  EXPECT_EQ(plat::Wait(suspend, 0), plat::WaitStatus::Signaled);
  // The second scanner is refused while the first holds the sensor, and it succeeds once the first
  // stops.
  EXPECT_EQ((*b)->StartCapturing(b->get()), KPL_E_DEVICEBUSY);
  EXPECT_EQ((*a)->StopCapturing(a->get()), plat::S_OK);
  EXPECT_EQ((*b)->StartCapturing(b->get()), plat::S_OK);
  EXPECT_EQ((*b)->StopCapturing(b->get()), plat::S_OK);
}

// Module parameters come through the exports and scanner parameters through the table. Negative
// numbers are accepted on both paths: -2 and -3 return version texts, while -1 and -101 are
// invalid arguments.
TEST_F(UsbScanPlugTest, ParametersAndErrorTexts) {
  const Exports& e = plugin.exports();
  plat::Variant value;
  EXPECT_EQ(e.getParameter(-2, &value), plat::S_OK);
  EXPECT_EQ(plat::BstrTo8Bit(value.bstrVal), "Version high");
  EXPECT_EQ(e.getParameter(-1, &value), plat::E_INVALIDARG);
  EXPECT_EQ(e.getParameter(4, &value), plat::E_NOTIMPL);
  EXPECT_EQ(e.getParameter(1, &value), plat::S_OK);
  EXPECT_EQ(plat::BstrTo8Bit(value.bstrVal), "Fujitsu");
  EXPECT_EQ(e.getParameter(3, &value), plat::S_OK);
  EXPECT_EQ(value.lVal, 348);
  EXPECT_EQ(e.setParameter(2, &value), plat::E_FAIL);
  EXPECT_EQ(e.setParameter(-3, &value), plat::E_FAIL);
  EXPECT_EQ(e.setParameter(9, &value), plat::E_NOTIMPL);
  Scanner scanner(plugin);
  EXPECT_EQ(scanner->GetParameter(scanner.get(), -3, &value), plat::S_OK);
  EXPECT_EQ(plat::BstrTo8Bit(value.bstrVal), "Version low");
  EXPECT_EQ(scanner->GetParameter(scanner.get(), -101, &value), plat::E_INVALIDARG);
  // Starting the buffer with "x" proves that getErrDescr wrote the empty string rather than
  // leaving the buffer untouched.
  char text[64] = "x";
  EXPECT_EQ(e.getErrDescr(static_cast<HRESULT>(0x80042401), text, sizeof text), 0);
  EXPECT_STREQ(text, "");
}

}  // namespace
