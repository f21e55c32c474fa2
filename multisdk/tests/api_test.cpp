// The SDK through its C interface: sessions, background reads with the
// dummy sensor and notifications to the caller's window, enrolment and
// verification of sample prints, and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api_support.h"
#include "exported_names.h"
#include "hollissdk.h"
#include "message_pump.h"
#include "mxichip/simulated_chip.h"
#include "plat/clock.h"
#include "plat/devices.h"
#include "plat/file_lock.h"
#include "plat/process.h"
#include "plat/window.h"
#include "prints.h"
#include "session.h"
#include "vendor_sensors.h"
#include "FPCapture.h"
#include "FingerChip.h"
#include "FujCapture.h"
#include "iaapi.h"
#include "zynsim.h"

namespace hollis {
namespace {

using fp_testing::ExportedNames;
using fp_testing::PumpUntil;

bool InTable(const Session& s, plat::Hwnd window) {
  const SharedTable* table = s.Record()->registryView;
  return table && std::find(std::begin(table->windows), std::end(table->windows), window) != std::end(table->windows);
}

TEST(SdkApi, ExportsExactlyTheTwentyOneFunctions) {
  const std::set<std::string> names = ExportedNames(HOLLISSDK_FILE);
  std::set<std::string> ours;
  for (const auto& n : names)
    if (n.rfind("HoBioSDK_", 0) == 0) ours.insert(n);
  EXPECT_EQ(ours.size(), 21u);
  for (const auto& n : names) EXPECT_EQ(n.rfind("HoBioSDK_", 0), 0u) << n;
}

TEST(SdkApi, SessionsOpenOnlyForKnownUsableSensors) {
  for (int type : {1002, 1008, 1010}) {
    int32_t error = 0;
    EXPECT_EQ(HoBioSDK_Init(type, 0, 2, &error), nullptr) << type;
    EXPECT_EQ(error, -3) << type;
  }
  {
    Session s(HOBIO_SENSOR_DUMMY, 0);
    ASSERT_NE(s.handle, nullptr);
    EXPECT_EQ(s.error, 0);
    // A second session in the same process is refused and leaves the first intact.
    int32_t error = 0;
    EXPECT_EQ(HoBioSDK_Init(HOBIO_SENSOR_DUMMY, 0, 2, &error), nullptr);
    EXPECT_EQ(error, -3);
    EXPECT_EQ(s.Record()->sensor->Status().status, 2);
  }
  {
    Session s(HOBIO_SENSOR_ZYN101, 1);
    ASSERT_NE(s.handle, nullptr);
    EXPECT_EQ(s.Record()->image->width, 280);
    EXPECT_EQ(s.Record()->image->height, 400);
    HoBioImage image{280, 400, 500, s.Record()->image->pixels};
    EXPECT_EQ(HoBioSDK_ReadImage(s.handle, &image), -102);
    EXPECT_EQ(HoBioSDK_InitNotification(s.handle), -4);
    EXPECT_EQ(HoBioSDK_StopRead(s.handle), 0);
  }
  Session again(HOBIO_SENSOR_DUMMY, 1);
  EXPECT_NE(again.handle, nullptr);
  EXPECT_EQ(again.Record()->image->width, 500);
}

TEST(SdkApi, BackgroundReadEndsWithTheInjectedResultAndTellsTheWindow) {
  Window window;
  Session s(HOBIO_SENSOR_DUMMY, 0);
  ASSERT_NE(s.handle, nullptr);
  std::vector<uint8_t> pixels(400 * 500, 7);
  HoBioImage image{400, 500, 0, pixels.data()};
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  EXPECT_EQ(HoBioSDK_ReadImage(s.handle, &image), -13);
  EXPECT_EQ(pixels[0], 7);  // nothing copied while reading
  s.Inject(0);
  int32_t result = -13;
  ASSERT_TRUE(PumpUntil([&] { return (result = HoBioSDK_ReadImage(s.handle, &image)) != -13; }));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(image.width, 400);
  EXPECT_EQ(image.height, 500);
  EXPECT_EQ(pixels[0], 0);  // the dummy's image was copied
  EXPECT_TRUE(PumpUntil([&] { return window.Got(HOBIO_WM_READDONE); }));

  // Injected vendor results map to the API's codes.
  struct Case {
    int injected, expected;
  };
  for (const Case c : {Case{2, 10}, Case{4, 12}, Case{-1, -10}, Case{-8, -100}}) {
    ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
    s.Inject(c.injected);
    ASSERT_TRUE(PumpUntil([&] { return (result = HoBioSDK_ReadImage(s.handle, &image)) != -13; }));
    EXPECT_EQ(result, c.expected) << c.injected;
  }
}

TEST(SdkApi, ReadsStopAndTimeOut) {
  Window window;
  Session s(HOBIO_SENSOR_DUMMY, 0);
  ASSERT_NE(s.handle, nullptr);
  std::vector<uint8_t> pixels(400 * 500);
  HoBioImage image{400, 500, 0, pixels.data()};
  // A second start while reading leaves the running read alone.
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  EXPECT_EQ(HoBioSDK_StopRead(s.handle), 0);
  EXPECT_EQ(HoBioSDK_ReadImage(s.handle, &image), -100);  // aborted, and forgotten by the stop

  // The read's own time-out stops it at the first poll after it passed.
  // Counted from before the start, which starts the read's clock.
  const uint32_t start = plat::TickCount();
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, 200), 0);
  int32_t result = -13;
  ASSERT_TRUE(PumpUntil([&] { return (result = HoBioSDK_ReadImage(s.handle, &image)) != -13; }));
  EXPECT_EQ(result, -100);
  EXPECT_GE(plat::TickCount() - start, 200u);
  EXPECT_EQ(s.Record()->sensor->Status().error, -6);

  // The time-out is a signed count of milliseconds from the start: -1 never
  // expires, any other negative one (like 0) has passed at the first poll,
  // and a long one has not.
  struct Case {
    int32_t timeout, firstPoll;
  };
  const Case cases[] = {{-1, -13}, {INT32_MAX, -13}, {0, -100}, {-2, -100}, {-60000, -100}, {INT32_MIN, -100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, c.timeout), 0);
    EXPECT_EQ(HoBioSDK_ReadImage(s.handle, &image), c.firstPoll);
    // A read that ran out of time was stopped; one that did not still runs.
    EXPECT_EQ(HoBioSDK_ReadImage(s.handle, &image), c.firstPoll);
    EXPECT_EQ(HoBioSDK_StopRead(s.handle), 0);
  }
}

TEST(SdkApi, AttemptsWithoutFingerTellTheWindow) {
  Window window;
  Session s(HOBIO_SENSOR_DUMMY, 0);
  ASSERT_NE(s.handle, nullptr);
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  // An attempt lasts six seconds; the first one without a finger sends the time-out message.
  EXPECT_TRUE(PumpUntil([&] { return window.Got(HOBIO_WM_TIMEOUT); }, 30000));
  EXPECT_EQ(HoBioSDK_StopRead(s.handle), 0);
}

