// The shipped libdevbroker.so in a program without Qt of its own: with a
// desktop (offscreen here) it loads its view plug-in, which starts Qt, draws
// the scanner dialog and the message boxes as windows a person answers; with
// no display the dialog runs headless as before.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <cstdlib>

#include "devbroker.h"
#include "messages.h"
#include "qt_test_support.h"
#include "sim_finger.h"

namespace desktop {
namespace {

using testing::Person;

using testing::Control;
using testing::ShownDialog;

class ShippedBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    devbroker::test::QuickSwipes();
    finger_ = devbroker::test::Finger(11);
    zynSimSetFinger(finger_.data());
    ASSERT_EQ(devbrokerCreate(&broker_), 0);
  }
  void TearDown() override { devbrokerRelease(broker_); }

  int32_t Register() {
    int32_t handle = -1;
    return devbrokerRegisterCOM(broker_, "127.0.0.1", 7410, "", 0, &handle);
  }

  DevBroker* broker_ = nullptr;
  std::vector<uint8_t> finger_;
};

TEST_F(ShippedBroker, WithADesktopThePersonSeesThePromptAndCancels) {
  ASSERT_EQ(Register(), 0);
  ASSERT_NE(qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr) << "the plug-in started Qt";

  devbroker::test::ScriptSensor([](ZynSimScript& s) { s.noFinger = 1; });
  QPointer<QDialog> scan;
  QString prompt;
  Person person;
  person.Then("the scanner dialog is shown", [&] { return (scan = ShownDialog("Scan")) != nullptr; }, [&] {
    prompt = qobject_cast<QLabel*>(Control(scan, devbroker::kPrompt))->text();
    auto* cancel = qobject_cast<QPushButton*>(Control(scan, devbroker::IDCANCEL));
    ASSERT_TRUE(cancel && cancel->isVisible() && cancel->isEnabled());
    QTest::mouseClick(cancel, Qt::LeftButton, {}, cancel->rect().center());
  });
  std::vector<uint8_t> block(500, 0xAA);
  int32_t size = -1, value = -1;
  ASSERT_EQ(devbrokerGetOptimizedFingerData(broker_, block.data(), 500, &size, &value), 0);
  EXPECT_TRUE(person.Done()) << "waiting for: " << person.Waiting();
  // The opening prompt, or the sensor's own word that it waits for a finger (its events race the person's look).
  const QStringList waiting = {"Plesae center your finger on scanner, press firmly and swipe.",
                               "Place your finger on the scanner.", "Ready to swipe.\nPlease Press and swipe"};
  EXPECT_TRUE(waiting.contains(prompt)) << prompt.toStdString();
  // A cancelled enrolment has no result.
  EXPECT_EQ(size, 0);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(ShownDialog("Scan"), nullptr) << "the window goes with the dialog";
}

TEST_F(ShippedBroker, WithADesktopTheBoxesAreWindowsToo) {
  ASSERT_EQ(Register(), 0);
  // A second object that never registered has no dialog: its guard box.
  DevBroker* other = nullptr;
  ASSERT_EQ(devbrokerCreate(&other), 0);
  QString text;
  Person person;
  person.Then("the box is shown", [] { return testing::OpenBox() != nullptr; }, [&] {
    text = testing::OpenBox()->text();
    testing::ClickBox(QMessageBox::Ok);
  });
  std::vector<uint8_t> block(500);
  int32_t size = -1, value = -1;
  EXPECT_EQ(devbrokerGetSimpleFingerData(other, block.data(), 500, &size, &value), 0);
  EXPECT_TRUE(person.Done()) << "waiting for: " << person.Waiting();
  EXPECT_EQ(text, "COM authentication failed!");
  EXPECT_EQ(size, -1) << "outputs untouched";
  devbrokerRelease(other);
}

TEST_F(ShippedBroker, WithoutADisplayTheDialogRunsHeadless) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) ASSERT_EQ(::unsetenv(name), 0);
  ASSERT_EQ(Register(), 0);
  std::vector<uint8_t> block(500);
  int32_t size = 0, value = 0;
  ASSERT_EQ(devbrokerGetSimpleFingerData(broker_, block.data(), 500, &size, &value), 0);
  EXPECT_EQ(size, 500);
  EXPECT_GT(value, 0);
  EXPECT_TRUE(!QApplication::instance() || QApplication::topLevelWidgets().isEmpty()) << "no window was made";
}

}  // namespace
}  // namespace desktop
