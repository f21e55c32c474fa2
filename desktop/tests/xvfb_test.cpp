// The whole enrolment flow on a real X server: Xvfb is started and stopped by
// the test, the dialogs are drawn by Qt's X11 platform and driven by clicks,
// and a screenshot of the screen is kept per step (test artefacts). The
// screenshots must show something, and the scan dialog's preview must change
// with each capture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

#include "capture_test_support.h"
#include "client_dialogs.h"
#include "client_test_support.h"
#include "desktop/client_views.h"
#include "desktop/desktop_prompt.h"
#include "plat/clock.h"
#include "plat/process.h"
#include "qt_test_support.h"
#include "store.h"
#include "zynsim.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using testing::Person;

// An X server of the test's own on a free display number.
class VirtualDisplay {
 public:
  bool Start() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const int number = 300 + (getpid() + attempt * 37) % 600;
      const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(number);
      if (fs::exists(socket) || fs::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
      process_ = plat::Process::Start(
          {"/usr/bin/Xvfb", {":" + std::to_string(number), "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, {}});
      if (!process_.Valid()) return false;
      // Up once its socket is there; gone at once when the number was taken meanwhile.
      for (int i = 0; i < 3000; ++i) {
        if (fs::exists(socket)) {
          name_ = ":" + std::to_string(number);
          return true;
        }
        if (process_.Wait(10) == plat::Process::WaitResult::Exited) break;
      }
      process_.Terminate();
      process_.Wait(10000);
    }
    return false;
  }
  ~VirtualDisplay() {
    if (process_.Valid()) {
      process_.Terminate();
      process_.Wait(10000);
    }
  }
  const std::string& Name() const { return name_; }

 private:
  plat::Process process_;
  std::string name_;
};

// Draws the widget now, so that the X server holds what it shows.
void Flush(QWidget* w) {
  if (w) w->repaint();
  QCoreApplication::processEvents();
}

QImage Screen() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }

// Not blank: more than a handful of colours on the screen.
bool ShowsSomething(const QImage& image) {
  if (image.isNull()) return false;
  std::set<QRgb> colours;
  for (int y = 0; y < image.height() && colours.size() < 16; y += 7)
    for (int x = 0; x < image.width() && colours.size() < 16; x += 7) colours.insert(image.pixel(x, y));
  return colours.size() >= 16;
}

QImage Region(const QImage& screen, QWidget* control) {
  return screen.copy(QRect(control->mapToGlobal(QPoint(0, 0)), control->size()));
}

TEST(Xvfb, EnrolmentFlowWithScreenshotPerStep) {
  VirtualDisplay display;
  ASSERT_TRUE(display.Start()) << "Xvfb did not start";
  setenv("DISPLAY", display.Name().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  testing::App();
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  DesktopLoop loop;
  InstallDesktopPrompt();

  const fs::path artefacts = fs::path(FP_ARTEFACTS) / "enrolment";
  fs::remove_all(artefacts);
  fs::create_directories(artefacts);

  palvex::testing::TempFolder dir;
  palvex::testing::IdServer server(dir.Path());
  ASSERT_TRUE(server.Start());
  palvex::ClientRequestState state;
  state.replyBroadcastMessage = plat::RegisterWindowMessage("Harbeck Plugin Client");
  palvex::CIniFile ini((dir / "client.ini").string());
  ASSERT_TRUE(ini.Write("SERVER", "Request_Handler", "Harbeck"));
  ASSERT_TRUE(ini.Write("127.0.0.1", "IP", "Server"));
  ASSERT_TRUE(ini.Write(std::to_string(server.Port()), "PORT", "Server"));
  palvex::ReplyChannel replies(ini);
  palvex::ServerLink link(ini, replies, state.messagesOff);
  palvex::testing::Requester requester;
  zynSimReset();
  ZynSimScript script;
  zynSimDefaultScript(&script);
  zynSimSetScript(&script);
  const std::vector<uint8_t> finger = palvex::testing::SensorFinger(palvex::testing::LoadPrint(101, 1));
  zynSimSetFinger(finger.data());

  palvex::ClientDialogs dialogs({state, ini, replies, link, nullptr});
  QPointer<QDialog> enrol, scan;
  std::function<void()> onPreview, onSwipe;
  dialogs.SetEnrollViews([&](bool) {
    auto view = std::make_unique<EnrollWindowView>();
    enrol = view->Window();
    return view;
  });
  dialogs.SetScanViews([&] {
    auto view = std::make_unique<testing::WatchedScanView>();
    view->onPreview = [&] { onPreview(); };
    view->onSwipe = [&] { onSwipe(); };
    scan = view->Window();
    return view;
  });

  int shots = 0;
  std::vector<std::string> blank;
  auto shoot = [&](const std::string& step, QWidget* drawn) {
    Flush(drawn);
    const QImage screen = Screen();
    const std::string name = std::to_string(++shots) + "-" + step + ".png";
    screen.save(QString::fromStdString((artefacts / name).string()));
    if (!ShowsSomething(screen)) blank.push_back(name);
    return screen;
  };
  auto find = [](QWidget* w, uint32_t id) { return w ? w->findChild<QWidget*>(QString::number(id)) : nullptr; };
  auto click = [&](QWidget* w, uint32_t id) {
    QWidget* control = find(w, id);
    ASSERT_NE(control, nullptr) << id;
    QTest::mouseClick(control, Qt::LeftButton, {}, control->rect().center());
  };

  std::vector<QImage> previews;  // the picture frame before the first capture, then after each
  // Each capture: the preview is shown; the next swipe goes at another speed.
  const int speeds[] = {ZYNSIM_SLOW, ZYNSIM_FAST, ZYNSIM_NORMAL};
  onSwipe = [&] {
    if (previews.empty()) previews.push_back(Region(shoot("scan-open", scan), find(scan, 1060)));
  };
  onPreview = [&] {
    const int capture = static_cast<int>(previews.size());
    previews.push_back(Region(shoot("capture-" + std::to_string(capture), scan), find(scan, 1060)));
    if (capture < 3) {
      script.speed = speeds[capture];
      zynSimSetScript(&script);
    }
  };
  Person person;
  person.Then("enrolment dialog ready", [&] {
    auto* ok = enrol ? enrol->findChild<QPushButton*>("1") : nullptr;
    return ok && enrol->isVisible() && ok->isEnabled();
  }, [&] {
    shoot("enrolment-open", enrol);
    click(enrol, 1027);
  });
  person.Then("finger selected", [&] { return enrol->findChild<QPushButton*>("1027")->isChecked(); }, [&] {
    shoot("index-finger-selected", enrol);
    script.speed = speeds[0];
    zynSimSetScript(&script);
    click(enrol, 1331);
  });
  person.Then("finger captured", [&] {
    QWidget* box = find(enrol, 1331);
    for (auto* label : box ? box->findChildren<QLabel*>() : QList<QLabel*>())
      if (!label->pixmap().isNull() && label->isVisible()) return true;
    return false;
  }, [&] {
    shoot("finger-captured", enrol);
    // The dialog alone, for the README.
    enrol->grab().save(QString::fromStdString((artefacts / "enrolment-dialog.png").string()));
    click(enrol, 1);
  });
  dialogs.RunEnroll('E', "5000", {false, true, false}, {requester.Number(), state.replyBroadcastMessage});

  EXPECT_TRUE(person.Done()) << "waiting for: " << person.Waiting();
  EXPECT_EQ(shots, 7);
  EXPECT_TRUE(blank.empty()) << "blank screenshots: " << ::testing::PrintToString(blank);
  ASSERT_EQ(previews.size(), 4u);
  for (size_t i = 1; i < previews.size(); ++i) EXPECT_NE(previews[i], previews[i - 1]) << "capture " << i;
  ASSERT_EQ(requester.replies.size(), 1u);
  EXPECT_EQ(requester.replies[0].text, "0") << "registered";
  RemoveDesktopPrompt();
}

}  // namespace
}  // namespace desktop