TEST(SdkApi, NotificationTableHoldsTen) {
  Session s(HOBIO_SENSOR_DUMMY, 0);
  ASSERT_NE(s.handle, nullptr);
  EXPECT_EQ(HoBioSDK_InitNotification(s.handle), 0);
  int32_t target = 5;
  for (int i = 0; i < 11; ++i) EXPECT_EQ(HoBioSDK_AddNotification(s.handle, 0, 0, 2000 + i, &target), 0);
  EXPECT_EQ(s.Record()->sensor->NotifyCount(), 10);
  EXPECT_EQ(HoBioSDK_AddNotification(s.handle, 1, 0, 2000, nullptr), -1);
}

TEST(SdkApi, ANewReadingWindowIsAnnouncedToTheOthers) {
  Window first, second;
  Session s(HOBIO_SENSOR_DUMMY, 0);
  ASSERT_NE(s.handle, nullptr);
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, first.hwnd, -1), 0);
  HoBioSDK_StopRead(s.handle);
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, second.hwnd, -1), 0);
  ASSERT_TRUE(PumpUntil([&] { return first.Got(HOBIO_WM_READCLAIMED); }));
  // Other test processes may share the table: look for this session's claim among the messages.
  EXPECT_NE(std::find(first.lParams.begin(), first.lParams.end(), int64_t(reinterpret_cast<intptr_t>(s.handle))),
            first.lParams.end());
  HoBioSDK_StopRead(s.handle);
  EXPECT_TRUE(InTable(s, first.hwnd));
  EXPECT_TRUE(InTable(s, second.hwnd));
}

TEST(SdkApi, SwipeSensorReadsThroughTheSwipeApi) {
  ZynSimScript script;
  zynSimDefaultScript(&script);
  zynSimSetScript(&script);
  Window window;
  {
    Session s(HOBIO_SENSOR_ZYN101, 0);
    ASSERT_NE(s.handle, nullptr) << s.error;
    std::vector<uint8_t> pixels(280 * 400, 7);
    HoBioImage image{280, 400, 0, pixels.data()};
    ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
    int32_t result = -13;
    ASSERT_TRUE(PumpUntil([&] { return (result = HoBioSDK_ReadImage(s.handle, &image)) != -13; }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(image.width, 280);
    EXPECT_EQ(image.height, 400);
    // The 240-column capture lands centred on white.
    EXPECT_EQ(pixels[200 * 280 + 5], 255);
    int dark = 0;
    for (int x = 20; x < 260; ++x) dark += pixels[200 * 280 + x] < 128;
    EXPECT_GT(dark, 10);
    EXPECT_TRUE(PumpUntil([&] { return window.Got(HOBIO_WM_READDONE); }));

    // No finger: the read's time-out stops it.
    script.noFinger = 1;
    zynSimSetScript(&script);
    ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, 300), 0);
    ASSERT_TRUE(PumpUntil([&] { return (result = HoBioSDK_ReadImage(s.handle, &image)) != -13; }));
    EXPECT_EQ(result, -100);
    EXPECT_EQ(s.Record()->sensor->Status().error, -6);

    // Unplugged during the capture: the read fails.
    script.noFinger = 0;
    script.disconnectAfterMs = 100;
    zynSimSetScript(&script);
    ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
    ASSERT_TRUE(PumpUntil([&] { return (result = HoBioSDK_ReadImage(s.handle, &image)) != -13; }));
    EXPECT_EQ(result, -100);
  }
  // A sensor that does not open gives its code.
  zynSimDefaultScript(&script);
  script.connected = 0;
  zynSimSetScript(&script);
  int32_t error = 0;
  EXPECT_EQ(HoBioSDK_Init(HOBIO_SENSOR_ZYN101, 0, 2, &error), nullptr);
  EXPECT_EQ(error, -102);
  zynSimDefaultScript(&script);
  zynSimSetScript(&script);
}

// Polls the read until it is no longer running.
int32_t ReadResult(HoBioSession session, HoBioImage& image) {
  int32_t result = -13;
  if (!PumpUntil([&] { return (result = HoBioSDK_ReadImage(session, &image)) != -13; })) return -13;
  return result;
}

// A window that records the messages 2000 to 2019 as the events they stand for.
struct OrderWindow {
  std::vector<uint32_t> order;
  plat::Hwnd hwnd = 0;
  OrderWindow() {
    hwnd = plat::CreateWindow({"HollisEventOrder", "events"},
                              [this](plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) {
                                if (m >= 2000 && m < 2020) {
                                  order.push_back(m - 2000);
                                  return plat::LResult(0);
                                }
                                return plat::DefWindowProc(h, m, w, l);
                              });
  }
  ~OrderWindow() { plat::DestroyWindow(hwnd); }
  // Registers the window for reads and has each event sent to it as 2000 + event.
  void Listen(HoBioSession session) {
    ASSERT_EQ(HoBioSDK_StartRead(session, hwnd, -1), 0);
    HoBioSDK_StopRead(session);
    // The swipe sensor's stop waits a bounded time, which a virtual clock passes
    // at once: the stopped read may still run, and the next start would leave it
    // running instead of starting one. Polled until it has ended and is forgotten.
    std::vector<uint8_t> pixels(500 * 500);
    HoBioImage image{500, 500, 0, pixels.data()};
    ASSERT_EQ(ReadResult(session, image), -100);
    ASSERT_EQ(HoBioSDK_InitNotification(session), 0);
    int32_t target = int32_t(hwnd);
    for (int event : {0, 1, 2, 3, 4, 5, 6})
      ASSERT_EQ(HoBioSDK_AddNotification(session, 0, event, 2000 + event, &target), 0);
    fp_testing::PumpPending();
    order.clear();
  }
};

// Grabs without a finger are announced by event 4, the first of them by 3 after it.
TEST(SdkApi, UpekGrabsWithoutFingerAreAnnouncedInOrder) {
  iaSimSetScript(nullptr);
  iaSimSetImage(nullptr);
  OrderWindow window;
  Session s(HOBIO_SENSOR_UPEK_TCS3, 0);
  ASSERT_NE(s.handle, nullptr) << s.error;
  window.Listen(s.handle);
  std::vector<uint8_t> pixels(248 * 356, 0);
  HoBioImage image{248, 356, 0, pixels.data()};
  IASimScript script{0, 2, 20, 0};
  iaSimSetScript(&script);
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  EXPECT_EQ(ReadResult(s.handle, image), 0);
  ASSERT_TRUE(PumpUntil([&] { return !window.order.empty() && window.order.back() == 0; }));
  EXPECT_EQ(window.order, (std::vector<uint32_t>{1, 5, 6, 4, 3, 5, 6, 4, 5, 6, 0}));
  iaSimSetScript(nullptr);
}

