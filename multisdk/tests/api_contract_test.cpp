// What the C interface promises its callers: copies bounded by the sizes the
// caller states, an error output set by every failing call, input refused at
// the call that takes it, and read time-outs in milliseconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "api_support.h"
#include "hollissdk.h"
#include "message_pump.h"
#include "plat/window.h"
#include "prints.h"
#include "vendor_sensors.h"
#include "FPCapture.h"

namespace hollis {
namespace {

using fp_testing::PumpUntil;

constexpr uint8_t kUntouched = 0xEE;

// Enrols four prints of one finger in an image-only session: the state of the last step.
int32_t EnrolFinger(const Session& s, int32_t* error) {
  if (HoBioSDK_OpenEnroll(s.handle) != 1) return 5;
  int32_t state = 0, hint = 0;
  float progress = 0;
  for (const char* name : {"101_1", "101_2", "101_3", "101_4"}) {
    PrintImage p = LoadPrint("DB1_B", name);
    HoBioImage image = Caller(p);
    state = HoBioSDK_DoEnroll(s.handle, &image, &progress, &hint, error);
    if (state != 2) break;
  }
  return state;
}

// The dummy sensor's image is 400 x 500 (all 0); the caller's buffer is
// larger than any record states and filled with a mark, so that every byte
// written beyond the stated size shows.
TEST(SdkContract, ReadImageCopiesNoMoreThanTheRecordStates) {
  Window window;
  Session s(HOBIO_SENSOR_DUMMY, 0);
  ASSERT_NE(s.handle, nullptr);
  std::vector<uint8_t> pixels(1000 * 1000);
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, -1), 0);
  s.Inject(0);

  struct Case {
    int32_t width, height;
  };
  // Too small: nothing copied, the record then holds the size needed, and the
  // image waits for a call with a buffer large enough.
  const Case tooSmall[] = {{10, 10}, {0, 0}, {-5, 100000}, {-400, -500}, {400, 499}};
  bool first = true;
  for (const Case c : tooSmall) {
    std::fill(pixels.begin(), pixels.end(), kUntouched);
    HoBioImage image;
    const auto read = [&] {
      image = HoBioImage{c.width, c.height, 0, pixels.data()};
      return HoBioSDK_ReadImage(s.handle, &image);
    };
    int32_t result = -13;
    if (first) {
      ASSERT_TRUE(PumpUntil([&] { return (result = read()) != -13; }));
    } else {
      result = read();
    }
    first = false;
    EXPECT_EQ(result, HOBIO_E_BUFFER_SMALL) << c.width << " x " << c.height;
    EXPECT_EQ(std::count(pixels.begin(), pixels.end(), kUntouched), long(pixels.size())) << c.width << " x " << c.height;
    EXPECT_EQ(image.width, 400) << c.width << " x " << c.height;
    EXPECT_EQ(image.height, 500) << c.width << " x " << c.height;
    EXPECT_EQ(image.resolution, 500) << c.width << " x " << c.height;
  }
  // Large enough: exactly the image's bytes are copied, once.
  std::fill(pixels.begin(), pixels.end(), kUntouched);
  HoBioImage image{500, 400, 0, pixels.data()};
  EXPECT_EQ(HoBioSDK_ReadImage(s.handle, &image), 0);
  EXPECT_EQ(image.width, 400);
  EXPECT_EQ(image.height, 500);
  EXPECT_EQ(std::count(pixels.begin(), pixels.begin() + 400 * 500, 0), 400 * 500);
  EXPECT_EQ(std::count(pixels.begin() + 400 * 500, pixels.end(), kUntouched), long(pixels.size()) - 400 * 500);
  EXPECT_EQ(HoBioSDK_ReadImage(s.handle, &image), -100);  // no read running any more
}

