// The client's dialogs drawn by Qt and run by their presenters with the
// simulated swipe sensor and the identification server stand-in: each window
// shows its caption and controls, follows the presenter's state, and a click
// on each of its buttons reaches the presenter.
#include <gtest/gtest.h>

#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

#include <memory>
#include <optional>

#include "client_parts_fixture.h"
#include "desktop/client_views.h"
#include "desktop/desktop_prompt.h"
#include "desktop/gif_animation_widget.h"
#include "desktop/gif_resources.h"
#include "desktop/tray_window.h"
#include "plat/prompt.h"
#include "qt_test_support.h"
#include "store.h"
#include "zynsim.h"

namespace desktop {
namespace {

using palvex::testing::ShortWaits;
using palvex::testing::TempFolder;
using testing::Person;

// Finds a descendant widget whose object name is the control id written in decimal (id 2 looks for
// "2"). A null window, a missing child or a child of another type all give null, so callers must
// check before use.
template <typename T = QWidget>
T* Control(QWidget* window, uint32_t id) {
  return window ? window->findChild<T*>(QString::number(id)) : nullptr;
}
// Gives an empty string when the control is absent or is not a QLabel, so a text comparison fails
// instead of dereferencing null.
QString TextOf(QWidget* window, uint32_t id) {
  auto* label = Control<QLabel>(window, id);
  return label ? label->text() : QString();
}
// The ASSERT_NE returns only from this helper, so a missing control records a failure and the
// clicking test goes on. The click lands at the control's centre.
void Click(QWidget* window, uint32_t id) {
  QWidget* control = Control(window, id);
  ASSERT_NE(control, nullptr) << id;
  QTest::mouseClick(control, Qt::LeftButton, {}, control->rect().center());
}
// Uses isVisibleTo(window) rather than isVisible(), so the answer is about the control's own show
// state relative to its window, even while the window is hidden.
bool Shown(QWidget* window, uint32_t id) {
  QWidget* control = Control(window, id);
  return control && control->isVisibleTo(window);
}
bool Enabled(QWidget* window, uint32_t id) {
  QWidget* control = Control(window, id);
  return control && control->isEnabled();
}
// Only a checkable QPushButton can answer true. A control of another type, or none, reads as
// unchecked.
bool Checked(QWidget* window, uint32_t id) {
  auto* finger = Control<QPushButton>(window, id);
  return finger && finger->isChecked();
}
// True when any QLabel under the box, at any depth, holds a pixmap and would show with the box. A
// null box is false.
bool HasImage(QWidget* box) {
  if (!box) return false;
  for (auto* label : box->findChildren<QLabel*>())
    if (!label->pixmap().isNull() && label->isVisibleTo(box)) return true;
  return false;
}

// The windows of the views the dialogs create (null once a view is gone).
struct Windows {
  // Every scan window ever made, in creation order. An entry turns null when its window is deleted
  // but stays in the vector.
  std::vector<QPointer<QDialog>> scans;
  QPointer<QDialog> enroll, verify;
  // Null both when no scan view was made and when the newest one's window is already gone.
  QWidget* LastScan() const { return scans.empty() ? nullptr : scans.back().data(); }
  // Counts windows ever created, so it stays true after the scan window has been destroyed.
  bool ScanOpened() const { return !scans.empty(); }
};

// Sets up a QApplication, a DesktopLoop, the desktop prompt, a swipe sensor loaded with FingerA
// and a client pointed at the server. It then hooks view factories into dialogs_ so each window
// the presenters create is recorded in windows_.
class ClientWindows : public ::testing::Test, protected palvex::testing::ClientParts {
 protected:
  // The application must exist before the DesktopLoop is made. The loop must be valid before any
  // view factory can run.
  void SetUp() override {
    testing::App();
    loop_ = std::make_unique<DesktopLoop>();
    ASSERT_TRUE(loop_->Valid());
    InstallDesktopPrompt();
    palvex::testing::ResetSwipeSensor(palvex::testing::FingerA());
    PointClientAtServer();
    // Each call makes a fresh view and records its window before ownership passes back to the
    // presenter. The QPointer then follows the window's lifetime.
    dialogs_.SetScanViews([this] {
      auto view = std::make_unique<ScanWindowView>();
      windows_.scans.push_back(view->Window());
      return view;
    });
    // The factory ignores its bool argument; every enrolment gets the same kind of view.
    dialogs_.SetEnrollViews([this](bool) {
      auto view = std::make_unique<EnrollWindowView>();
      windows_.enroll = view->Window();
      return view;
    });
    dialogs_.SetVerifyViews([this](bool) {
      auto view = std::make_unique<VerifyWindowView>();
      windows_.verify = view->Window();
      return view;
    });
  }
  // Undoes SetUp in reverse order: the prompt is removed while the loop still exists.
  void TearDown() override {
    RemoveDesktopPrompt();
    loop_.reset();
  }