// The swipe sensor's attempts of 20 seconds without a finger (on a clock that
// runs as the read sleeps) are announced by event 4, the first by 3 after it.
TEST(SdkApi, SwipeSensorAttemptsWithoutFingerAreAnnouncedInOrder) {
  ZynSimScript script;
  zynSimDefaultScript(&script);
  script.noFinger = 1;
  zynSimSetScript(&script);
  OrderWindow window;
  {
    // The clock outlives the session, whose end joins the read thread.
    plat::VirtualClock clock;
    plat::ScopedClock scoped(clock);
    Session s(HOBIO_SENSOR_ZYN101, 0);
    ASSERT_NE(s.handle, nullptr) << s.error;
    window.Listen(s.handle);
    ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
    ASSERT_TRUE(PumpUntil([&] { return std::count(window.order.begin(), window.order.end(), 4u) >= 2; }));
    EXPECT_EQ(HoBioSDK_StopRead(s.handle), 0);
    ASSERT_GE(window.order.size(), 6u);
    EXPECT_EQ(std::vector<uint32_t>(window.order.begin(), window.order.begin() + 6),
              (std::vector<uint32_t>{1, 5, 4, 3, 5, 4}));
  }
  zynSimDefaultScript(&script);
  zynSimSetScript(&script);
}

TEST(SdkApi, UpekSensorReadsAndComesBackAfterUnplugging) {
  iaSimSetScript(nullptr);
  iaSimSetImage(nullptr);
  Window window;
  Session s(HOBIO_SENSOR_UPEK_TCS3, 0);
  ASSERT_NE(s.handle, nullptr) << s.error;
  std::vector<uint8_t> pixels(248 * 356, 0);
  HoBioImage image{248, 356, 0, pixels.data()};
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  EXPECT_EQ(ReadResult(s.handle, image), 0);
  EXPECT_EQ(image.width, 248);
  EXPECT_EQ(image.height, 356);
  EXPECT_NE(std::count(pixels.begin(), pixels.end(), 0), long(pixels.size()));
  EXPECT_TRUE(PumpUntil([&] { return window.Got(HOBIO_WM_READDONE); }));

  // Two grabs without a finger, then the image: the window hears of the time-outs.
  IASimScript script{0, 2, 20, 0};
  iaSimSetScript(&script);
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  EXPECT_EQ(ReadResult(s.handle, image), 0);
  EXPECT_TRUE(PumpUntil([&] { return window.Got(HOBIO_WM_TIMEOUT); }));

  // Unplugged: the read ends as disconnected and the sensor is lost. The grab
  // takes long enough that the start has returned before it fails.
  script = IASimScript{0, 0, 300, IA_ERR_DEVICE_GONE};
  iaSimSetScript(&script);
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  EXPECT_EQ(ReadResult(s.handle, image), -100);
  EXPECT_EQ(s.Record()->sensor->Status().status, 5);
  EXPECT_EQ(s.Record()->sensor->Status().error, -8);

  // Plugged in again: the next read binds the library again and opens the sensor.
  IASimCounters before;
  iaSimGetCounters(&before);
  iaSimSetScript(nullptr);
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  EXPECT_EQ(ReadResult(s.handle, image), 0);
  IASimCounters after;
  iaSimGetCounters(&after);
  EXPECT_EQ(after.initializes, before.initializes + 1);
  EXPECT_EQ(after.outstanding, 0);
}

// A read that ends before its start returns still hands its image to the caller.
TEST(SdkApi, AQuickReadKeepsItsImage) {
  IASimScript script{0, 0, 0, 0};
  iaSimSetScript(&script);
  Window window;
  {
    Session s(HOBIO_SENSOR_UPEK_TCS3, 0);
    ASSERT_NE(s.handle, nullptr) << s.error;
    std::vector<uint8_t> pixels(248 * 356);
    HoBioImage image{248, 356, 0, pixels.data()};
    for (int i = 0; i < 10; ++i) {
      std::fill(pixels.begin(), pixels.end(), 0);
      ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0) << i;
      EXPECT_EQ(ReadResult(s.handle, image), 0) << i;
      EXPECT_NE(std::count(pixels.begin(), pixels.end(), 0), long(pixels.size())) << i;
    }
  }
  iaSimSetScript(nullptr);
}

TEST(SdkApi, FujitsuSensorReadsAndRetriesWithoutFinger) {
  vfpsSimSetScript(nullptr);
  Window window;
  Session s(HOBIO_SENSOR_FUJITSU, 0);
  ASSERT_NE(s.handle, nullptr) << s.error;
  std::vector<uint8_t> pixels(256 * 300, 0);
  HoBioImage image{256, 300, 0, pixels.data()};
  VFPSSimScript script{0, 3, 10, 0};
  vfpsSimSetScript(&script);
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  EXPECT_EQ(ReadResult(s.handle, image), 0) << "error " << s.Record()->sensor->Status().error << ", vendor "
                                            << s.Record()->sensor->Status().vendorCode;
  EXPECT_EQ(image.width, 256);
  EXPECT_EQ(image.height, 300);
  EXPECT_TRUE(PumpUntil([&] { return window.Got(HOBIO_WM_TIMEOUT) && window.Got(HOBIO_WM_READDONE); }));
  VFPSSimCounters counters;
  vfpsSimGetCounters(&counters);
  EXPECT_GE(counters.snaps, 4);

  // A device failure ends the read (after the start has returned).
  script = VFPSSimScript{0, 0, 300, VFPS_DEVICE_ERROR};
  vfpsSimSetScript(&script);
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  EXPECT_EQ(ReadResult(s.handle, image), -100);
  vfpsSimSetScript(nullptr);
}

