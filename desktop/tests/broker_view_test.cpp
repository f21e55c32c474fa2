// The device broker's scanner dialog drawn by Qt (offscreen) and run by the
// broker object over the simulated swipe sensor: it shows its caption,
// controls and the print, and its Cancel button reaches the presenter.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "broker_fixture.h"
#include "desktop/broker_views.h"
#include "global_class.h"
#include "qt_test_support.h"

namespace desktop {
namespace {

using testing::Person;

class BrokerWindows : public devbroker::test::BrokerTest {
 protected:
  void SetUp() override {
    testing::App();
    loop_ = std::make_unique<DesktopLoop>();
    ASSERT_TRUE(loop_->Valid());
    BrokerTest::SetUp();
    devbroker::SetViewFactory([this] {
      auto* view = new ScannerWindowView;  // owned by the broker object
      window_ = view->Window();
      return view;
    });
  }
  void TearDown() override {
    BrokerTest::TearDown();
    loop_.reset();
  }
  QWidget* Control(int id) const { return window_ ? window_->findChild<QWidget*>(QString::number(id)) : nullptr; }

  std::unique_ptr<DesktopLoop> loop_;
  QPointer<QDialog> window_;
};

TEST_F(BrokerWindows, EnrolmentShowsTheDialogAndThePrint) {
  ASSERT_EQ(Register("SERVER", 7410), plat::S_OK);
  zynSimSetFinger(devbroker::test::Finger(11).data());
  // The finger comes once the person has looked at the dialog (on a loaded
  // machine a finger on time could end the capture before the first look).
  devbroker::test::ScriptSensor([](ZynSimScript& s) { s.noFinger = 1; });
  bool seen = false;
  Person person;
  person.Then("shown", [&] { return window_ && window_->isVisible(); }, [&] {
    EXPECT_EQ(window_->windowTitle(), "Scan");
    EXPECT_TRUE(Control(devbroker::IDCANCEL)->isVisibleTo(window_));
    EXPECT_EQ(qobject_cast<QPushButton*>(Control(devbroker::IDCANCEL))->text(), "Cancel");
    EXPECT_TRUE(Control(devbroker::kFrame)->isVisibleTo(window_));
    EXPECT_FALSE(qobject_cast<QLabel*>(Control(devbroker::kPrompt))->text().isEmpty());
    seen = true;
    devbroker::test::ScriptSensor([](ZynSimScript& s) { s.arriveMs = s.restMs = 20; });
  });
  plat::Variant data;
  int32_t size = 0, value = 0;
  ASSERT_EQ(broker_->GetSimpleFingerData(&data, &size, &value), plat::S_OK);
  EXPECT_EQ(size, 500);
  EXPECT_TRUE(seen);
  ASSERT_TRUE(window_);
  EXPECT_FALSE(qobject_cast<QLabel*>(Control(devbroker::kFrame))->pixmap().isNull()) << "the print was drawn";
  EXPECT_FALSE(window_->isVisible()) << "the window goes with the dialog";
}

TEST_F(BrokerWindows, CancelButtonEndsTheEnrolmentWithNothing) {
  ASSERT_EQ(Register("SERVER", 7410), plat::S_OK);
  devbroker::test::ScriptSensor([](ZynSimScript& s) { s.noFinger = 1; });
  Person person;
  person.Then("shown", [&] { return window_ && window_->isVisible(); }, [&] {
    QWidget* cancel = Control(devbroker::IDCANCEL);
    QTest::mouseClick(cancel, Qt::LeftButton, {}, cancel->rect().center());
  });
  plat::Variant data;
  int32_t size = -1, value = -1;
  ASSERT_EQ(broker_->GetOptimizedFingerData(&data, &size, &value), plat::S_OK);
  EXPECT_TRUE(person.Done());
  EXPECT_EQ(size, 0);
  EXPECT_EQ(value, 0);
}

// A window frame drawn over the running dialog lies over the whole window and
// lets the person's clicks through to the buttons beneath.
TEST_F(BrokerWindows, WindowFrameIsAnOverlayOverTheDialog) {
  ASSERT_EQ(Register("SERVER", 7410), plat::S_OK);
  devbroker::test::ScriptSensor([](ZynSimScript& s) { s.noFinger = 1; });
  bool drawn = false;
  QImage overlay;
  QRect overlayPlace;
  Person person;
  person.Then("shown", [&] { return window_ && window_->isVisible(); }, [&] {
    const plat::Hwnd dialog = plat::FindWindow(std::string_view("#32770"), std::nullopt);
    drawn = devbroker::GlobalClass::DrawWindowFrame(dialog, 0x000000FF);
    auto* label = window_->findChild<QLabel*>("frame overlay");
    ASSERT_TRUE(label && label->isVisible());
    EXPECT_TRUE(label->testAttribute(Qt::WA_TransparentForMouseEvents));
    overlay = label->pixmap().toImage();
    overlayPlace = label->geometry();
    QWidget* cancel = Control(devbroker::IDCANCEL);
    QTest::mouseClick(cancel, Qt::LeftButton, {}, cancel->rect().center());
  });
  plat::Variant data;
  int32_t size = -1, value = -1;
  ASSERT_EQ(broker_->GetOptimizedFingerData(&data, &size, &value), plat::S_OK);
  EXPECT_TRUE(person.Done()) << "waiting for: " << person.Waiting();
  EXPECT_TRUE(drawn);
  EXPECT_EQ(size, 0);
  ASSERT_FALSE(overlay.isNull());
  EXPECT_EQ(overlayPlace.topLeft(), QPoint(0, 0));
  EXPECT_EQ(overlay.pixelColor(0, 0), QColor(255, 0, 0));
  EXPECT_EQ(overlay.pixelColor(1, overlay.height() - 2), QColor(255, 0, 0)) << "two pixels wide";
  EXPECT_EQ(overlay.pixelColor(2, 2).alpha(), 0) << "clear inside";
}

}  // namespace
}  // namespace desktop