TEST(SdkContract, CloseEnrollWritesNoMoreThanTheRecordStates) {
  Session s(HOBIO_SENSOR_DUMMY, 1);
  ASSERT_NE(s.handle, nullptr);
  int32_t error = 0;
  ASSERT_EQ(EnrolFinger(s, &error), 3) << error;
  std::vector<uint8_t> stored(2 * HOBIO_TEMPLATE_BYTES, kUntouched);
  for (const int32_t length : {100, 0, -1, HOBIO_TEMPLATE_BYTES - 1}) {
    HoBioTemplateBuffer out{length, stored.data()};
    EXPECT_EQ(HoBioSDK_CloseEnroll(s.handle, &out), -14) << length;
    EXPECT_EQ(out.length, HOBIO_TEMPLATE_BYTES) << length;
    EXPECT_EQ(std::count(stored.begin(), stored.end(), kUntouched), long(stored.size())) << length;
  }
  // The template is still there for a buffer large enough, and it is the whole 4096-byte template.
  HoBioTemplateBuffer out{int32_t(stored.size()), stored.data()};
  ASSERT_EQ(HoBioSDK_CloseEnroll(s.handle, &out), 0);
  EXPECT_EQ(out.length, HOBIO_TEMPLATE_BYTES);
  EXPECT_EQ(std::count(stored.begin() + HOBIO_TEMPLATE_BYTES, stored.end(), kUntouched), HOBIO_TEMPLATE_BYTES);
  EXPECT_EQ(stored[4], 0x55);  // the person block's tag
  PrintImage same = LoadPrint("DB1_B", "101_5");
  HoBioImage probe = Caller(same);
  int32_t score = 0, index = -1;
  EXPECT_EQ(HoBioSDK_Verify(s.handle, &probe, 1, 0, stored.data(), &score, &index, &error), 2) << score;
}

// The MBF310's read time-out is given in seconds; the read and the library count milliseconds.
TEST(SdkContract, Mbf310TimeOutIsInSeconds) {
  struct Case {
    int32_t given, ms;
  };
  for (const Case c : {Case{20, 20000}, Case{5, 5000}, Case{-1, 60000000}, Case{3000000, 2147483647}}) {
    SCOPED_TRACE(c.given);
    fmaSimSetScript(nullptr);
    Window window;
    Session s(HOBIO_SENSOR_MBF310, 0);
    ASSERT_NE(s.handle, nullptr) << s.error;
    std::vector<uint8_t> pixels(224 * 400);
    HoBioImage image{224, 400, 0, pixels.data()};
    ASSERT_EQ(HoBioSDK_StartRead(s.handle, window.hwnd, c.given), 0);
    EXPECT_EQ(ReadResult(s.handle, image), 0);
    FMASimCounters counters;
    fmaSimGetCounters(&counters);
    EXPECT_EQ(counters.lastTimeout, c.ms);  // what the library was asked to wait
    EXPECT_EQ(static_cast<CFujitsuMBF310*>(s.Record()->sensor.get())->ReadTimeoutMs(), c.ms);
  }
}