// Families whose library keeps its handle across unplugging: a read under way
// when the sensor goes ends with the family's code, and once the sensor is
// back the same session reads again. While it is away a session does not open.
TEST(SdkApi, UnpluggedFujitsuReadsFailAndThePluggedSensorReadsAgain) {
  struct Family {
    const char* name;
    int32_t type;
    int width, height;
    std::function<void()> waitForFinger, reset;  // scripts a read that waits, and the default
    std::function<void(bool)> unplug;
    std::function<int32_t()> captures;  // the library's capture calls so far
    int32_t openError;                  // what a session opened while the sensor is away gives
  };
  const Family families[] = {
      {"Fujitsu", HOBIO_SENSOR_FUJITSU, 256, 300,
       [] {
         VFPSSimScript script{0, 1000000, 20, 0};
         vfpsSimSetScript(&script);
       },
       [] { vfpsSimSetScript(nullptr); }, [](bool on) { vfpsSimUnplug(on); },
       [] {
         VFPSSimCounters c;
         vfpsSimGetCounters(&c);
         return c.snaps;
       },
       -100},
      {"MBF310", HOBIO_SENSOR_MBF310, 224, 400,
       [] {
         FMASimScript script{0, 0, 600000, 0, 0, 0, {}};
         fmaSimSetScript(&script);
       },
       [] { fmaSimSetScript(nullptr); }, [](bool on) { fmaSimUnplug(on); },
       [] {
         FMASimCounters c;
         fmaSimGetCounters(&c);
         return c.captures;
       },
       -102},
  };
  Window window;
  for (const Family& f : families) {
    f.reset();
    {
      Session s(f.type, 0);
      ASSERT_NE(s.handle, nullptr) << f.name << " " << s.error;
      std::vector<uint8_t> pixels(size_t(f.width) * f.height, 0);
      HoBioImage image{f.width, f.height, 0, pixels.data()};
      // Unplugged while the read waits in the library.
      f.waitForFinger();
      const int32_t before = f.captures();
      ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0) << f.name;
      ASSERT_TRUE(PumpUntil([&] { return f.captures() > before; })) << f.name;
      f.unplug(true);
      EXPECT_EQ(ReadResult(s.handle, image), -100) << f.name;
      EXPECT_EQ(s.Record()->sensor->Status().error, -100) << f.name;

      // Plugged in again: the next read delivers the image.
      f.reset();
      f.unplug(false);
      std::fill(pixels.begin(), pixels.end(), 0);
      ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0) << f.name;
      EXPECT_EQ(ReadResult(s.handle, image), 0) << f.name;
      EXPECT_EQ(image.width, f.width) << f.name;
      EXPECT_EQ(image.height, f.height) << f.name;
      EXPECT_NE(std::count(pixels.begin(), pixels.end(), 0), long(pixels.size())) << f.name;
    }
    f.unplug(true);
    int32_t error = 0;
    EXPECT_EQ(HoBioSDK_Init(f.type, 0, 2, &error), nullptr) << f.name;
    EXPECT_EQ(error, f.openError) << f.name;
    f.unplug(false);
  }
}

// Families whose sensor waits for a finger that never comes: a stop and the
// read's time-out both end the read as aborted.
TEST(SdkApi, ReadsWithoutFingerStopAndTimeOutInEveryFamily) {
  struct Family {
    const char* name;
    int32_t type;
    int width, height;
    std::function<void(bool)> noFinger;
  };
  const Family families[] = {
      {"ZYN101", HOBIO_SENSOR_ZYN101, 280, 400,
       [](bool on) {
         ZynSimScript script;
         zynSimDefaultScript(&script);
         script.noFinger = on;
         zynSimSetScript(&script);
       }},
      {"UPEK TCS3", HOBIO_SENSOR_UPEK_TCS3, 248, 356,
       [](bool on) {
         IASimScript script{0, 1000000, 20, 0};
         iaSimSetScript(on ? &script : nullptr);
       }},
      {"Fujitsu", HOBIO_SENSOR_FUJITSU, 256, 300,
       [](bool on) {
         VFPSSimScript script{0, 1000000, 20, 0};
         vfpsSimSetScript(on ? &script : nullptr);
       }},
  };
  Window window;
  for (const Family& f : families) {
    f.noFinger(true);
    {
      Session s(f.type, 0);
      ASSERT_NE(s.handle, nullptr) << f.name << " " << s.error;
      std::vector<uint8_t> pixels(size_t(f.width) * f.height, 0);
      HoBioImage image{f.width, f.height, 0, pixels.data()};
      ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0) << f.name;
      EXPECT_EQ(HoBioSDK_ReadImage(s.handle, &image), -13) << f.name;
      EXPECT_EQ(HoBioSDK_StopRead(s.handle), 0) << f.name;
      EXPECT_EQ(s.Record()->sensor->Status().error, -6) << f.name;  // the stopped read's result
      // The stop forgot the read: every later check finds none running.
      for (int check = 0; check < 2; ++check) {
        EXPECT_EQ(HoBioSDK_ReadImage(s.handle, &image), -100) << f.name << " check " << check;
        EXPECT_EQ(s.Record()->sensor->Status().error, -9) << f.name << " check " << check;
      }

      const uint32_t start = plat::TickCount();  // before the start, which starts the read's clock
      ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, 300), 0) << f.name;
      EXPECT_EQ(ReadResult(s.handle, image), -100) << f.name;
      EXPECT_GE(plat::TickCount() - start, 250u) << f.name;
      EXPECT_EQ(s.Record()->sensor->Status().error, -6) << f.name;
      EXPECT_EQ(s.Record()->sensor->Status().status, 2) << f.name;
    }
    f.noFinger(false);
  }
}

TEST(SdkApi, AReadInAnotherProcessIsAnnounced) {
  Window window;
  Session s(HOBIO_SENSOR_DUMMY, 0);
  ASSERT_NE(s.handle, nullptr);
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  HoBioSDK_StopRead(s.handle);
  std::string error;
  plat::Process reader = plat::Process::Start({HOLLIS_READER, {}, {}}, &error);
  ASSERT_TRUE(reader.Valid()) << error;
  // The other process takes the next slot and tells this window, with its own session handle.
  ASSERT_TRUE(PumpUntil([&] { return window.Got(HOBIO_WM_READCLAIMED); }));
  EXPECT_NE(window.lParams.back(), 0);
  ASSERT_EQ(reader.Wait(30000), plat::Process::WaitResult::Exited);
  EXPECT_EQ(reader.ExitCode(), 0u);
  EXPECT_TRUE(InTable(s, window.hwnd));
  EXPECT_GE(s.Record()->registryView->count, 2);
}

