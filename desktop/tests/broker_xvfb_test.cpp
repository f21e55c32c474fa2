// The shipped libdevbroker.so and its view plug-in on a real X server (Xvfb,
// 1024 x 768, one per test program), in a program without Qt of its own: the
// identification dialog lands where its placement code says, measured by the
// X server; a call from a worker thread shows the window on Qt's thread and
// its Cancel ends the call, whether that thread runs Qt's loop or the
// platform's own, and a host that quits Qt when the call returns ends;
// continuous identification shows no button and only its stop ends it.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QPushButton>
#include <QTest>

#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "devbroker.h"
#include "messages.h"
#include "qt_test_support.h"
#include "sim_finger.h"
#include "virtual_display.h"

namespace desktop {
namespace {

using testing::Person;

class XServer : public ::testing::Environment {
 public:
  void SetUp() override {
    unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(display.Start()) << "Xvfb did not start";
  }
  testing::VirtualDisplay display;
};
XServer* const kServer = static_cast<XServer*>(::testing::AddGlobalTestEnvironment(new XServer));

using testing::Control;
using testing::ShownDialog;

void Click(QWidget* button) { QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center()); }

// A window's place and size as the X server has them, once it is mapped.
struct XPlace {
  bool mapped = false;
  int x = 0, y = 0, width = 0, height = 0;
};

XPlace PlaceOnTheServer(QWidget* window) {
  XPlace place;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return place;
  }
  const auto id = static_cast<xcb_window_t>(window->winId());
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&free)> attributes(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr), &free);
  std::unique_ptr<xcb_get_geometry_reply_t, decltype(&free)> geometry(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr), &free);
  std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&free)> origin(
      xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, screen->root, 0, 0), nullptr), &free);
  if (attributes && geometry && origin) {
    place.mapped = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    place.x = origin->dst_x;
    place.y = origin->dst_y;
    place.width = geometry->width;
    place.height = geometry->height;
  }
  xcb_disconnect(c);
  return place;
}

// The scanner dialog's window of this process (the session's windows are
// every process's).
plat::Hwnd OwnScannerDialog() {
  plat::Hwnd found = 0;
  plat::EnumWindows([&](plat::Hwnd h) {
    uint32_t process = 0;
    plat::GetWindowThreadProcessId(h, &process);
    if (process == static_cast<uint32_t>(getpid()) && plat::GetClassName(h) == "#32770") found = h;
    return found == 0;
  });
  return found;
}

class BrokerOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    devbroker::test::QuickSwipes();
    devbroker::test::ScriptSensor([](ZynSimScript& s) { s.noFinger = 1; });
    ASSERT_EQ(devbrokerCreate(&broker_), 0);
    int32_t handle = -1;
    ASSERT_EQ(devbrokerRegisterCOM(broker_, "127.0.0.1", 7410, "", 0, &handle), 0);
    ASSERT_NE(qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr) << "the plug-in started Qt";
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  }
  void TearDown() override { devbrokerRelease(broker_); }

  DevBroker* broker_ = nullptr;
};

TEST_F(BrokerOnX, PlacementCodesPutTheWindowWhereTheyName) {
  const int W = 1024, H = 768, m = 30;
  for (int code = 0; code <= 4; ++code) {
    XPlace place;
    Person person;
    QPointer<QDialog> dialog;
    person.Then(
        "the dialog is on the screen",
        [&] { return (dialog = ShownDialog("Identify Fingerprint")) && (place = PlaceOnTheServer(dialog)).mapped; },
        [&] { Click(Control(dialog, devbroker::IDCANCEL)); });
    ASSERT_EQ(devbrokerIdentifyQuick(broker_, code, 0), 0);
    ASSERT_TRUE(person.Done()) << "code " << code << ", waiting for: " << person.Waiting();
    const int w = place.width, h = place.height;
    ASSERT_GT(w, 100);
    ASSERT_GT(h, 100);
    const std::pair<int, int> expected[] = {
        {(W - w) / 2, (H - h) / 2}, {m, m}, {m, H - (h + m)}, {W - (w + m), H - (h + m)}, {W - (w + m), m}};
    EXPECT_EQ(std::make_pair(place.x, place.y), expected[code]) << "code " << code << ", window " << w << " x " << h;
  }
}

TEST_F(BrokerOnX, IdentificationOnAWorkerThreadShowsTheWindowAndCancelEndsIt) {
  std::atomic<bool> returned{false};
  std::atomic<int32_t> result{-1};
  Person person;
  person.Then("the dialog is shown", [] { return ShownDialog("Identify Fingerprint") != nullptr; }, [] {
    QWidget* cancel = Control(ShownDialog("Identify Fingerprint"), devbroker::IDCANCEL);
    ASSERT_TRUE(cancel && cancel->isVisible() && cancel->isEnabled());
    Click(cancel);
  });
  std::thread worker([&] {
    result = devbrokerIdentifyQuick(broker_, 0, 0);
    returned = true;
  });
  // This thread is Qt's: it serves the window while the worker's call waits.
  while (!returned) QTest::qWait(10);
  worker.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(person.Done()) << "waiting for: " << person.Waiting();
  QTest::qWait(0);
  EXPECT_EQ(ShownDialog("Identify Fingerprint"), nullptr) << "the window goes with the call";
}