// Each failing call writes its error output, and answers one of the values its
// declaration lists; a call refused for a null argument (-1) writes nothing.
TEST(SdkContract, FailingCallsSetTheirErrorOutput) {
  Session s(HOBIO_SENSOR_DUMMY, 1);
  ASSERT_NE(s.handle, nullptr);
  PrintImage p = LoadPrint("DB1_B", "101_1");
  std::vector<uint8_t> big(700 * 700, 128), templates(HOBIO_TEMPLATE_BYTES), spk(8192);
  HoBioImage huge{700, 700, 500, big.data()};
  int32_t score = 0, index = 0, hint = 0, length = 0;
  float progress = 0;
  constexpr int32_t kUnset = 12345;

  struct Case {
    const char* name;
    std::function<int32_t(int32_t*)> call;  // the result; writes the error output through the pointer
    int32_t result, error;
  };
  const Case cases[] = {
      {"DoEnroll of a refused image",
       [&](int32_t* e) {
         HoBioSDK_OpenEnroll(s.handle);
         return HoBioSDK_DoEnroll(s.handle, &huge, &progress, &hint, e);
       },
       5, -37},
      {"DoEnroll without a progress output",
       [&](int32_t* e) {
         HoBioImage image = Caller(p);
         return HoBioSDK_DoEnroll(s.handle, &image, nullptr, &hint, e);
       },
       -1, kUnset},
      {"Verify of a refused image",
       [&](int32_t* e) { return HoBioSDK_Verify(s.handle, &huge, 1, 0, templates.data(), &score, &index, e); }, 5,
       -37},
      {"Verify without templates",
       [&](int32_t* e) {
         HoBioImage image = Caller(p);
         return HoBioSDK_Verify(s.handle, &image, 1, 0, nullptr, &score, &index, e);
       },
       -1, kUnset},
      {"ExtractSPK of a refused image",
       [&](int32_t* e) {
         length = 8192;
         return HoBioSDK_ExtractSPK(big.data(), 700, 700, HOBIO_SENSOR_DUMMY, spk.data(), &length, e);
       },
       5, -37},
      {"ExtractSPK without pixels",
       [&](int32_t* e) {
         length = 8192;
         return HoBioSDK_ExtractSPK(nullptr, 300, 300, HOBIO_SENSOR_DUMMY, spk.data(), &length, e);
       },
       -1, kUnset},
      {"VerifyImgDir without pixels",
       [&](int32_t* e) {
         return HoBioSDK_VerifyImgDir(nullptr, 300, 300, HOBIO_SENSOR_DUMMY, templates.data(), 0, &score, &index, e);
       },
       -1, kUnset},
      {"VerifyImgDir without a template",
       [&](int32_t* e) {
         return HoBioSDK_VerifyImgDir(p.pixels.data(), p.record.width, p.record.height, HOBIO_SENSOR_DUMMY, nullptr,
                                      0, &score, &index, e);
       },
       -1, kUnset},
  };
  for (const Case& c : cases) {
    int32_t error = kUnset;
    EXPECT_EQ(c.call(&error), c.result) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  // Extraction into a buffer without room for the package fails and writes
  // nothing: neither the buffer nor the length nor the error output.
  std::fill(spk.begin(), spk.end(), kUntouched);
  length = 100;
  int32_t error = kUnset;
  EXPECT_EQ(HoBioSDK_ExtractSPK(p.pixels.data(), p.record.width, p.record.height, HOBIO_SENSOR_DUMMY, spk.data(),
                                &length, &error),
            3);
  EXPECT_EQ(length, 100);
  EXPECT_EQ(error, kUnset);
  EXPECT_EQ(std::count(spk.begin(), spk.end(), kUntouched), long(spk.size()));
  // Verification against no template fails in the matcher, with its code.
  error = kUnset;
  HoBioImage probe = Caller(p);
  EXPECT_EQ(HoBioSDK_Verify(s.handle, &probe, 0, 0, templates.data(), &score, &index, &error), 5);
  EXPECT_EQ(error, -16);
  // CheckQuality has no error output: its results are those its declaration lists.
  HoBioImage image = Caller(p);
  EXPECT_EQ(HoBioSDK_CheckQuality(s.handle, &huge), 5);
  EXPECT_EQ(HoBioSDK_CheckQuality(s.handle, nullptr), -1);
  EXPECT_EQ(HoBioSDK_CheckQuality(s.handle, &image), 1);
}

// An image-only session needs no sensor: one of a type the engine does not
// know opens (500 x 500 at 500 dpi), and each call that hands the engine an
// image then ends with the image code.
TEST(SdkContract, ImageOnlySessionOfAnUnknownTypeOpensAndItsImageCallsFail) {
  for (const int32_t type : {1234, 999, 0}) {
    SCOPED_TRACE(type);
    Session s(type, 1);
    ASSERT_NE(s.handle, nullptr);
    EXPECT_EQ(s.error, 0);
    const BioImage& record = *s.Record()->image;
    EXPECT_EQ(record.width, 500);
    EXPECT_EQ(record.height, 500);
    EXPECT_EQ(record.dpi, 500);
    PrintImage p = LoadPrint("DB1_B", "101_1");
    HoBioImage image = Caller(p);
    std::vector<uint8_t> templates(HOBIO_TEMPLATE_BYTES), stored(HOBIO_TEMPLATE_BYTES);
    int32_t error = 0, hint = 0, score = 7, index = 7;
    float progress = 0;
    EXPECT_EQ(HoBioSDK_OpenEnroll(s.handle), 1);
    EXPECT_EQ(HoBioSDK_DoEnroll(s.handle, &image, &progress, &hint, &error), 5);
    EXPECT_EQ(error, -37);
    HoBioTemplateBuffer out{HOBIO_TEMPLATE_BYTES, stored.data()};
    EXPECT_EQ(HoBioSDK_CloseEnroll(s.handle, &out), 5);
    EXPECT_EQ(HoBioSDK_CheckQuality(s.handle, &image), 5);
    error = 0;
    EXPECT_EQ(HoBioSDK_Verify(s.handle, &image, 1, 0, templates.data(), &score, &index, &error), 5);
    EXPECT_EQ(error, -37);
    // Reads need a sensor.
    EXPECT_EQ(HoBioSDK_ReadImage(s.handle, &image), -102);
  }
}

// Enrolment templates hold 500-dpi feature sets: samples of another
// resolution go through the enrolment, which fails when the template is
// written, with the engine's code. The same prints at 500 dpi enrol.
TEST(SdkContract, SamplesOfAnotherResolutionFailTheEnrolmentWhenTheTemplateIsWritten) {
  Session s(HOBIO_SENSOR_DUMMY, 1);
  ASSERT_NE(s.handle, nullptr);
  for (const int32_t resolution : {400, 501, 0, 1, 65535}) {
    SCOPED_TRACE(resolution);
    ASSERT_EQ(HoBioSDK_OpenEnroll(s.handle), 1);
    int32_t state = 0, hint = 0, error = 0;
    float progress = 0;
    for (const char* name : {"101_1", "101_2", "101_3", "101_4", "101_5", "101_6", "101_7", "101_8"}) {
      PrintImage p = LoadPrint("DB1_B", name);
      HoBioImage image = Caller(p, resolution);
      state = HoBioSDK_DoEnroll(s.handle, &image, &progress, &hint, &error);
      if (state != 2) break;
    }
    EXPECT_EQ(state, 5);
    EXPECT_LT(error, 0);
    EXPECT_NE(error, -10005);
    std::vector<uint8_t> stored(HOBIO_TEMPLATE_BYTES);
    HoBioTemplateBuffer out{HOBIO_TEMPLATE_BYTES, stored.data()};
    EXPECT_EQ(HoBioSDK_CloseEnroll(s.handle, &out), 5);
  }
  int32_t error = 0;
  EXPECT_EQ(EnrolFinger(s, &error), 3) << error;
}

// Messages that reached a window of the SDK, and the threads they came on.
struct Received {
  std::mutex lock;
  std::vector<uint32_t> messages;
  std::vector<std::thread::id> threads;
  std::atomic<int> destroyed{-2};  // what a destruction from the procedure answered
  static void Proc(void* context, HoBioWindow window, uint32_t message, int64_t) {
    auto* self = static_cast<Received*>(context);
    if (message == 2001) self->destroyed = HoBioSDK_DestroyWindow(window);
    std::lock_guard<std::mutex> guard(self->lock);
    self->messages.push_back(message);
    self->threads.push_back(std::this_thread::get_id());
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(lock);
    return messages.size();
  }
};

// A caller without a message loop receives the read's messages through a procedure.
TEST(SdkContract, WindowsOfTheSdkHandReadMessagesToTheCallersProcedure) {
  EXPECT_EQ(HoBioSDK_CreateWindow(nullptr, nullptr), 0u);
  EXPECT_EQ(HoBioSDK_DestroyWindow(0), -1);
  Received received;
  const HoBioWindow window = HoBioSDK_CreateWindow(&Received::Proc, &received);
  ASSERT_NE(window, 0u);
  Session s(HOBIO_SENSOR_DUMMY, 0);
  ASSERT_NE(s.handle, nullptr);
  ASSERT_EQ(HoBioSDK_StartRead(s.handle, window, -1), 0);
  s.Inject(0);
  std::vector<uint8_t> pixels(400 * 500);
  HoBioImage image{400, 500, 0, pixels.data()};
  EXPECT_EQ(ReadResult(s.handle, image), 0);
  // Without any message loop on this thread the procedure hears of the read.
  ASSERT_TRUE(PumpUntil([&] { return received.Count() >= 1; }));
  {
    std::lock_guard<std::mutex> guard(received.lock);
    EXPECT_EQ(received.messages[0], uint32_t(HOBIO_WM_READDONE));
    EXPECT_NE(received.threads[0], std::this_thread::get_id());
  }
  // Messages below WM_USER stay with the window; the caller's own ones reach the procedure.
  plat::PostMessage(window, plat::WM_NULL, 0, 0);
  plat::PostMessage(window, 2000, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return received.Count() >= 2; }));
  {
    std::lock_guard<std::mutex> guard(received.lock);
    EXPECT_EQ(received.messages[1], 2000u);
  }
  EXPECT_EQ(HoBioSDK_DestroyWindow(window), 0);
  EXPECT_EQ(HoBioSDK_DestroyWindow(window), -1);
  EXPECT_FALSE(plat::IsWindow(window));

  // The procedure may end its own window.
  Received own;
  const HoBioWindow second = HoBioSDK_CreateWindow(&Received::Proc, &own);
  ASSERT_NE(second, 0u);
  plat::PostMessage(second, 2001, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return own.Count() == 1 && !plat::IsWindow(second); }));
  EXPECT_EQ(own.destroyed, 0);
}

}  // namespace
}  // namespace hollis