TEST(SdkApi, Mbf310ReadsMapTheirResults) {
  fmaSimSetScript(nullptr);
  Window window;
  Session s(HOBIO_SENSOR_MBF310, 0);
  ASSERT_NE(s.handle, nullptr) << s.error;
  std::vector<uint8_t> pixels(224 * 400, 0);
  HoBioImage image{224, 400, 0, pixels.data()};
  // The time-out is given in seconds; the first capture uses the first mode.
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, 5), 0);
  EXPECT_EQ(ReadResult(s.handle, image), 0);
  EXPECT_EQ(image.width, 224);
  EXPECT_EQ(image.height, 400);
  FMASimCounters counters;
  fmaSimGetCounters(&counters);
  EXPECT_EQ(counters.lastTimeout, 5000);
  EXPECT_EQ(counters.lastMode, 0x210);

  // Every capture hands over the image at the size the library reports, a
  // poor one (badly placed, moved) too: the caller gets it with the result.
  struct Case {
    const char* name;
    std::vector<int32_t> answers;
    int32_t expected;
    int32_t width, height;  // reported by the library (0: the sensor's size)
  };
  const Case cases[] = {
      {"too wet, then moved", {FMA_TOO_WET, FMA_MOVED}, -12, 200, 300},
      {"no finger", {FMA_NO_FINGER}, 1, 0, 0},
      {"smaller image", {FMA_IMAGE_SMALL}, 11, 180, 320},
      {"bad position", {FMA_BAD_POSITION}, -11, 210, 390},
      {"finger seen", {FMA_FINGER_SEEN}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    FMASimScript script{0, 0, 20, c.width, c.height, int32_t(c.answers.size()), {}};
    std::copy(c.answers.begin(), c.answers.end(), script.answers);
    fmaSimSetScript(&script);
    ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, 5), 0) << c.name;
    image = HoBioImage{224, 400, 0, pixels.data()};
    EXPECT_EQ(ReadResult(s.handle, image), c.expected) << c.name;
    if (c.width) {
      EXPECT_EQ(image.width, c.width) << c.name;
      EXPECT_EQ(image.height, c.height) << c.name;
    }
  }
  EXPECT_TRUE(PumpUntil([&] { return window.Got(HOBIO_WM_FINGERDETECTED); }));
  // Without a time-out the read waits 60,000 seconds (in milliseconds).
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  EXPECT_EQ(static_cast<CFujitsuMBF310*>(s.Record()->sensor.get())->ReadTimeoutMs(), 60000000);
  EXPECT_EQ(ReadResult(s.handle, image), 0);

  // A read that keeps retrying is stopped, and both of its threads end.
  FMASimScript retrying{0, 0, 50, 0, 0, 8, {FMA_TOO_DRY, FMA_TOO_DRY, FMA_TOO_DRY, FMA_TOO_DRY, FMA_TOO_DRY,
                                            FMA_TOO_DRY, FMA_TOO_DRY, FMA_TOO_DRY}};
  fmaSimSetScript(&retrying);
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, 5), 0);
  EXPECT_EQ(HoBioSDK_StopRead(s.handle), 0);
  EXPECT_EQ(HoBioSDK_ReadImage(s.handle, &image), -100);
  fmaSimSetScript(nullptr);
}

// The capacitive sensor through mxi, on a chip plugged on the simulated bus.
class ClearvaneSensor : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::SetClock(&Clock());
    Plug();
  }
  void TearDown() override {
    plat::SimulatedBus::Unplug(kPath);
    plat::SetClock(nullptr);
  }
  // mxi waits a fixed time for each transfer (1000 ms for a reply packet) and
  // each transfer of the simulated bus runs on a thread of its own, which a
  // heavily loaded machine may not run within the second: under a clock five
  // times slower every such wait lasts five times as long. Lives until the
  // process ends: a thread of the bus may still read it.
  static plat::SlowedClock& Clock() {
    static auto* clock = new plat::SlowedClock(5);
    return *clock;
  }
  void Plug() {
    chip = mxichip::plugChip(kPath);
    ASSERT_TRUE(chip);
    chip->placeFinger(Print());
  }
  static const fptools::GreyImage& Print() {
    static const fptools::GreyImage print =
        mxichip::SimulatedChip::samplePrint(std::string(FP_SHARED_DATA) + "/fvc2002/DB3_B/101_1.tif");
    return print;
  }
  static bool Printed(const std::vector<uint8_t>& pixels) {
    const auto [lo, hi] = std::minmax_element(pixels.begin(), pixels.end());
    return *hi - *lo > 100;
  }

  static constexpr const char* kPath = "\\\\.\\Usbscan0";
  std::shared_ptr<mxichip::SimulatedChip> chip;
};

TEST_F(ClearvaneSensor, ReadsInTheBackgroundStopsAndTimesOut) {
  Window window;
  Session s(HOBIO_SENSOR_CLEARVANE, 0);
  ASSERT_NE(s.handle, nullptr) << s.error;
  std::vector<uint8_t> pixels(256 * 360, 0);
  HoBioImage image{256, 360, 0, pixels.data()};
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  EXPECT_EQ(ReadResult(s.handle, image), 0) << "error " << s.Record()->sensor->Status().error << ", vendor "
                                            << s.Record()->sensor->Status().vendorCode;
  EXPECT_EQ(image.width, 256);
  EXPECT_EQ(image.height, 360);
  EXPECT_TRUE(Printed(pixels));
  EXPECT_EQ(s.Record()->image->typeCode, 1003);
  EXPECT_TRUE(PumpUntil([&] { return window.Got(HOBIO_WM_READDONE); }));

  // No finger: every grab tells the window, and the read's time-out stops it.
  chip->liftFinger();
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, 900), 0);
  EXPECT_EQ(ReadResult(s.handle, image), -100);
  EXPECT_EQ(s.Record()->sensor->Status().error, -6);
  EXPECT_TRUE(PumpUntil([&] { return window.Got(HOBIO_WM_TIMEOUT); }));

  // Stopped by the caller: the read ends aborted and the next check finds none running.
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  EXPECT_EQ(HoBioSDK_StopRead(s.handle), 0);
  EXPECT_EQ(s.Record()->sensor->Status().error, -6);
  EXPECT_EQ(HoBioSDK_ReadImage(s.handle, &image), -100);
  EXPECT_EQ(s.Record()->sensor->Status().error, -9);
  EXPECT_EQ(s.Record()->sensor->Status().status, 2);
}

TEST_F(ClearvaneSensor, GrabsWithoutFingerAreAnnouncedInOrder) {
  // Every message of this window, in the order posted.
  std::vector<uint32_t> order;
  const plat::Hwnd hwnd =
      plat::CreateWindow({"HollisOrder", "events"}, [&](plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) {
        if (m >= 2000 && m < 2020) {
          order.push_back(m - 2000);
          return plat::LResult(0);
        }
        return plat::DefWindowProc(h, m, w, l);
      });
  Session s(HOBIO_SENSOR_CLEARVANE, 0);
  ASSERT_NE(s.handle, nullptr) << s.error;
  std::vector<uint8_t> pixels(256 * 360, 0);
  HoBioImage image{256, 360, 0, pixels.data()};
  // Register the window, then replace its notifications by one message per event.
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, hwnd, -1), 0);
  ASSERT_EQ(ReadResult(s.handle, image), 0);
  ASSERT_EQ(HoBioSDK_InitNotification(s.handle), 0);
  int32_t target = int32_t(hwnd);
  for (int event : {0, 1, 3, 4, 5, 6}) ASSERT_EQ(HoBioSDK_AddNotification(s.handle, 0, event, 2000 + event, &target), 0);
  order.clear();

  chip->liftFinger();
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, hwnd, -1), 0);
  ASSERT_TRUE(PumpUntil([&] { return std::count(order.begin(), order.end(), 4u) >= 3; }));
  chip->placeFinger(Print());
  ASSERT_EQ(ReadResult(s.handle, image), 0);
  ASSERT_TRUE(PumpUntil([&] { return !order.empty() && order.back() == 0; }));
  plat::DestroyWindow(hwnd);

  // 1, then per grab 5 and 6, after each grab without a finger 4 (3 only after the first), and 0 at the end.
  ASSERT_GE(order.size(), 12u);
  EXPECT_EQ(std::vector<uint32_t>(order.begin(), order.begin() + 8), (std::vector<uint32_t>{1, 5, 6, 4, 3, 5, 6, 4}));
  EXPECT_EQ(std::vector<uint32_t>(order.end() - 3, order.end()), (std::vector<uint32_t>{5, 6, 0}));
  EXPECT_EQ(std::count(order.begin(), order.end(), 3u), 1);
  EXPECT_EQ(std::count(order.begin(), order.end(), 5u), std::count(order.begin(), order.end(), 6u));
}