// A Qt host that quits Qt once its worker's call has returned ends: the
// call's window, still open while the view's last calls wait in the queue,
// lets itself be closed. The host quits on Qt's thread the moment it sees the
// call return, or the worker queues the quit there.
TEST_F(BrokerOnX, AQtHostThatQuitsWhenTheWorkersCallReturnsEnds) {
  const struct {
    const char* name;
    bool queuedByWorker;
  } hosts[] = {{"quit on Qt's thread once the call returned", false}, {"quit queued by the worker", true}};
  for (const auto& host : hosts) {
    std::thread worker;
    std::atomic<int32_t> result{-1};
    Person person;
    person.Then("the dialog is shown", [] { return ShownDialog("Identify Fingerprint") != nullptr; }, [&] {
      Click(Control(ShownDialog("Identify Fingerprint"), devbroker::IDCANCEL));
      if (host.queuedByWorker) return;
      worker.join();  // the call ends on the worker's thread
      QApplication::quit();
    });
    worker = std::thread([&] {
      result = devbrokerIdentifyQuick(broker_, 0, 0);
      if (host.queuedByWorker)
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QApplication::quit(); }, Qt::QueuedConnection);
    });
    // Hang guard: a loop the quit did not end is ended here, the call stopped.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
      plat::PostMessage(OwnScannerDialog(), devbroker::WM_CLIENT_STOPSCAN, 0, 0);
      QCoreApplication::exit(3);
    });
    guard.start(20000);
    const int exitCode = QApplication::exec();
    if (worker.joinable()) worker.join();
    EXPECT_EQ(exitCode, 0) << host.name << ": the host's quit ended its loop";
    EXPECT_TRUE(person.Done()) << host.name << ", waiting for: " << person.Waiting();
    EXPECT_EQ(result, 0) << host.name;
  }
}

// The host's thread that registered serves the platform's queue with a loop
// of its own (no Qt loop of its own): a worker's call shows its window there
// as well, and its Cancel ends the call.
TEST_F(BrokerOnX, AHostServingThePlatformQueueShowsTheWorkersWindow) {
  constexpr uint32_t kCallReturned = plat::WM_USER + 0x77;
  enum class HostLoop { kGetMessage, kPeekAndWait };
  for (const HostLoop kind : {HostLoop::kGetMessage, HostLoop::kPeekAndWait}) {
    const char* name = kind == HostLoop::kGetMessage ? "GetMessage" : "PeekMessage and WaitMessage";
    Person person;
    person.Then("the dialog is shown", [] { return ShownDialog("Identify Fingerprint") != nullptr; },
                [] { Click(Control(ShownDialog("Identify Fingerprint"), devbroker::IDCANCEL)); });
    const uint32_t self = plat::CurrentThreadId();
    std::atomic<int32_t> result{-1};
    std::thread worker([&] {
      result = devbrokerIdentifyQuick(broker_, 0, 0);
      plat::PostThreadMessage(self, kCallReturned, 0, 0);
    });
    // Hang guard: a call nobody could cancel is stopped.
    bool stopped = false;
    const uintptr_t guard = plat::SetTimer(0, 0, 20000, [&](plat::Hwnd, uint32_t, uintptr_t id, uint32_t) {
      plat::KillTimer(0, id);
      stopped = true;
      plat::PostMessage(OwnScannerDialog(), devbroker::WM_CLIENT_STOPSCAN, 0, 0);
    });
    ASSERT_NE(guard, 0u);
    plat::Message m;
    for (;;) {
      if (kind == HostLoop::kGetMessage) {
        ASSERT_TRUE(plat::GetMessage(&m));
      } else {
        while (!plat::PeekMessage(&m)) plat::WaitMessage();
      }
      if (m.hwnd == 0 && m.message == kCallReturned) break;
      plat::DispatchMessage(m);
    }
    plat::KillTimer(0, guard);
    worker.join();
    EXPECT_FALSE(stopped) << name << ": the call had to be stopped";
    EXPECT_TRUE(person.Done()) << name << ", waiting for: " << person.Waiting();
    EXPECT_EQ(result, 0) << name;
    QTest::qWait(0);
    EXPECT_EQ(ShownDialog("Identify Fingerprint"), nullptr) << name << ": the window goes with the call";
  }
}

TEST_F(BrokerOnX, ContinuousIdentificationHasNoButtonAndEndsOnlyWhenStopped) {
  QPointer<QDialog> dialog;
  Person person;
  person.Then("the dialog is shown", [&] { return (dialog = ShownDialog("Scan")) != nullptr; }, [&] {
    EXPECT_FALSE(Control(dialog, devbroker::IDOK)->isVisible());
    EXPECT_FALSE(Control(dialog, devbroker::IDCANCEL)->isVisible());
    EXPECT_FALSE(dialog->windowFlags().testFlag(Qt::WindowCloseButtonHint)) << "no close button";
    QTest::keyClick(dialog, Qt::Key_Escape);
    dialog->close();
    // Handled after both: a window frame drawn over the dialog.
    plat::PostMessage(OwnScannerDialog(), devbroker::WM_DRAW_FRAME, 0x000000FF, 0);
  });
  const auto frame = [&] { return dialog ? dialog->findChild<QLabel*>("frame overlay") : nullptr; };
  person.Then("both were handled", [&] { return frame() && frame()->isVisible(); }, [&] {
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(devbrokerStopActiveIdentification(broker_), 0);
  });
  ASSERT_EQ(devbrokerStartActiveIdentification(broker_, 1, 0), 0);
  EXPECT_TRUE(person.Done()) << "waiting for: " << person.Waiting();
}

}  // namespace
}  // namespace desktop