  // Makes a real engine template by running the scan dialog's enrolment headless through a
  // RecordingScanView. It then stores it under id, with the same template for both fingers.
  void StorePerson(const std::string& id, int left, int right) {
    idserver::Store store(server_.Database().string());
    // The finger's own template, made by the scan dialog's enrolment.
    palvex::RecordingScanView view;
    palvex::CScanDlg dialog(Services(), view, Route());
    dialog.SetMode(palvex::SCAN_ENROL);
    std::vector<uint8_t> bytes;
    int w = 0, h = 0, dpi = 0;
    // A result of 1 is a completed capture. On failure the ASSERT leaves the helper before
    // anything is stored.
    ASSERT_EQ(dialog.RunTemplateCapture(&w, &h, &dpi, bytes), 1);
    idserver::Template t{idserver::TemplateKind::Engine, bytes, 0};
    ASSERT_TRUE(store.Insert({id, left, right, t, t}));
  }

  std::unique_ptr<DesktopLoop> loop_;
  // Member order matters: dialogs_ is built from the ClientParts members and is initialised after
  // loop_. windows_ comes last and is only filled by the factories during a run.
  palvex::ClientDialogs dialogs_{{state_, ini_, replies_, link_, nullptr}};
  Windows windows_;
};

// WatchedScanView calls onPreview after each capture. Storing the frame's pixmap cacheKey lets the
// test tell whether each capture put a new pixmap in place.
TEST_F(ClientWindows, ScanDialogShowsItsControlsAndEachCapturesPreview) {
  testing::WatchedScanView view;
  QWidget* w = view.Window();
  palvex::CScanDlg dialog(Services(), view, Route());
  dialog.SetMode(palvex::SCAN_ENROL);
  std::vector<qint64> previews;  // the preview the frame showed after each capture
  view.onPreview = [&] { previews.push_back(Control<QLabel>(w, 1060)->pixmap().cacheKey()); };
  bool layoutSeen = false;
  // The finger comes once the person has looked at the dialog: on a loaded
  // machine a finger on time could end the capture, and hide the swipe
  // animation, before the first look.
  ZynSimScript script;
  zynSimDefaultScript(&script);
  // With noFinger set, no capture can finish until the person's check below has run and releases
  // the finger.
  script.noFinger = 1;
  zynSimSetScript(&script);
  Person person;
  person.Then("shown", [&] { return w->isVisible(); }, [&] {
    // The script is changed and re-applied from inside the dialog's own loop: the finger arrives
    // 50 ms later and rests 100 ms.
    script.noFinger = 0;
    script.arriveMs = 50;
    script.restMs = 100;
    zynSimSetScript(&script);
    EXPECT_EQ(w->windowTitle(), "Scan Fingerprint");
    EXPECT_EQ(Control<QGroupBox>(w, 1041)->title(), "Instructions");
    EXPECT_TRUE(Shown(w, 2));
    EXPECT_EQ(Control<QPushButton>(w, 2)->text(), "&Cancel");
    EXPECT_FALSE(Shown(w, 1)) << "OK is pressed by the dialog itself";
    EXPECT_TRUE(Shown(w, 1060));
    EXPECT_TRUE(Shown(w, 1050)) << "the swipe animation runs over the picture";
    EXPECT_TRUE(Shown(w, 1049));
    EXPECT_TRUE(Shown(w, 1040)) << "the enrolment's quality bar is there before its first capture";
    EXPECT_TRUE(Shown(w, 1048));
    layoutSeen = true;
  });
  std::vector<uint8_t> result;
  int width = 0, height = 0, dpi = 0;
  // Runs the dialog modally. The Person's condition is polled from inside that loop, which is why
  // the layout check happens during the call.
  EXPECT_EQ(dialog.RunTemplateCapture(&width, &height, &dpi, result), 1);
  EXPECT_TRUE(layoutSeen);
  EXPECT_FALSE(result.empty());
  const QPixmap last = Control<QLabel>(w, 1060)->pixmap();
  ASSERT_FALSE(last.isNull());
  // Only the scaled size is checked, not the picture's content.
  EXPECT_EQ(last.width(), 125) << "256 pixels scaled by the scan dialog's factor";
  EXPECT_EQ(last.height(), 146);
  // One preview per enrolment capture. Together with the next loop, this shows each capture
  // replaced the frame's pixmap.
  EXPECT_EQ(previews.size(), static_cast<size_t>(dialog.EnrolmentCount()));
  // Only neighbouring previews are compared, so a key repeating after a gap would not be caught.
  for (size_t i = 1; i < previews.size(); ++i) EXPECT_NE(previews[i], previews[i - 1]) << "each capture replaces the preview";
  EXPECT_TRUE(Shown(w, 1040)) << "the enrolment captures are rated on the quality bar";
  EXPECT_GT(Control<QProgressBar>(w, 1040)->value(), 0);
  EXPECT_EQ(TextOf(w, 1046), "-Poor");
  EXPECT_EQ(TextOf(w, 1048), "-Great");
  EXPECT_FALSE(w->isVisible()) << "the window goes with the dialog";
}

// The Cancel button answers "-1" where the dialog has one; the control's
// capture and active identification run without it (disabled and hidden), and
// closing their window ends them with no answer.
TEST_F(ClientWindows, ScanDialogCancelAndCloseReachThePresenter) {
  // No finger ever arrives in any case, so each run can only end through the Cancel click or the
  // window close.
  ZynSimScript script;
  zynSimDefaultScript(&script);
  script.noFinger = 1;
  zynSimSetScript(&script);
  struct Case {
    const char* name;
    palvex::ScanMode mode;
    const char* title;
    // When false, the test also expects the Cancel button to be hidden and disabled.
    bool cancel;  // the Cancel button is there (and pressed), else the window is closed
    uint32_t message;
    std::vector<std::string> replies;
  };
  // The two cases without a Cancel button expect no reply at all. The two with one expect exactly
  // "-1" on their message.
  const Case cases[] = {
      {"capture", palvex::SCAN_CAPTURE_DATA, "Capture Fingerprint Data", false, palvex::WM_CLIENT_CAPTURE, {}},
      {"active identification", palvex::SCAN_ACTIVE_IDENTIFY, "Scan Fingerprint", false, palvex::WM_CLIENT_IDENTIFY, {}},
      {"quick identification", palvex::SCAN_QUICK_IDENTIFY, "Identify Fingerprint", true, palvex::WM_CLIENT_IDENTIFY,
       {"-1"}},
      {"verify data", palvex::SCAN_VERIFY_DATA, "Scan Fingerprint", true, palvex::WM_CLIENT_VERIFY, {"-1"}},
  };
  for (const Case& c : cases) {
    // Cleared per case, so GotTexts sees only this case's replies.
    requester_.replies.clear();
    ScanWindowView view;
    QWidget* w = view.Window();
    palvex::CScanDlg dialog(Services(), view, Route());
    dialog.SetMode(c.mode);
    Person person;
    // Waits for Initialised as well as visibility, so the Cancel button's final state is set
    // before it is checked.
    person.Then("shown", [&] { return w->isVisible() && dialog.Initialised(); }, [&] {
      EXPECT_EQ(w->windowTitle(), c.title) << c.name;
      EXPECT_EQ(Shown(w, 2), c.cancel) << c.name;
      EXPECT_EQ(Enabled(w, 2), c.cancel) << c.name;
      if (c.cancel)
        Click(w, 2);
      else
        w->close();
    });
    // Every case returns 0 whichever way it ended. The null pointers mean no outputs are asked
    // for.
    EXPECT_EQ(dialog.RunCapture(nullptr, nullptr, nullptr), 0) << c.name;
    EXPECT_TRUE(person.Done()) << c.name;
    EXPECT_EQ(GotTexts(c.message), c.replies) << c.name;
    // The sensor must be stopped once RunCapture returns, whether it was cancelled or closed.
    EXPECT_FALSE(dialog.Sensor().Running()) << c.name;
    EXPECT_FALSE(w->isVisible()) << c.name;
  }
}

// Over the swipe sensor's picture frame the scan dialog plays the GIF
// player's swipe animation (resource 185), inside the frame's border; the
// player's frames reach the control one after another, and the animation
// ends with the dialog.
TEST_F(ClientWindows, ScanDialogPlaysTheSwipeAnimationOverThePicture) {
  // Without a finger no capture can end the dialog, so the animation keeps playing while it is
  // watched.
  ZynSimScript script;
  zynSimDefaultScript(&script);
  script.noFinger = 1;
  zynSimSetScript(&script);
  ScanWindowView view;
  QWidget* w = view.Window();
  palvex::CScanDlg dialog(Services(), view, Route());
  dialog.SetMode(palvex::SCAN_CAPTURE_DATA);
  GifAnimationWidget* animation = nullptr;
  QImage last;      // what the control showed when last looked at
  int changes = 0;  // how often that changed
  Person person;
  // Polled repeatedly. It grabs the control's image on each poll and counts how often it differs
  // from the previous grab. It waits for at least 6 drawn frames and 2 visible changes. A missing
  // control returns true at once so the action's ASSERT can report it.
  person.Then("shown and animating", [&] {
    if (!w->isVisible() || !dialog.Initialised()) return false;
    animation = Control<GifAnimationWidget>(w, 1050);
    if (!animation) return true;  // nothing to wait for: the checks say what is wrong
    const QImage now = animation->grab().toImage();
    if (!last.isNull() && now != last) ++changes;
    last = now;
    return animation->FramesDrawn() >= 6 && changes >= 2;
  }, [&] {
    ASSERT_NE(animation, nullptr) << "control 1050 is the GIF player's";
    EXPECT_TRUE(Shown(w, 1050));
    EXPECT_EQ(animation->Resource(), kSwipeAnimation);
    EXPECT_EQ(animation->size(), QSize(139, 149));
    EXPECT_EQ(animation->Player().Frames().size(), 24u);
    EXPECT_TRUE(animation->Player().Running());
    QWidget* picture = Control(w, 1060);
    // Mapping the picture's (1, 1) shows the animation sits one pixel in, inside the frame's
    // border.
    EXPECT_EQ(animation->mapTo(w, QPoint(0, 0)), picture->mapTo(w, QPoint(1, 1))) << "inside the frame's border";
    EXPECT_GE(changes, 2) << "the shown frames change";
    // Closing the window is what ends RunCapture in this test.
    w->close();
  });
  EXPECT_EQ(dialog.RunCapture(nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(person.Done()) << person.Waiting();
  ASSERT_NE(animation, nullptr);
  EXPECT_FALSE(animation->Player().Running()) << "the animation ends with the dialog";
}

// The scan dialog of quick identification shows itself where the request
// says: centred, or 30 pixels from the screen's corners.
TEST_F(ClientWindows, ScanDialogShowsAtItsDisplayPosition) {
  ZynSimScript script;
  zynSimDefaultScript(&script);
  script.noFinger = 1;
  zynSimSetScript(&script);
  // Position 0 is centred; 1 to 4 go top-left, bottom-left, bottom-right, top-right, each 30
  // pixels from the edges.
  for (int position = 0; position <= 4; ++position) {
    ScanWindowView view;
    QWidget* w = view.Window();
    palvex::CScanDlg dialog(Services(), view, Route());
    dialog.SetMode(palvex::SCAN_QUICK_IDENTIFY);
    dialog.SetPosition(position);
    Person person;
    person.Then("shown", [&] { return w->isVisible() && dialog.Initialised(); }, [&] {
      const QRect screen = w->screen()->geometry();
      const QRect frame = w->frameGeometry();
      // QRect::right() is left + width − 1, hence the +1. On a 1024-wide screen at x 0 with a
      // 300-wide frame, right = 1023 + 1 − 30 − 300 = 694. The frame geometry includes the window
      // decoration.
      const int left = screen.left() + 30, right = screen.right() + 1 - 30 - frame.width();
      const int top = screen.top() + 30, bottom = screen.bottom() + 1 - 30 - frame.height();
      const QPoint centre(screen.left() + (screen.width() - frame.width()) / 2,
                          screen.top() + (screen.height() - frame.height()) / 2);
      const QPoint want[] = {centre, {left, top}, {left, bottom}, {right, bottom}, {right, top}};
      EXPECT_EQ(frame.topLeft(), want[position]) << "position " << position;
      EXPECT_NE(TextOf(w, 1084), "Task Message") << "the placeholder is never shown";
      Click(w, 2);
    });
    EXPECT_EQ(dialog.RunCapture(nullptr, nullptr, nullptr), 0) << position;
    EXPECT_TRUE(person.Done()) << position;
  }
}

// While the enrolment's check request is with the server, the instruction
// area shows no placeholder text.
TEST_F(ClientWindows, EnrolmentDialogShowsNoPlaceholderWhileItsCheckRuns) {
  // The 500 ms server delay keeps the check request pending, so the instruction label can be read
  // while control 1003 is shown.
  StartServer({"--delay-ms", "500"});
  Person person;
  QWidget* w = nullptr;
  person.Then("open, checking the ID", [&] {
    w = windows_.enroll.data();
    return w && w->isVisible() && Shown(w, 1003);
  }, [&] {
    EXPECT_NE(TextOf(w, 1084), "Task Message");
    Click(w, 2);
  });
  // The same call and flags as the capture-and-register test below. There the dialog is waited for
  // until its Register button becomes enabled.
  dialogs_.RunEnroll('E', "5000", {false, true, false}, Route());
  EXPECT_TRUE(person.Done()) << person.Waiting();
}

// Three chained steps, each waiting for its own condition: select the index finger, capture it,
// register. The Register reply and the stored record are checked afterwards.
TEST_F(ClientWindows, EnrolmentDialogSelectsAFingerCapturesItAndRegisters) {
  StartServer();
  Person person;
  QWidget* w = nullptr;
  person.Then("open, the ID free", [&] {
    w = windows_.enroll.data();
    // Register (id 1) becomes enabled only once the server has answered that the ID is free.
    return w && w->isVisible() && Enabled(w, 1);
  }, [&] {
    EXPECT_EQ(w->windowTitle(), "Fingerprint Enrollment");
    EXPECT_EQ(Control<QPushButton>(w, 1)->text(), "Register");
    EXPECT_EQ(Control<QPushButton>(w, 2)->text(), "Cancel");
    EXPECT_EQ(TextOf(w, 1084), "Please select the finger you wish to scan.\nThen, click the box below to begin scanning "
                               "your finger.");
    EXPECT_TRUE(Checked(w, 1026)) << "the middle finger is preselected";
    EXPECT_FALSE(Shown(w, 1023)) << "one finger: the right hand is hidden";
    EXPECT_FALSE(Shown(w, 1332));
    EXPECT_TRUE(Enabled(w, 1331));
    EXPECT_EQ(TextOf(w, 1008), "Click here to capture fingerprint");
    Click(w, 1027);
  });
  // Waits until the selection has moved from 1026 to 1027 before starting the capture by clicking
  // box 1331.
  person.Then("index finger selected", [&] { return Checked(w, 1027) && !Checked(w, 1026); },
              [&] { Click(w, 1331); });
  person.Then("captured", [&] { return HasImage(Control(w, 1331)); }, [&] {
    EXPECT_TRUE(windows_.ScanOpened()) << "the capture ran in the scan dialog";
    // Either the scan window is already destroyed or it is hidden.
    EXPECT_TRUE(!windows_.LastScan() || !windows_.LastScan()->isVisible()) << "the scan dialog is gone";
    EXPECT_FALSE(Shown(w, 1008)) << "the hint goes when the print is shown";
    EXPECT_EQ(TextOf(w, 1084),
              "Finger scanned successfully.\nPlease click the Register button to complete registration.");
    Click(w, 1);
  });
  dialogs_.RunEnroll('E', "5000", {false, true, false}, Route());
  EXPECT_TRUE(person.Done()) << person.Waiting();
  EXPECT_EQ(GotTexts(palvex::WM_CLIENT_REGISTER), std::vector<std::string>{"0"});
  idserver::Store store(server_.Database().string());
  const auto registered = store.Find("5000");
  ASSERT_TRUE(registered.has_value());
  // The index finger (1027) was chosen, stored as left finger 1. StorePerson(…, 2, 1) below lights
  // 1026 and 1032, so 1026 stands for left 2.
  EXPECT_EQ(registered->leftFinger, 1);
}

TEST_F(ClientWindows, VerifyDialogHighlightsTheRegisteredFingersAndVerifies) {
  // Left finger 2 and right finger 1 map to buttons 1026 and 1032 in the verify window.
  StorePerson("4711", 2, 1);
  StartServer();
  Person person;
  QWidget* w = nullptr;
  person.Then("open", [&] {
    w = windows_.verify.data();
    return w && w->isVisible();
  }, [&] {
    EXPECT_EQ(w->windowTitle(), "Verify Fingerprints");
    EXPECT_EQ(Control<QPushButton>(w, 1371)->text(), "&Verify");
    EXPECT_EQ(Control<QPushButton>(w, 2)->text(), "&Cancel");
  });
  // Verify (1371) is enabled once the server's check on the ID has answered.
  person.Then("check answered", [&] { return Enabled(w, 1371); }, [&] {
    EXPECT_TRUE(Checked(w, 1026)) << "left middle";
    EXPECT_TRUE(Checked(w, 1032)) << "right index";
    // Counts every checked push button in the window, which proves no other finger is highlighted.
    const QList<QPushButton*> buttons = w->findChildren<QPushButton*>();
    EXPECT_EQ(std::count_if(buttons.begin(), buttons.end(), [](QPushButton* b) { return b->isChecked(); }), 2)
        << "only the registered fingers";
    EXPECT_EQ(TextOf(w, 1084), "The fingers registered in the system are highlighted.\nClick the boxes below to begin "
                               "scanning these fingers.");
    Click(w, 1352);
  });
  person.Then("left captured", [&] { return HasImage(Control(w, 1352)); }, [&] {
    EXPECT_FALSE(HasImage(Control(w, 1353)));
    EXPECT_EQ(TextOf(w, 1084), "Left finger scanned successfully.\nPlease click the right box to scan right finger.");
    // Verify is pressed with only the left print captured; the reply is the person's ID.
    Click(w, 1371);
  });
  dialogs_.RunVerify("4711", false, Route());
  EXPECT_TRUE(person.Done()) << person.Waiting();
  EXPECT_EQ(GotTexts(palvex::WM_CLIENT_VERIFY), std::vector<std::string>{"4711"});
}

TEST_F(ClientWindows, UnattendedEnrolmentRunsOutOfSight) {
  StartServer();
  bool everShown = false;
  // A 1 ms timer polled by the run's own event loop. The |= keeps any moment of visibility, even a
  // brief one.
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    everShown |= windows_.enroll && windows_.enroll->isVisible();
    everShown |= windows_.LastScan() && windows_.LastScan()->isVisible();
  });
  watch.start(1);
  // Differs from the attended enrolment runs only in the last flag. The run has no Person: nothing
  // clicks, yet it registers.
  dialogs_.RunEnroll('E', "5000", {false, true, true}, Route());
  // The scan view was created, even though the check below shows it never became visible.
  EXPECT_TRUE(windows_.ScanOpened()) << "the finger was captured";
  EXPECT_FALSE(everShown);
  EXPECT_EQ(GotTexts(palvex::WM_CLIENT_REGISTER), std::vector<std::string>{"0"});
}

// The presenter shows "Searching...... " while the server is asked and takes
// it away with the answer: a captionless window over the enrolment dialog
// with the GIF player running the searching animation (resource 140),
// hidden again and reused for the next request.
TEST(EnrolmentWindow, SearchingDialogComesAndGoesOverTheEnrolmentDialog) {
  testing::App();
  EnrollWindowView view;
  view.Window()->show();
  // The searching window is created lazily on the first ShowSearching(true).
  EXPECT_EQ(view.SearchingWindow(), nullptr) << "made only when first needed";
  // Two rounds check that the hidden window is shown again and its animation restarted, not
  // rebuilt.
  for (int round = 0; round < 2; ++round) {
    view.ShowSearching(true);
    QWidget* searching = view.SearchingWindow();
    ASSERT_NE(searching, nullptr);
    EXPECT_TRUE(searching->isVisible());
    EXPECT_TRUE(searching->windowFlags() & Qt::FramelessWindowHint) << "no caption";
    EXPECT_EQ(searching->parentWidget(), view.Window()) << "over the enrolment dialog";
    auto* animation = Control<GifAnimationWidget>(searching, 1210);
    ASSERT_NE(animation, nullptr) << "the GIF player draws the animation";
    EXPECT_EQ(animation->Resource(), kSearchingAnimation);
    EXPECT_EQ(animation->size(), QSize(195, 90));
    EXPECT_TRUE(animation->Player().Running());
    const std::size_t drawn = animation->FramesDrawn();
    // Waits up to 30 s for at least two more frames than were drawn at this point.
    EXPECT_TRUE(QTest::qWaitFor([&] { return animation->FramesDrawn() > drawn + 1; }, 30000)) << "frames advance";
    EXPECT_NE(searching->findChild<QLabel*>()->text().indexOf("Searching...... "), -1);
    view.ShowSearching(false);
    EXPECT_FALSE(searching->isVisible());
    EXPECT_FALSE(animation->Player().Running()) << "closing stops the animation";
    // The same window object is kept after hiding, ready for the next round.
    EXPECT_EQ(view.SearchingWindow(), searching) << "one window, shown again";
  }
}

TEST_F(ClientWindows, CancelButtonsOfTheFingerDialogsAnswerMinusOne) {
  // Stored with 2 for both fingers, so the verify case has a known ID. Enrolment uses 5000, which
  // is not stored, so its ID check comes back free.
  StorePerson("4711", 2, 2);
  StartServer();
  struct Case {
    const char* name;
    bool verify;
    uint32_t message;
  };
  const Case cases[] = {{"enrolment", false, palvex::WM_CLIENT_REGISTER}, {"verify", true, palvex::WM_CLIENT_VERIFY}};
  for (const Case& c : cases) {
    requester_.replies.clear();
    // Resetting the recorded windows keeps the first case's pointers from satisfying the second
    // case's condition.
    windows_ = {};
    Person person;
    person.Then("open", [&] {
      // Open, and the server's check answered (the ID known for verify, free for enrolment).
      QWidget* w = c.verify ? windows_.verify.data() : windows_.enroll.data();
      return w && w->isVisible() && Enabled(w, c.verify ? 1371 : 1);
    }, [&] { Click(c.verify ? windows_.verify.data() : windows_.enroll.data(), 2); });
    if (c.verify)
      dialogs_.RunVerify("4711", true, Route());
    else
      dialogs_.RunEnroll('E', "5000", {false, false, false}, Route());
    EXPECT_TRUE(person.Done()) << c.name;
    // In both dialogs, Cancel answers exactly one "-1" on its message.
    EXPECT_EQ(GotTexts(c.message), std::vector<std::string>{"-1"}) << c.name;
  }
}

TEST_F(ClientWindows, MaintenanceDialogShowsItsCommandAndCancelCloses) {
  // The server never answers, so the request stays running until Cancel; control 1003 shows while
  // it runs.
  StartServer({"--never-answer"});
  MaintenanceWindowView view;
  QWidget* w = view.Window();
  palvex::CMaintenanceDlg dialog({state_, ini_, replies_, link_}, view, "CACHE", "CACHE", Route());
  Person person;
  person.Then("shown", [&] { return w->isVisible(); }, [&] {
    EXPECT_EQ(w->windowTitle(), "Biometrics: Maintenance");
    EXPECT_EQ(Control<QPlainTextEdit>(w, 1002)->toPlainText(), "Refreshing server cache....");
    EXPECT_TRUE(Shown(w, 1003)) << "the request runs";
    EXPECT_FALSE(Shown(w, 1)) << "Execute is pressed by the dialog itself";
    Click(w, 2);
  });
  // Blocks until the Cancel click ends the dialog.
  dialog.DoModal();
  EXPECT_TRUE(person.Done());
  EXPECT_FALSE(w->isVisible());
  // Cancelling must also clear the request state's running code.
  EXPECT_TRUE(state_.runningCode.empty());
}

TEST_F(ClientWindows, CheckIdDialogStaysOutOfSight) {
  StartServer();
  MaintenanceWindowView view;
  QWidget* w = view.Window();
  bool everShown = false;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] { everShown |= w->isVisible(); });
  watch.start(1);
  // ID 4711 is not stored in this test, so the reply on WM_CLIENT_REGISTER is DUPLICATE_NOTFOUND.
  // The window never shows during DoModal.
  palvex::CMaintenanceDlg dialog({state_, ini_, replies_, link_}, view, "VI", "4711", Route());
  dialog.DoModal();
  EXPECT_FALSE(everShown);
  EXPECT_EQ(GotTexts(palvex::WM_CLIENT_REGISTER), std::vector<std::string>{"DUPLICATE_NOTFOUND"});
}