TEST_F(ClearvaneSensor, SynchronousAndBlockingReads) {
  Session s(HOBIO_SENSOR_CLEARVANE, 0);
  ASSERT_NE(s.handle, nullptr) << s.error;
  CBioSensor& sensor = *s.Record()->sensor;
  BioImage& image = *s.Record()->image;
  const auto Pixels = [&] { return std::vector<uint8_t>(image.pixels, image.pixels + 256 * 360); };
  EXPECT_EQ(sensor.Read(&image), 0);
  EXPECT_EQ(image.rawCode, 0);
  EXPECT_EQ(image.typeCode, 1003);
  EXPECT_TRUE(Printed(Pixels()));
  std::fill(image.pixels, image.pixels + 256 * 360, 0);
  EXPECT_EQ(sensor.BlockRead(&image, 30000), 0);
  EXPECT_TRUE(Printed(Pixels()));

  chip->liftFinger();
  EXPECT_EQ(sensor.Read(&image), -4);
  EXPECT_EQ(image.rawCode, ZX_E_NO_FINGER);
  // A blocking read without a finger ends at its time-out.
  EXPECT_EQ(sensor.BlockRead(&image, 500), -5);
  EXPECT_EQ(sensor.Status().vendorCode, -5);
  // The stopped read has ended: the next read has the sensor to itself.
  chip->placeFinger(Print());
  EXPECT_EQ(sensor.Read(&image), 0);
}

TEST_F(ClearvaneSensor, UnpluggedReadFailsAndThePluggedSensorReadsAgain) {
  Window window;
  Session s(HOBIO_SENSOR_CLEARVANE, 0);
  ASSERT_NE(s.handle, nullptr) << s.error;
  std::vector<uint8_t> pixels(256 * 360, 0);
  HoBioImage image{256, 360, 0, pixels.data()};
  // Unplugged while the read waits for a finger.
  chip->liftFinger();
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  ASSERT_TRUE(PumpUntil([&] { return window.Got(HOBIO_WM_TIMEOUT); }));
  ASSERT_TRUE(plat::SimulatedBus::Unplug(kPath));
  EXPECT_EQ(ReadResult(s.handle, image), -100);
  EXPECT_EQ(s.Record()->sensor->Status().status, 5);
  EXPECT_EQ(s.Record()->sensor->Status().error, -8);

  // Still away: the sensor does not open again.
  EXPECT_NE(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  EXPECT_EQ(s.Record()->sensor->Status().status, 6);

  // Plugged in again: the next read loads mxi again and opens the sensor.
  Plug();
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  EXPECT_EQ(ReadResult(s.handle, image), 0);
  EXPECT_TRUE(Printed(pixels));
}

TEST_F(ClearvaneSensor, UnpluggedDuringTheSettingSearchIsADisconnection) {
  Window window;
  Session s(HOBIO_SENSOR_CLEARVANE, 0);
  ASSERT_NE(s.handle, nullptr) << s.error;
  std::vector<uint8_t> pixels(256 * 360, 0);
  HoBioImage image{256, 360, 0, pixels.data()};
  // The read's first transfer is the best-setting search's mosaic; it is held
  // when the sensor goes.
  chip->holdFrames(true);
  const size_t before = chip->frameStarts();
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  ASSERT_TRUE(PumpUntil([&] { return chip->frameStarts() > before; }));
  ASSERT_TRUE(plat::SimulatedBus::Unplug(kPath));
  EXPECT_EQ(ReadResult(s.handle, image), -100);
  EXPECT_EQ(s.Record()->sensor->Status().status, 5);
  EXPECT_EQ(s.Record()->sensor->Status().error, -8) << "vendor " << s.Record()->sensor->Status().vendorCode;
}

TEST_F(ClearvaneSensor, OpenFailuresGiveTheirCodes) {
  {
    // Another process holds the sensor.
    plat::FileLock held = plat::FileLock::TryAcquire("Global\\mxi");
    ASSERT_TRUE(held.Held());
    int32_t error = 0;
    EXPECT_EQ(HoBioSDK_Init(HOBIO_SENSOR_CLEARVANE, 0, 2, &error), nullptr);
    EXPECT_EQ(error, -7);
  }
  // No sensor plugged.
  plat::SimulatedBus::Unplug(kPath);
  int32_t error = 0;
  EXPECT_EQ(HoBioSDK_Init(HOBIO_SENSOR_CLEARVANE, 0, 2, &error), nullptr);
  EXPECT_EQ(error, -8);
  // Once it is there, it opens.
  Plug();
  Session s(HOBIO_SENSOR_CLEARVANE, 0);
  EXPECT_NE(s.handle, nullptr) << s.error;
}

TEST(SdkApi, AtmelSensorReadsStopsAndMapsItsFailures) {
  fcSimSetScript(nullptr);
  Window window;
  FCSimCounters before, after;
  fcSimGetCounters(&before);
  Session s(HOBIO_SENSOR_ATMEL, 0);
  ASSERT_NE(s.handle, nullptr) << s.error;
  fcSimGetCounters(&after);
  EXPECT_EQ(after.configurations, before.configurations + 1);
  EXPECT_EQ(std::vector<uint8_t>(after.configuration, after.configuration + 4),
            (std::vector<uint8_t>{0x00, 0x01, 0x01, 0x64}));
  EXPECT_EQ(after.configuration[12], 0x98);
  std::vector<uint8_t> pixels(400 * 500, 7);
  HoBioImage image{400, 500, 0, pixels.data()};
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  EXPECT_EQ(ReadResult(s.handle, image), 0);
  EXPECT_EQ(image.width, 400);
  EXPECT_EQ(image.height, 500);
  // The sensor delivers its first row dark and its last white: the image is turned.
  EXPECT_EQ(pixels[10], 255);
  EXPECT_EQ(pixels[499 * 400 + 10], 0);
  const BioImage& record = *s.Record()->image;
  EXPECT_EQ(record.typeCode, 1001);
  EXPECT_EQ(record.info[1], 41);
  EXPECT_EQ(record.info[4], 400);
  EXPECT_EQ(record.info[5], 500);
  EXPECT_TRUE(PumpUntil([&] { return window.Got(HOBIO_WM_READDONE); }));

  // Images without a finger: the window hears of them; the read's time-out stops them.
  FCSimScript script{0, 0, 100000, 0, 20, 0};
  fcSimSetScript(&script);
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, 400), 0);
  EXPECT_EQ(ReadResult(s.handle, image), -100);
  EXPECT_EQ(s.Record()->sensor->Status().error, -6);
  EXPECT_TRUE(PumpUntil([&] { return window.Got(HOBIO_WM_TIMEOUT); }));

  // A read waiting in the library is stopped through the library.
  script = FCSimScript{0, 0, 0, 0, 600000, 0};
  fcSimSetScript(&script);
  fcSimGetCounters(&before);
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  // Stopped once the read waits in the library (a stop before that ends the
  // read on its own, without the library).
  ASSERT_TRUE(PumpUntil([&] {
    fcSimGetCounters(&after);
    return after.images > before.images;
  }));
  EXPECT_EQ(HoBioSDK_StopRead(s.handle), 0);
  EXPECT_EQ(s.Record()->sensor->Status().error, -6);
  EXPECT_EQ(HoBioSDK_ReadImage(s.handle, &image), -100);
  EXPECT_EQ(s.Record()->sensor->Status().error, -9);  // the stop forgot the read
  fcSimGetCounters(&after);
  EXPECT_GT(after.stops, before.stops);

  // Failed images end the read with their own codes, never as success.
  struct Case {
    int32_t answer, api, error;
  };
  for (const Case c : {Case{12, 12, 4}, Case{-16378, -11, -2}, Case{FC_ERR_IN_USE, -100, -7},
                       Case{FC_ERR_NO_MEMORY, -100, -101}, Case{-20000, -100, -100}}) {
    script = FCSimScript{0, 0, 0, c.answer, 20, 0};
    fcSimSetScript(&script);
    ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0) << c.answer;
    EXPECT_EQ(ReadResult(s.handle, image), c.api) << c.answer;
    EXPECT_EQ(s.Record()->sensor->Status().error, c.error) << c.answer;
  }

  // Unplugged while waiting for a finger; plugged again, it reads.
  script = FCSimScript{0, 0, 100000, 0, 20, 0};
  fcSimSetScript(&script);
  window.messages.clear();
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  ASSERT_TRUE(PumpUntil([&] { return window.Got(HOBIO_WM_TIMEOUT); }));
  script.unplugged = 1;
  fcSimSetScript(&script);
  EXPECT_EQ(ReadResult(s.handle, image), -100);
  EXPECT_EQ(s.Record()->sensor->Status().error, -102);
  fcSimSetScript(nullptr);
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  EXPECT_EQ(ReadResult(s.handle, image), 0);
}

