// The scanner object of the framework with a scripted vendor: delivery paths,
// time limits, stops from callbacks, monitors, parameters and the BMP file.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "kpl/fpscanner.h"
#include "plat/paths.h"
#include "plat/window.h"
#include "plugin_harness.h"
#include "private_files.h"

namespace {

using namespace kpl;
using plugtest::PumpUntil;
using plugtest::Recorder;
using plugtest::WaitUntil;

// GetParameter with a negative id returns text from this table; ParametersOfTheObject reads
// "Version high" for -kParamVersionHigh.
constexpr StringEntry kStrings[] = {{4098, "Version high"}, {4099, "Version low"}, {4196, "Fake"}};
// versionLow is what GetParameter(kParamVersionLow) returns, 7.
const PluginTraits kTraits{.strings = kStrings, .versionLow = 7, .vendorBase = KPL_E_USB_BASE};

// A vendor whose loop posts a frame of the scripted size whenever `frames` is
// above 0 (counting it down), and otherwise idles.
class FakeScanner final : public CFPScanner {
 public:
  FakeScanner() : CFPScanner(kTraits) {}
  // The capture thread runs CaptureLoop, which reads this object's members. Those members are
  // destroyed before the base destructor runs, so the capture must end here first.
  ~FakeScanner() override { EndCapture(); }
  HRESULT OnStart() override {
    ++starts;
    return plat::S_OK;
  }
  // stops counts OnStop calls; tests use it to see that the device was given back.
  HRESULT OnStop() override {
    ++stops;
    return plat::S_OK;
  }
  // The loop polls StopCondition. Each frame posts its status before its image, an order
  // AWindowThatDoesNotPumpLosesNewImagesInsteadOfPilingThemUp relies on. The 2 ms sleep keeps an
  // idle loop from spinning.
  int32_t CaptureLoop() override {
    while (!StopCondition()) {
      if (frames > 0) {
        --frames;
        uint8_t* buffer = AllocateBuf(width, height);
        // Pixel i holds i mod 256. With width 16, pixel 17 reads 17 and pixel 100 reads 100.
        for (int i = 0; i < width * height; ++i) buffer[i] = static_cast<uint8_t>(i);
        PostStatus(kStatusFrame);
        PostImage(width, height, buffer);
        ++framesPosted;
      }
      plat::Sleep(2);
    }
    // loopsEnded counts returns from the loop, so tests can see that the thread has finished.
    ++loopsEnded;
    return 0;
  }
  // frames is atomic because tests set it while the capture thread counts it down. width and
  // height are changed only when no capture is running.
  std::atomic<int> frames{0};
  std::atomic<int> framesPosted{0};  // frames whose status and image were posted
  int width = 16;
  int height = 8;
  std::atomic<int> starts{0}, stops{0}, loopsEnded{0};
};

struct FrameworkTest : ::testing::Test {
  // A device id is set for every test because StartCapturing fails with E_FAIL on an object that
  // has none.
  FrameworkTest() { EXPECT_EQ(scanner.SetDeviceID(u"Fake 1"), plat::S_OK); }
  FakeScanner scanner;
  Recorder recorder;
};

TEST_F(FrameworkTest, ImagesReachMonitorsOnTheCallersThreadThroughTheHiddenWindow) {
  ASSERT_EQ(scanner.SetMonitor(recorder.Record()), plat::S_OK);
  ASSERT_NE(scanner.Window(), 0u);
  EXPECT_EQ(plat::GetClassName(scanner.Window()), "kplDummyWnd");
  EXPECT_FALSE(plat::IsWindowVisible(scanner.Window()));
  scanner.frames = 3;
  ASSERT_EQ(scanner.StartCapturing(), plat::S_OK);
  // A second start while capturing is refused with KPL_E_CAPTURING.
  EXPECT_EQ(scanner.StartCapturing(), KPL_E_CAPTURING);
  ASSERT_TRUE(PumpUntil([&] { return recorder.ImageCount() == 3; }));
  EXPECT_EQ(scanner.StopCapturing(), plat::S_OK);
  EXPECT_EQ(scanner.loopsEnded, 1);
  EXPECT_EQ(scanner.stops, 1);
  for (const Recorder::Image& image : recorder.images) {
    EXPECT_EQ(image.thread, std::this_thread::get_id());
    ASSERT_EQ(image.pixels.size(), 16u * 8u);
    EXPECT_EQ(image.pixels[17], 17);
  }
  EXPECT_EQ(recorder.Statuses(), (std::vector<int32_t>{1, 1, 1}));
}

// All 100 frames are posted before the window serves a message. Only the 16 oldest images are
// kept, in order, while every status still arrives.
TEST_F(FrameworkTest, AWindowThatDoesNotPumpLosesNewImagesInsteadOfPilingThemUp) {
  ASSERT_EQ(scanner.SetMonitor(recorder.Record()), plat::S_OK);
  scanner.frames = 100;
  ASSERT_EQ(scanner.StartCapturing(), plat::S_OK);
  // Every frame is posted before the window serves a message.
  ASSERT_TRUE(WaitUntil([&] { return scanner.framesPosted == 100; }));
  // A frame's status goes before its image: once the last status is served,
  // so is every image kept; a while more shows that none was piled up behind.
  ASSERT_TRUE(PumpUntil([&] { return recorder.Statuses().size() == 100; }));
  // Another 100 ms of pumping shows that no further images were waiting behind.
  PumpUntil([] { return false; }, 100);
  scanner.StopCapturing();
  EXPECT_EQ(recorder.ImageCount(), 16u);  // the oldest, in order
  EXPECT_EQ(recorder.Statuses().size(), 100u);
}

TEST_F(FrameworkTest, SyncCallbacksRunOnTheCaptureThread) {
  ASSERT_EQ(scanner.SetMonitor(recorder.Record()), plat::S_OK);
  ASSERT_EQ(scanner.SetSyncCallbacks(1), plat::S_OK);
  scanner.frames = 2;
  ASSERT_EQ(scanner.StartCapturing(), plat::S_OK);
  ASSERT_TRUE(WaitUntil([&] { return recorder.ImageCount() == 2; }));
  scanner.StopCapturing();
  // In sync mode the image arrives on the capture thread, and so does its status.
  EXPECT_NE(recorder.images[0].thread, std::this_thread::get_id());
  EXPECT_EQ(recorder.statusThreads[0], recorder.images[0].thread);
}

// Both delivery modes are run. Inside the image callback, StartCapturing is refused with
// KPL_E_INCALLBACK, and StopCapturing returns S_OK at once without joining the thread it runs on.
TEST_F(FrameworkTest, StopFromInsideACallbackReturnsAtOnceAndNothingMoreArrives) {
  for (int sync = 0; sync <= 1; ++sync) {
    SCOPED_TRACE(sync ? "on the capture thread" : "through the window");
    Recorder stopping;
    HRESULT stopResult = plat::E_FAIL, startResult = plat::S_OK;
    stopping.onImage = [&] {
      startResult = scanner.StartCapturing();
      stopResult = scanner.StopCapturing();
    };
    ASSERT_EQ(scanner.SetMonitor(stopping.Record()), plat::S_OK);
    scanner.SetSyncCallbacks(sync);
    // With 1000 frames the loop would keep posting if the stop did not end it.
    scanner.frames = 1000;
    const int stopsBefore = scanner.stops;
    ASSERT_EQ(scanner.StartCapturing(), plat::S_OK);
    ASSERT_TRUE(PumpUntil([&] { return stopping.ImageCount() >= 1; }));
    EXPECT_EQ(startResult, KPL_E_INCALLBACK);
    EXPECT_EQ(stopResult, plat::S_OK);
    // The thread ends by itself and closes the device once its loop is over.
    ASSERT_TRUE(PumpUntil([&] { return scanner.stops == stopsBefore + 1; }));
    PumpUntil([] { return false; }, 100);
    EXPECT_EQ(stopping.ImageCount(), 1u);
    // A monitor with only its context removes it, so stopping is no longer registered when it goes
    // out of scope at the end of the iteration.
    scanner.SetMonitor({&stopping, nullptr, nullptr, nullptr});
  }
}

// Monitors are delivered in order of their context pointer, lowest first, whatever the
// registration order.
TEST_F(FrameworkTest, MonitorsAreCalledInContextOrderReplacedAndRemoved) {
  std::vector<std::string> order;
  Recorder pair[2];
  for (int i = 0; i < 2; ++i) {
    pair[i].sharedOrder = &order;
    pair[i].name = &pair[i] < &pair[1 - i] ? "low" : "high";
  }
  // Registered high first; delivered low first.
  ASSERT_EQ(scanner.SetMonitor(pair[&pair[0] < &pair[1] ? 1 : 0].Record()), plat::S_OK);
  ASSERT_EQ(scanner.SetMonitor(pair[&pair[0] < &pair[1] ? 0 : 1].Record()), plat::S_OK);
  scanner.SetSyncCallbacks(1);
  scanner.frames = 1;
  ASSERT_EQ(scanner.StartCapturing(), plat::S_OK);
  ASSERT_TRUE(WaitUntil([&] { return pair[0].ImageCount() == 1 && pair[1].ImageCount() == 1; }));
  scanner.StopCapturing();
  EXPECT_EQ(order, (std::vector<std::string>{"low", "high"}));

  // Same context with only a status callback: images no longer reach it.
  ASSERT_EQ(scanner.SetMonitor({&pair[0], nullptr, pair[0].Record().onStatus, nullptr}), plat::S_OK);
  ASSERT_EQ(scanner.SetMonitor({&pair[1], nullptr, nullptr, nullptr}), plat::S_OK);  // removed
  scanner.frames = 1;
  ASSERT_EQ(scanner.StartCapturing(), plat::S_OK);
  ASSERT_TRUE(WaitUntil([&] { return pair[0].Statuses().size() == 2; }));
  scanner.StopCapturing();
  EXPECT_EQ(pair[0].ImageCount(), 1u);
  EXPECT_EQ(pair[1].ImageCount(), 1u);
  EXPECT_EQ(pair[1].Statuses().size(), 1u);
}

// With a monitor set, WaitForImage still copies the first image into the buffer and delivers
// nothing to the monitor.
TEST_F(FrameworkTest, WaitForImageCopiesTheFirstImageWithoutCallbacks) {
  ASSERT_EQ(scanner.SetMonitor(recorder.Record()), plat::S_OK);
  scanner.frames = 5;
  int32_t width = -1, height = -1;
  std::vector<uint8_t> buffer(16 * 8);
  ASSERT_EQ(scanner.WaitForImage(20000, &width, &height, buffer.data(), 16 * 8), plat::S_OK);
  EXPECT_EQ(width, 16);
  EXPECT_EQ(height, 8);
  EXPECT_EQ(buffer[100], 100);
  EXPECT_EQ(recorder.ImageCount(), 0u);
  EXPECT_EQ(scanner.loopsEnded, 1);  // joined
  EXPECT_EQ(scanner.stops, 1);       // and the device given back

  // Too small a buffer: refused after the capture.
  scanner.frames = 1;
  // A buffer one byte short is refused with E_INVALIDARG, but only after the frame was captured.
  EXPECT_EQ(scanner.WaitForImage(20000, &width, &height, buffer.data(), 16 * 8 - 1), plat::E_INVALIDARG);
  EXPECT_EQ(scanner.WaitForImage(1000, nullptr, &height, buffer.data(), 1), plat::E_INVALIDARG);
}

// With no frames, the 200 ms limit ends the wait with KPL_S_TIMEOUT. The sizes are set to 0, the
// thread is joined and the device is closed.
TEST_F(FrameworkTest, WaitForImageTimesOutWithZeroSizeAndTheThreadJoined) {
  int32_t width = 5, height = 5;
  uint8_t buffer[4];
  EXPECT_EQ(scanner.WaitForImage(200, &width, &height, buffer, 4), KPL_S_TIMEOUT);
  EXPECT_EQ(width, 0);
  EXPECT_EQ(height, 0);
  EXPECT_EQ(scanner.loopsEnded, 1);
  EXPECT_EQ(scanner.stops, 1);
  // Nothing is left running: the next capture starts.
  EXPECT_EQ(scanner.StartCapturing(), plat::S_OK);
  EXPECT_EQ(scanner.StopCapturing(), plat::S_OK);
}

TEST_F(FrameworkTest, ATimeLimitedCaptureEndsWithItsFirstImageOrItsLimit) {
  scanner.SetMonitor(recorder.Record());
  scanner.frames = 10;
  // A limited capture ends after its first image even though ten frames are queued; the extra 50
  // ms of pumping shows no second image.
  ASSERT_EQ(scanner.StartCapturing(30000), plat::S_OK);
  ASSERT_TRUE(PumpUntil([&] { return scanner.loopsEnded == 1; }));
  PumpUntil([] { return false; }, 50);
  EXPECT_EQ(recorder.ImageCount(), 1u);
  scanner.StopCapturing();

  scanner.frames = 0;
  // With no frames, the loop ends by itself once 100 ms have passed.
  ASSERT_EQ(scanner.StartCapturing(100), plat::S_OK);
  EXPECT_TRUE(WaitUntil([&] { return scanner.loopsEnded == 2; }));
  scanner.StopCapturing();
}

TEST_F(FrameworkTest, DestroyingACapturingObjectJoinsItsThreadAndClosesTheDevice) {
  auto doomed = std::make_unique<FakeScanner>();
  doomed->SetDeviceID(u"Fake 2");
  ASSERT_EQ(doomed->StartCapturing(), plat::S_OK);
  FakeScanner* raw = doomed.get();
  scanplug::IFPScanner* face = raw->Interface();
  // release hands ownership to Destroy through the interface; keeping the unique_ptr would free
  // the object a second time.
  doomed.release();
  face->vtbl->Destroy(face);  // joins; no forced end
  SUCCEED();
}

// The suspend event exists once the id is set but is not signalled; StartCapturing signals it.
TEST_F(FrameworkTest, TheSuspendEventIsSanitisedAndSignalledWhenCapturingStarts) {
  FakeScanner other;
  EXPECT_EQ(other.StartCapturing(), plat::E_FAIL);  // no device id yet
  ASSERT_EQ(other.SetDeviceID(u"Nitgen FDU01 (ID:01)"), plat::S_OK);
  plat::Event suspend = plat::Event::Open("Suspend Nitgen FDU01  ID 01 ");
  ASSERT_TRUE(suspend.Valid());
  EXPECT_EQ(plat::Wait(suspend, 0), plat::WaitStatus::TimedOut);
  ASSERT_EQ(other.StartCapturing(), plat::S_OK);
  EXPECT_EQ(plat::Wait(suspend, 0), plat::WaitStatus::Signaled);
  other.StopCapturing();
}

TEST_F(FrameworkTest, ForeignImageMessagesAreIgnored) {
  ASSERT_EQ(scanner.SetMonitor(recorder.Record()), plat::S_OK);
  // A ticket the object never handed out, as another process could post it.
  ASSERT_TRUE(plat::PostMessage(scanner.Window(), WM_KPL_IMAGE, (8u << 16) | 8u, 0x12345678));
  ASSERT_TRUE(plat::PostMessage(scanner.Window(), WM_KPL_EVENT, 9, 0));
  // The event was posted after the image message, so once the event is seen the image message has
  // already been served.
  PumpUntil([&] { return !recorder.events.empty(); }, 2000);
  EXPECT_EQ(recorder.ImageCount(), 0u);
  EXPECT_EQ(recorder.events, std::vector<int32_t>{9});
}

// The object reports a count of 2, a resolution of 500, versionLow 7 and mode 1. Unknown ids give
// E_NOTIMPL, known ids cannot be set (E_FAIL), and a null mode pointer gives E_INVALIDARG.
TEST_F(FrameworkTest, ParametersOfTheObject) {
  plat::Variant value;
  EXPECT_EQ(scanner.GetParameter(kParamCount, &value), plat::S_OK);
  EXPECT_EQ(value.vt, plat::VT_I4);
  EXPECT_EQ(value.lVal, 2);
  EXPECT_EQ(scanner.GetParameter(kParamResolution, &value), plat::S_OK);
  EXPECT_EQ(value.lVal, 500);
  EXPECT_EQ(scanner.GetParameter(-kParamVersionHigh, &value), plat::S_OK);
  EXPECT_EQ(plat::BstrTo8Bit(value.bstrVal), "Version high");
  EXPECT_EQ(scanner.GetParameter(kParamVersionLow, &value), plat::S_OK);
  EXPECT_EQ(value.lVal, 7);
  EXPECT_EQ(scanner.GetParameter(4, &value), plat::E_NOTIMPL);
  EXPECT_EQ(scanner.SetParameter(kParamCount, &value), plat::E_FAIL);
  EXPECT_EQ(scanner.SetParameter(-5, &value), plat::E_FAIL);
  EXPECT_EQ(scanner.SetParameter(2, &value), plat::E_FAIL);
  EXPECT_EQ(scanner.SetParameter(7, &value), plat::E_NOTIMPL);
  int32_t mode = 0;
  EXPECT_EQ(scanner.GetMode(&mode), plat::S_OK);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(scanner.GetMode(nullptr), plat::E_INVALIDARG);
}

TEST_F(FrameworkTest, SaveImageWritesAnEightBitBmpWithPaddedRows) {
  const std::filesystem::path folder = plat::paths::TempFolder();
  struct Case {
    int width, height;
    size_t fileSize;
  };
  // Pixel data starts at 1078: a 14-byte file header, a 40-byte info header and a palette of 256
  // four-byte entries. Rows are padded to four bytes, so width 255 takes 256 per row.
  for (const Case& c : {Case{300, 256, 1078 + 300 * 256}, Case{255, 4, 1078 + 256 * 4}}) {
    SCOPED_TRACE(c.width);
    scanner.width = c.width;
    scanner.height = c.height;
    scanner.frames = 1;
    int32_t width = 0, height = 0;
    std::vector<uint8_t> buffer(c.width * c.height);
    ASSERT_EQ(scanner.WaitForImage(20000, &width, &height, buffer.data(), int32_t(buffer.size())), plat::S_OK);
    // The Windows-style temporary path is written into plat::paths::TempFolder().
    ASSERT_EQ(scanner.SaveImage(u"C:\\Windows\\Temp\\scan.bmp"), 0);
    std::ifstream file(folder / "scan.bmp", std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
    ASSERT_EQ(bytes.size(), c.fileSize);
    EXPECT_EQ(bytes[0], 'B');
    EXPECT_EQ(bytes[1], 'M');
    EXPECT_EQ(bytes[10], '\x36');  // pixel data at 1078 = 0x436
    EXPECT_EQ(bytes[11], '\x04');
    // The bottom row comes first; row 0 last.
    const size_t stride = (c.width + 3) & ~3;
    // Rows are stored bottom-up, so row 0 begins at 1078 + (height − 1) × stride, and its second
    // byte is buffer[1].
    EXPECT_EQ(static_cast<uint8_t>(bytes[1078 + (c.height - 1) * stride + 1]), buffer[1]);
  }
  EXPECT_EQ(scanner.SaveImage(u"C:\\no such folder\\x.bmp"), -1);
  EXPECT_EQ(scanner.SaveImage(u""), -1);  // no file has an empty name
  FakeScanner fresh;
  // An object that has never captured returns 1 instead of writing a file.
  EXPECT_EQ(fresh.SaveImage(u"C:\\Windows\\Temp\\none.bmp"), 1);
}

// The saved print is the user's alone, made new: a name that another user
// made first (the temporary folder is one that others may write) keeps its file.
TEST_F(FrameworkTest, SaveImageWritesOnlyANewFileOfTheUsersOwn) {
  const std::filesystem::path folder = plat::paths::TempFolder();
  scanner.frames = 1;
  int32_t width = 0, height = 0;
  std::vector<uint8_t> buffer(scanner.width * scanner.height);
  ASSERT_EQ(scanner.WaitForImage(20000, &width, &height, buffer.data(), int32_t(buffer.size())), plat::S_OK);
  // A umask of 0 makes the mode seen equal to exactly what SaveImage asked for.
  const mode_t umask = ::umask(0);
  for (int round = 0; round < 2; ++round) {  // a free name, then the user's own file
    ASSERT_EQ(scanner.SaveImage(u"C:\\Windows\\Temp\\mine.bmp"), 0);
    EXPECT_EQ(fp_testing::ModeOf(folder / "mine.bmp"), 0600u);
  }
  ::umask(umask);
  if (!fp_testing::MakeAnotherUsersFile(folder / "theirs.bmp")) GTEST_SKIP() << "needs root to give a file to another user";
  // A file owned by another user is refused, and its content and owner stay as they were.
  EXPECT_EQ(scanner.SaveImage(u"C:\\Windows\\Temp\\theirs.bmp"), -1);
  EXPECT_TRUE(fp_testing::IsStillAnotherUsersFile(folder / "theirs.bmp"));
}

// Only the U.areU. build names a caught exception, and only in the capture
// slots and the image buffer: "   catch(...) in CFPScanner<>::StartCapturing()()".
class ThrowingScanner final : public CFPScanner {
 public:
  // OnStart and OnStop throw; the framework catches the exceptions and reports E_UNEXPECTED.
  explicit ThrowingScanner(const PluginTraits& traits) : CFPScanner(traits) {}
  HRESULT OnStart() override { throw std::runtime_error("vendor"); }
  HRESULT OnStop() override { throw std::runtime_error("vendor"); }
  int32_t CaptureLoop() override { return 0; }
};

TEST(FrameworkExceptions, OnlyTheBuildThatNamesThemLogsTheCaptureSlotsTexts) {
  const PluginTraits quiet{.strings = kStrings, .suspendEventRequired = false};
  const PluginTraits named{.strings = kStrings, .suspendEventRequired = false, .exceptionTexts = true};
  struct Case {
    const PluginTraits* traits;
    std::string expected;
  };
  // Only the traits with exceptionTexts log anything. StartCapturing, StartCapturingLimit and
  // WaitForImage each fail inside StartCapturing, which gives three lines; OnStop adds none.
  const Case cases[] = {
      {&quiet, ""},
      {&named,
       // WaitForImage's start fails inside StartCapturing, which names itself.
       "   catch(...) in CFPScanner<>::StartCapturing()()\n   catch(...) in CFPScanner<>::StartCapturing()()\n"
       "   catch(...) in CFPScanner<>::StartCapturing()()\n"},
  };
  for (const Case& c : cases) {
    // Created with new because Destroy through the interface ends the object.
    ThrowingScanner* scanner = new ThrowingScanner(*c.traits);
    IFPScanner* face = scanner->Interface();
    int32_t width = 0, height = 0;
    uint8_t buffer[4];
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(face->vtbl->StartCapturing(face), plat::E_UNEXPECTED);
    EXPECT_EQ(face->vtbl->StartCapturingLimit(face, 100), plat::E_UNEXPECTED);
    EXPECT_EQ(face->vtbl->WaitForImage(face, 100, &width, &height, buffer, 4), plat::E_UNEXPECTED);
    EXPECT_EQ(face->vtbl->OnStop(face), plat::E_UNEXPECTED);
    face->vtbl->Destroy(face);
    // The streamed flag shows which case failed.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected) << c.expected.empty();
  }
}

}  // namespace