// Where a window minimised to the tray goes: the tray host's window; else
// the end of the panel the work area leaves out; else the work area's corner.
TEST(TrayPlace, TheHostsWindowThePanelsEndOrTheWorkAreasCorner) {
  const QRect screen(0, 0, 1024, 768);
  struct Case {
    const char* name;
    std::optional<QRect> area;
    QRect workArea;
    QRect want;
  };
  // The cases follow one rule. A non-empty host area wins. Otherwise the tray rect lies on the
  // panel the work area leaves out, 100 pixels from its far end and 84 long, across the panel's
  // thickness: bottom 1024 − 100 = 924 at y 738, height 30. When top (20) and bottom (40) panels
  // both exist, the thicker bottom one is used. With no panel, it is a 150 × 30 corner: 1024 − 150
  // = 874, 768 − 30 = 738.
  const Case cases[] = {
      {"tray host", QRect(900, 740, 100, 28), QRect(0, 0, 1024, 738), QRect(900, 740, 100, 28)},
      {"host without a window", QRect(), QRect(0, 0, 1024, 738), QRect(924, 738, 84, 30)},
      {"bottom panel", std::nullopt, QRect(0, 0, 1024, 738), QRect(924, 738, 84, 30)},
      {"top panel", std::nullopt, QRect(0, 24, 1024, 744), QRect(924, 0, 84, 24)},
      {"left panel", std::nullopt, QRect(48, 0, 976, 768), QRect(0, 668, 48, 84)},
      {"right panel", std::nullopt, QRect(0, 0, 960, 768), QRect(960, 668, 64, 84)},
      {"top bar and wider bottom panel", std::nullopt, QRect(0, 20, 1024, 708), QRect(924, 728, 84, 40)},
      {"no panel", std::nullopt, screen, QRect(874, 738, 150, 30)},
  };
  for (const Case& c : cases) EXPECT_EQ(TrayWndRect({c.area, screen, c.workArea}), c.want) << c.name;
}