TEST(SdkApi, AtmelSynchronousAndBlockingReads) {
  fcSimSetScript(nullptr);
  Session s(HOBIO_SENSOR_ATMEL, 0);
  ASSERT_NE(s.handle, nullptr) << s.error;
  CBioSensor& sensor = *s.Record()->sensor;
  BioImage& image = *s.Record()->image;
  FCSimCounters before, after;
  fcSimGetCounters(&before);
  sensor.SetHeaterPreference(&image, 5);
  EXPECT_EQ(sensor.Read(&image), 0);
  fcSimGetCounters(&after);
  EXPECT_EQ(after.images, before.images + 2);  // the first image is the previous acquisition's
  // The synchronous read keeps the rows as the library gives them (first dark,
  // last white); only the background read turns them.
  EXPECT_EQ(image.pixels[0], 0);
  EXPECT_EQ(image.pixels[499 * 400], 255);
  EXPECT_EQ(image.heaterState, 1);
  EXPECT_EQ(image.typeCode, 1001);

  FCSimScript script{0, 0, 0, FC_ERR_BAD_IMAGE, 5, 0};
  fcSimSetScript(&script);
  EXPECT_EQ(sensor.Read(&image), -4);
  EXPECT_EQ(image.rawCode, FC_ERR_BAD_IMAGE);

  // No finger: the blocking read ends at its time-out.
  script = FCSimScript{0, 0, 100000, 0, 20, 0};
  fcSimSetScript(&script);
  EXPECT_EQ(sensor.BlockRead(&image, 300), -5);
  EXPECT_EQ(sensor.Status().vendorCode, FC_ERR_NO_FINGER);
  fcSimSetScript(nullptr);
  EXPECT_EQ(sensor.BlockRead(&image, 30000), 0);
}

TEST(SdkApi, AtmelOpenRetriesAreBoundedAndFailuresMapped) {
  FCSimCounters before, after;
  // The library asks twice to be retried, then opens.
  FCSimScript script{2, 0, 0, 0, 20, 0};
  fcSimSetScript(&script);
  fcSimGetCounters(&before);
  {
    Session s(HOBIO_SENSOR_ATMEL, 0);
    EXPECT_NE(s.handle, nullptr) << s.error;
  }
  fcSimGetCounters(&after);
  EXPECT_EQ(after.opens, before.opens + 3);

  // A library that never stops asking is given up.
  script = FCSimScript{1000000, 0, 0, 0, 20, 0};
  fcSimSetScript(&script);
  fcSimGetCounters(&before);
  int32_t error = 0;
  EXPECT_EQ(HoBioSDK_Init(HOBIO_SENSOR_ATMEL, 0, 2, &error), nullptr);
  EXPECT_EQ(error, -102);
  fcSimGetCounters(&after);
  EXPECT_EQ(after.opens, before.opens + CAtmelSensor::kOpenTries);

  struct Case {
    int32_t answer, error;
  };
  for (const Case c : {Case{FC_ERR_IN_USE, -7}, Case{FC_ERR_NO_MEMORY, -101}, Case{-32764, -8}, Case{-5, -102}}) {
    script = FCSimScript{0, c.answer, 0, 0, 20, 0};
    fcSimSetScript(&script);
    EXPECT_EQ(HoBioSDK_Init(HOBIO_SENSOR_ATMEL, 0, 2, &error), nullptr) << c.answer;
    EXPECT_EQ(error, c.error) << c.answer;
  }
  script = FCSimScript{0, 0, 0, 0, 20, 1};
  fcSimSetScript(&script);
  EXPECT_EQ(HoBioSDK_Init(HOBIO_SENSOR_ATMEL, 0, 2, &error), nullptr);
  EXPECT_EQ(error, -8);
  fcSimSetScript(nullptr);
}

