// Enrolment through the broker object over the simulated swipe sensor: one
// swipe, the best of three with a retaken sample, cancelling, the guard.
#include <algorithm>
#include <thread>

#include "broker_fixture.h"
#include "global_class.h"
#include "link_settings.h"
#include "plat/paths.h"

namespace devbroker::test {
namespace {

TEST_F(BrokerTest, GuardedMethodsBeforeRegistrationShowTheBoxAndTouchNothing) {
  ASSERT_FALSE(Registered());
  plat::Variant data;
  int32_t size = -5, value = -6;
  EXPECT_EQ(broker_->GetSimpleFingerData(&data, &size, &value), plat::S_OK);
  EXPECT_EQ(size, -5);
  EXPECT_EQ(value, -6);
  EXPECT_EQ(data.vt, plat::VT_EMPTY);
  // The unguarded byte form finds no dialog: the same box, no crash.
  uint8_t block[500];
  EXPECT_EQ(broker_->GetSimpleFingerDataByte(block, &size, &value), plat::S_OK);
  EXPECT_EQ(size, -5);
  EXPECT_EQ(broker_->GetActiveRequestorID(), 0);
  EXPECT_EQ(broker_->StopActiveIdentification(), plat::S_OK);
  EXPECT_EQ(Boxes(), (std::vector<std::string>{kGuardText, kGuardText}));

  int32_t scanners = -1;
  EXPECT_EQ(broker_->GetScanners(&scanners), plat::S_OK);
  EXPECT_EQ(scanners, 1);  // the simulated sensor answers, registered or not
  ASSERT_EQ(Register("SERVER", 7410), plat::S_OK);
  EXPECT_TRUE(Registered());
}

// A second RegisterCOM gives the object a new dialog and view in place of the
// old ones; while the object's dialog runs it is refused and the run goes on.
TEST_F(BrokerTest, ASecondRegistrationReplacesTheDialog) {
  ASSERT_EQ(Register("SERVER", 7410), plat::S_OK);
  RecordingView* first = view_;
  ASSERT_EQ(Register("SERVER", 7410), plat::S_OK);
  ASSERT_NE(view_, first) << "a new view with the new dialog";
  EXPECT_TRUE(Boxes().empty());

  zynSimSetFinger(Finger(11).data());
  plat::HRESULT nested = plat::E_FAIL;
  RecordingView* running = view_;
  running->onOpened = [&](plat::Hwnd) { nested = Register("SERVER", 7410); };
  std::vector<uint8_t> block(500);
  int32_t size = 0, value = 0;
  ASSERT_EQ(broker_->GetSimpleFingerDataByte(block.data(), &size, &value), plat::S_OK);
  EXPECT_EQ(nested, plat::S_FALSE);
  EXPECT_EQ(view_, running) << "the running dialog's view was kept";
  EXPECT_EQ(size, 500) << "the run went on";
  EXPECT_EQ(Boxes().size(), 1u);
}

// The last capture is kept in the settings root's data folder, never beside
// the host program.
TEST_F(BrokerTest, CapturesAreSavedInTheDataFolder) {
  const std::filesystem::path beside = plat::paths::ProgramFolder() / "1.jpg";
  std::filesystem::remove(beside);
  std::filesystem::remove(ImageFolder() / "1.jpg");
  ASSERT_EQ(Register("SERVER", 7410), plat::S_OK);
  EnrolOnce(Finger(11));
  EXPECT_FALSE(std::filesystem::exists(beside));
  const std::filesystem::path saved = ImageFolder() / "1.jpg";
  EXPECT_TRUE(std::filesystem::is_regular_file(saved));
  EXPECT_EQ(saved.parent_path(), plat::paths::SettingsRoot() / "drive_c" / "ProgramData" / "DevBroker");
}

TEST_F(BrokerTest, SingleSwipeEnrolmentGivesTheTemplateBlockAndImage) {
  ASSERT_EQ(Register("SERVER", 7410), plat::S_OK);
  zynSimSetFinger(Finger(11).data());
  plat::Variant data;
  int32_t size = 0, value = 0;
  ASSERT_EQ(broker_->GetSimpleFingerData(&data, &size, &value), plat::S_OK);
  EXPECT_EQ(size, 500);
  ASSERT_GE(value, 1);
  ASSERT_LE(value, 60);
  ASSERT_EQ(data.vt, plat::VT_ARRAY | plat::VT_UI1);
  ASSERT_EQ(plat::SafeArrayCount(data.parray), 500u);
  const auto* bytes = static_cast<const uint8_t*>(data.parray->data);
  EXPECT_TRUE(std::all_of(bytes + 6 * value, bytes + 500, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(view_->progress.back(), 25);

  int32_t w = 0, h = 0, r = 0, s = 0;
  EXPECT_EQ(broker_->GetFingerImage(nullptr, &w, &h, &r, &s), plat::S_OK);
  EXPECT_EQ(std::vector<int32_t>({w, h, r, s}), (std::vector<int32_t>{256, 300, 500, 76800}));
  EXPECT_EQ(broker_->GetFingerImageInfo(&w, &h, &r, &s), plat::S_OK);
  EXPECT_EQ(std::vector<int32_t>({w, h, r, s}), (std::vector<int32_t>{256, 300, 500, 0}));
  std::vector<uint8_t> image(76800);
  EXPECT_EQ(broker_->GetFingerImageByte(image.data(), &w, &h, &r, &s), plat::S_OK);
  EXPECT_EQ(image, broker_->ImageCopy());
  EXPECT_EQ(view_->titles.back(), "Scan");
}

TEST_F(BrokerTest, BestOfThreeRetakesAPoorSampleAndFillsTheBar) {
  ASSERT_EQ(Register("SERVER", 7410), plat::S_OK);
  zynSimSetFinger(Finger(21, 0).data());
  // After the first sample: a print without ridges (taken again), then two good ones.
  view_->fingers = {BlankFinger(), Finger(21, 1), Finger(21, 2)};
  plat::Variant data;
  int32_t size = 0, value = 0;
  ASSERT_EQ(broker_->GetOptimizedFingerData(&data, &size, &value), plat::S_OK);
  ASSERT_EQ(size, 500) << ::testing::PrintToString(Boxes());
  EXPECT_GE(value, 1);
  EXPECT_EQ(view_->progress, (std::vector<int>{25, 30, 55, 80, 100}));
  EXPECT_NE(std::find(view_->prompts.begin(), view_->prompts.end(),
                      "Scanned print quality: POOR\nPlease try again, center the finger on scanner, press firmly and "
                      "swipe."),
            view_->prompts.end());
  int32_t w = 0, h = 0, r = 0, s = 0;
  EXPECT_EQ(broker_->GetFingerImage(nullptr, &w, &h, &r, &s), plat::S_OK);
  EXPECT_EQ(s, w * h);
}

TEST_F(BrokerTest, InconsistentSamplesStartTheEnrolmentAgain) {
  ASSERT_EQ(Register("SERVER", 7410), plat::S_OK);
  zynSimSetFinger(Finger(21).data());
  // Three different fingers, then three prints of one.
  view_->fingers = {Finger(22), Finger(23), Finger(21, 1), Finger(21, 2), Finger(21, 3)};
  int32_t size = 0, value = 0;
  std::vector<uint8_t> block(500);
  ASSERT_EQ(broker_->GetOptimizedFingerDataByte(block.data(), &size, &value), plat::S_OK);
  EXPECT_EQ(size, 500);
  const std::string inconsistent = "Captured prints not consistent.\nPlease try scanning again.";
  EXPECT_EQ(Boxes(), std::vector<std::string>{inconsistent});
  EXPECT_EQ(view_->progress, (std::vector<int>{25, 50, 75, 5, 30, 55, 80, 100}));
}

TEST_F(BrokerTest, CancelledEnrolmentGivesNothing) {
  ASSERT_EQ(Register("SERVER", 7410), plat::S_OK);
  ScriptSensor([](ZynSimScript& s) { s.noFinger = 1; });
  view_->onOpened = [](plat::Hwnd dialog) { plat::PostMessage(dialog, WM_COMMAND, IDCANCEL, 0); };
  plat::Variant data;
  int32_t size = -1, value = -1;
  ASSERT_EQ(broker_->GetOptimizedFingerData(&data, &size, &value), plat::S_OK);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(value, 0);
  ASSERT_EQ(data.vt, plat::VT_ARRAY | plat::VT_UI1);
  EXPECT_EQ(plat::SafeArrayCount(data.parray), 0u);
  // The object stays usable: a second run enrols.
  view_->onOpened = {};
  ScriptSensor([](ZynSimScript&) {});
  zynSimSetFinger(Finger(11).data());
  EXPECT_EQ(broker_->GetSimpleFingerData(&data, &size, &value), plat::S_OK);
  EXPECT_EQ(size, 500);
}

// DrawWindowFrame reaches the running dialog's view from its own thread and
// from another; other windows, and the dialog once closed, draw nothing.
TEST_F(BrokerTest, WindowFrameIsDrawnOverTheRunningDialogOnly) {
  ASSERT_EQ(Register("SERVER", 7410), plat::S_OK);
  ScriptSensor([](ZynSimScript& s) { s.noFinger = 1; });
  plat::Hwnd dialog = 0;
  bool drawnHere = false, drawnFromAnother = false;
  std::thread another;
  view_->onOpened = [&](plat::Hwnd d) {
    dialog = d;
    drawnHere = GlobalClass::DrawWindowFrame(d, 0x000000FF);
    another = std::thread([&, d] {
      drawnFromAnother = GlobalClass::DrawWindowFrame(d, 0x0000FF00);
      plat::PostMessage(d, WM_COMMAND, IDCANCEL, 0);
    });
  };
  plat::Variant data;
  int32_t size = -1, value = -1;
  ASSERT_EQ(broker_->GetOptimizedFingerData(&data, &size, &value), plat::S_OK);
  another.join();
  EXPECT_TRUE(drawnHere);
  EXPECT_TRUE(drawnFromAnother);
  ASSERT_EQ(view_->overlays.size(), 2u);
  EXPECT_EQ(view_->overlays[0].size(), view_->DialogSize());
  EXPECT_EQ(view_->overlays[0].at<cv::Vec4b>(0, 0), cv::Vec4b(0, 0, 0xFF, 0xFF)) << "red";
  EXPECT_EQ(view_->overlays[1].at<cv::Vec4b>(1, 1), cv::Vec4b(0, 0xFF, 0, 0xFF)) << "green, two pixels wide";
  EXPECT_EQ(view_->overlays[1].at<cv::Vec4b>(2, 2)[3], 0) << "clear inside";

  struct Case {
    const char* name;
    plat::Hwnd window;
  } cases[] = {{"the closed dialog", dialog}, {"no window", 0}, {"a window of another kind", requestor_}};
  for (const auto& c : cases) EXPECT_FALSE(GlobalClass::DrawWindowFrame(c.window, 0xFF)) << c.name;
  EXPECT_EQ(view_->overlays.size(), 2u);

  // A view that draws no overlay (headless) answers that nothing was drawn.
  view_->drawsOverlays = false;
  view_->onOpened = [&](plat::Hwnd d) {
    drawnHere = GlobalClass::DrawWindowFrame(d, 0xFF);
    plat::PostMessage(d, WM_COMMAND, IDCANCEL, 0);
  };
  ASSERT_EQ(broker_->GetOptimizedFingerData(&data, &size, &value), plat::S_OK);
  EXPECT_FALSE(drawnHere);
}

TEST_F(BrokerTest, LateMessagesOfAnEarlierRunAreDropped) {
  ASSERT_EQ(Register("", 7410), plat::S_OK);
  ScriptSensor([](ZynSimScript& s) { s.noFinger = 1; });
  // Run 1 is cancelled at once; in run 2 an image and a server result of run 1 arrive late.
  view_->onOpened = [](plat::Hwnd dialog) { plat::PostMessage(dialog, WM_COMMAND, IDCANCEL, 0); };
  EXPECT_EQ(broker_->IdentifyQuick(0, static_cast<int32_t>(requestor_)), plat::S_OK);
  view_->onOpened = [](plat::Hwnd dialog) {
    plat::PostMessage(dialog, WM_SCANNER_IMAGE, 1, 0);
    plat::PostMessage(dialog, WM_SERVER_RESULT, 1, 0);
    plat::PostMessage(dialog, WM_SCANNER_EVENT, plat::WParam{1} << 32 | 3, 2);
    plat::PostMessage(dialog, WM_COMMAND, IDCANCEL, 0);
  };
  EXPECT_EQ(broker_->IdentifyQuick(0, static_cast<int32_t>(requestor_)), plat::S_OK);
  EXPECT_TRUE(view_->pictures.empty());
  EXPECT_TRUE(replies_.empty());
  EXPECT_EQ(std::count(view_->prompts.begin(), view_->prompts.end(), "Ready to swipe.\nPlease Press and swipe"), 0);
}

TEST_F(BrokerTest, IdentificationPlacesTheDialogByItsCode) {
  ASSERT_EQ(Register("", 7410), plat::S_OK);
  ScriptSensor([](ZynSimScript& s) { s.noFinger = 1; });
  view_->onOpened = [](plat::Hwnd dialog) { plat::PostMessage(dialog, WM_COMMAND, IDCANCEL, 0); };
  // Screen 1024 x 768, dialog 225 x 288 (the view's defaults), margin 30.
  struct Case {
    int code;
    std::vector<std::array<int, 3>> places;
  } cases[] = {{0, {{399, 240, 0}}}, {1, {{30, 30, 0}}},    {2, {{30, 450, 0}}}, {3, {{769, 450, 0}}},
               {4, {{769, 30, 0}}},  {5, {{10, 10, 1}}},    {9, {}}};
  for (const auto& c : cases) {
    view_->places.clear();
    EXPECT_EQ(broker_->IdentifyQuick(c.code, 0), plat::S_OK);
    EXPECT_EQ(view_->places, c.places) << c.code;
    EXPECT_EQ(broker_->GetWindowAlignment(), c.code);
  }
  // Verification keeps the default place.
  view_->places.clear();
  plat::BSTR id = plat::SysAllocString8("A");
  EXPECT_EQ(broker_->VerifyQuick(id, 0), plat::S_OK);
  plat::SysFreeString(id);
  EXPECT_TRUE(view_->places.empty());
  EXPECT_EQ(broker_->GetWindowAlignment(), 0);
}

TEST_F(BrokerTest, ASecondCaptureWhileOneRunsIsRefused) {
  CDevBrokerObj* other = new CDevBrokerObj();
  ASSERT_EQ(other->RegisterCOM(nullptr, 7410, nullptr, 0, nullptr, nullptr), plat::S_OK);
  ASSERT_EQ(Register("", 7410), plat::S_OK);  // the view of this test is this object's
  ScriptSensor([](ZynSimScript& s) { s.noFinger = 1; });
  plat::HRESULT nested = plat::E_FAIL, nestedOther = plat::E_FAIL;
  view_->onOpened = [&](plat::Hwnd dialog) {
    // Calls that re-enter while the dialog runs, on this object and on another one.
    int32_t size = -1, value = -1;
    uint8_t block[500];
    nested = broker_->GetSimpleFingerDataByte(block, &size, &value);
    nestedOther = other->IdentifyQuick(0, 0);
    plat::PostMessage(dialog, WM_COMMAND, IDCANCEL, 0);
  };
  int32_t size = -1, value = -1;
  std::vector<uint8_t> block(500);
  EXPECT_EQ(broker_->GetSimpleFingerDataByte(block.data(), &size, &value), plat::S_OK);
  EXPECT_EQ(nested, plat::S_FALSE);
  EXPECT_EQ(nestedOther, plat::S_FALSE);  // one dialog at a time in a process
  EXPECT_TRUE(Boxes().empty());
  other->Release();
}

TEST_F(BrokerTest, DisconnectedSensorIsCountedOutAndTheDialogStillCancels) {
  ScriptSensor([](ZynSimScript& s) { s.connected = 0; });
  int32_t scanners = -1;
  EXPECT_EQ(broker_->GetScanners(&scanners), plat::S_OK);
  EXPECT_EQ(scanners, 0);
  ASSERT_EQ(Register("", 7410), plat::S_OK);
  // The worker meets a sensor that does not answer and waits between tries; Cancel ends the run.
  view_->onOpened = [](plat::Hwnd dialog) {
    plat::SetTimer(dialog, 99, 700, [](plat::Hwnd h, uint32_t, uintptr_t, uint32_t) {
      plat::PostMessage(h, WM_COMMAND, IDCANCEL, 0);
    });
  };
  int32_t size = -1, value = -1;
  std::vector<uint8_t> block(500);
  EXPECT_EQ(broker_->GetSimpleFingerDataByte(block.data(), &size, &value), plat::S_OK);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(value, 0);
}

}  // namespace
}  // namespace devbroker::test