TEST(TrayIcon, MenuShowsTheTraysItemsAndSendsTheChoiceToTheTarget) {
  testing::App();
  DesktopLoop loop;
  palvex::testing::MessageSink target;
  palvex::testing::RecordingFrame frame(target.Window());
  palvex::testing::RecordingDialogs dialogs;
  palvex::ClientRequestState state;
  TempFolder dir;
  palvex::CIniFile ini((dir / "client.ini").string());
  palvex::ReplyChannel replies(ini);
  palvex::ServerLink link(ini, replies, state.messagesOff, ShortWaits());
  palvex::ControlDispatcher dispatcher({state, ini, replies, link, dialogs, nullptr, nullptr});
  dispatcher.SetFrame(&frame);
  palvex::CSystemTray tray(dispatcher);
  TrayIconView view(tray);
  // The icon is shown where the desktop has a notification area (none offscreen).
  const bool area = QSystemTrayIcon::isSystemTrayAvailable();
  // Create reports whether the icon was shown, which the test ties to whether a tray area is
  // available. Offscreen there is none.
  EXPECT_EQ(tray.Create(palvex::WM_FRAME_REQUEST, "Quenda BioMetrics Plugin", 900, false), area);
  ASSERT_NE(tray.Window(), 0u);
  // Item 3 counted from zero is the fourth menu entry, "&Quit", checked as the default action
  // below.
  tray.SetMenuDefaultItem(3, true);
  tray.SetTargetWnd(target.Window());
  EXPECT_EQ(view.Icon().isVisible(), area);
  EXPECT_EQ(view.Adds(), area ? 1 : 0);
  if (area) {
    EXPECT_EQ(view.Icon().toolTip(), "Quenda BioMetrics Plugin");
  }
  EXPECT_FALSE(view.Icon().icon().isNull());

  // Runs a platform modal loop until the condition holds, then the watcher ends it. Menu showing
  // and message delivery both need a running loop.
  auto runUntil = [](const std::function<bool()>& done) {
    plat::ModalLoop modal;
    Person watcher;
    watcher.Then("done", done, [&] { modal.End(0); });
    modal.Run();
  };
  // A single click opens the menu. Triggering its first item sends WM_COMMAND with
  // ID_START_SCANNING. The double click that follows sends WM_FRAME_REQUEST with w 1.
  view.Clicked(false);
  runUntil([&] { return view.Menu() && view.Menu()->isVisible(); });
  QStringList items;
  for (QAction* a : view.Menu()->actions()) items << a->text();
  EXPECT_EQ(items, (QStringList{"Start Finger Scanning", "Stop Finger Scanning", "Register Fingerprint", "&Quit"}));
  ASSERT_NE(view.Menu()->defaultAction(), nullptr);
  EXPECT_EQ(view.Menu()->defaultAction()->text(), "&Quit");
  view.Menu()->actions().front()->trigger();
  view.Clicked(true);
  // Waits for both messages before checking their order and contents.
  runUntil([&] { return target.got.size() >= 2; });
  ASSERT_EQ(target.got.size(), 2u);
  EXPECT_EQ(target.got[0].message, palvex::WM_COMMAND);
  EXPECT_EQ(target.got[0].w, palvex::ID_START_SCANNING);
  EXPECT_EQ(target.got[1].message, palvex::WM_FRAME_REQUEST) << "a double-click starts active identification";
  EXPECT_EQ(target.got[1].w, 1u);
}

}  // namespace
}  // namespace desktop