TEST(SdkApi, EnrolStoreReloadAndVerify) {
  Session s(HOBIO_SENSOR_DUMMY, 1);
  ASSERT_NE(s.handle, nullptr);
  ASSERT_EQ(HoBioSDK_OpenEnroll(s.handle), 1);
  int32_t state = 0, hint = 0, error = 0;
  float progress = 0;
  for (const char* name : {"101_1", "101_2", "101_3", "101_4"}) {
    PrintImage p = LoadPrint("DB1_B", name);
    HoBioImage image = Caller(p);
    state = HoBioSDK_DoEnroll(s.handle, &image, &progress, &hint, &error);
    if (state != 2) break;
  }
  ASSERT_EQ(state, 3) << error;
  std::vector<uint8_t> stored(HOBIO_TEMPLATE_BYTES + 16, 0xEE);
  HoBioTemplateBuffer out{int32_t(stored.size()), stored.data()};
  ASSERT_EQ(HoBioSDK_CloseEnroll(s.handle, &out), 0);
  EXPECT_EQ(out.length, HOBIO_TEMPLATE_BYTES);
  EXPECT_EQ(stored[HOBIO_TEMPLATE_BYTES], 0xEE);  // nothing written past the template
  const std::vector<uint8_t> reloaded(stored.begin(), stored.begin() + HOBIO_TEMPLATE_BYTES);

  PrintImage same = LoadPrint("DB1_B", "101_5"), other = LoadPrint("DB1_B", "102_2");
  HoBioImage sameImage = Caller(same), otherImage = Caller(other);
  int32_t score = 0, index = -1;
  EXPECT_EQ(HoBioSDK_Verify(s.handle, &sameImage, 1, 0, reloaded.data(), &score, &index, &error), 2) << score;
  EXPECT_EQ(HoBioSDK_Verify(s.handle, &otherImage, 1, 0, reloaded.data(), &score, &index, &error), 3) << score;
  EXPECT_EQ(HoBioSDK_VerifyImgDir(same.pixels.data(), sameImage.width, sameImage.height, HOBIO_SENSOR_DUMMY,
                                  reloaded.data(), 0, &score, &index, &error),
            1);
  EXPECT_EQ(HoBioSDK_VerifyImgDir(other.pixels.data(), otherImage.width, otherImage.height, HOBIO_SENSOR_DUMMY,
                                  reloaded.data(), 0, &score, &index, &error),
            0);
  EXPECT_EQ(HoBioSDK_CheckQuality(s.handle, &sameImage), 1);
}

TEST(SdkApi, BadInputGetsItsCode) {
  Session s(HOBIO_SENSOR_DUMMY, 1);
  ASSERT_NE(s.handle, nullptr);
  PrintImage p = LoadPrint("DB1_B", "101_1");
  HoBioImage image = Caller(p);
  std::vector<uint8_t> templates(11 * HOBIO_TEMPLATE_BYTES, 0);
  std::vector<uint8_t> buffer(HOBIO_TEMPLATE_BYTES);
  HoBioTemplateBuffer out{int32_t(buffer.size()), buffer.data()};
  int32_t score = 0, index = 0, error = 0, hint = 0;
  float progress = 0;

  EXPECT_EQ(HoBioSDK_CloseEnroll(s.handle, &out), 5);
  EXPECT_EQ(HoBioSDK_CancelEnroll(0), -1);
  EXPECT_EQ(HoBioSDK_CancelEnroll(1), 0);
  EXPECT_EQ(HoBioSDK_Verify(s.handle, &image, 11, 0, templates.data(), &score, &index, &error), 5);
  EXPECT_EQ(error, -10001);
  EXPECT_EQ(HoBioSDK_Verify(s.handle, &image, 0, 0, templates.data(), &score, &index, &error), 5);
  EXPECT_EQ(error, -16);  // the matcher's refusal of an empty gallery
  EXPECT_EQ(HoBioSDK_Verify(s.handle, &image, 1, 0, templates.data(), &score, &index, &error), 5);
  EXPECT_EQ(error, -74);  // an empty template is refused, not read
  // Images larger than the engine takes.
  std::vector<uint8_t> big(700 * 700, 128);
  HoBioImage huge{700, 700, 500, big.data()};
  ASSERT_EQ(HoBioSDK_OpenEnroll(s.handle), 1);
  EXPECT_EQ(HoBioSDK_DoEnroll(s.handle, &huge, &progress, &hint, &error), 5);
  EXPECT_EQ(HoBioSDK_CheckQuality(s.handle, &huge), 5);
  HoBioImage negative{-5, 300, 500, big.data()};
  EXPECT_EQ(HoBioSDK_CheckQuality(s.handle, &negative), 5);
  // A width past 16 bits is refused, not cut to 300 and read with the wrong stride.
  HoBioImage wide{65536 + 300, 300, 500, big.data()}, tall{300, 65536 + 300, 500, big.data()};
  EXPECT_EQ(HoBioSDK_CheckQuality(s.handle, &wide), 5);
  EXPECT_EQ(HoBioSDK_CheckQuality(s.handle, &tall), 5);
  // A resolution past 16 bits is not cut to 300 dpi either.
  HoBioImage fine = image;
  fine.resolution = 65536 + 300;
  EXPECT_EQ(HoBioSDK_CheckQuality(s.handle, &fine), 5);
  ASSERT_EQ(HoBioSDK_OpenEnroll(s.handle), 1);
  EXPECT_EQ(HoBioSDK_DoEnroll(s.handle, &wide, &progress, &hint, &error), 5);
  EXPECT_EQ(error, -37);
  // Null pointers.
  EXPECT_EQ(HoBioSDK_DoEnroll(s.handle, &image, nullptr, &hint, &error), -1);
  EXPECT_EQ(HoBioSDK_DoEnroll(nullptr, &image, &progress, &hint, &error), -1);
  EXPECT_EQ(HoBioSDK_Verify(s.handle, &image, 1, 0, nullptr, &score, &index, &error), -1);
  EXPECT_EQ(HoBioSDK_CloseEnroll(s.handle, nullptr), -1);
  EXPECT_EQ(HoBioSDK_StartRead(s.handle, 0, -1), -1);
  EXPECT_EQ(HoBioSDK_ReadImage(s.handle, nullptr), -1);
  int32_t a = 0, b = 0;
  EXPECT_EQ(HoBioSDK_USBCaptureSpeed(1, &a, &b), 0);
  EXPECT_EQ(a + b, 2);
  EXPECT_EQ(HoBioSDK_USBCaptureSpeed(1, nullptr, &b), -1);
  // A session handle that is not the session.
  int other = 0;
  EXPECT_EQ(HoBioSDK_OpenEnroll(&other), -1);
  std::vector<uint8_t> spk(8192);
  int32_t length = 8192;
  EXPECT_EQ(HoBioSDK_ExtractSPK(p.pixels.data(), image.width, image.height, HOBIO_SENSOR_DUMMY, spk.data(), &length,
                                &error),
            1);
  EXPECT_EQ(length, 12 + 1614);
  length = 100;
  EXPECT_EQ(HoBioSDK_ExtractSPK(p.pixels.data(), image.width, image.height, HOBIO_SENSOR_DUMMY, spk.data(), &length,
                                &error),
            3);
}

}  // namespace
}  // namespace hollis
