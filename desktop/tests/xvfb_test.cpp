// On a real X server (Xvfb, started and stopped by each test): the whole
// enrolment flow, its dialogs drawn by Qt's X11 platform and driven by clicks,
// with a screenshot of the screen kept per step (test artefacts; they must
// show something, and the scan dialog's preview must change with each
// capture); and the tray icon with a tray host that starts again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "capture_test_support.h"
#include "client_dialogs.h"
#include "client_test_support.h"
#include "desktop/client_views.h"
#include "desktop/desktop_prompt.h"
#include "desktop/tray_window.h"
#include "dispatcher.h"
#include "plat/clock.h"
#include "plat/process.h"
#include "qt_test_support.h"
#include "virtual_display.h"
#include "store.h"
#include "zynsim.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using testing::Person;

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

// Qt's X11 platform on an X server of the test's own.
class Xvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.Start()) << "Xvfb did not start";
    testing::App();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    loop_ = std::make_unique<DesktopLoop>();
  }
  void TearDown() override { loop_.reset(); }

  testing::VirtualDisplay display_;
  std::unique_ptr<DesktopLoop> loop_;
};

TEST_F(Xvfb, EnrolmentFlowWithScreenshotPerStep) {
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

// A tray host of the test's own: it takes the notification area's selection
// with a window of its own and announces itself to the root window, as a
// desktop's tray does when it starts; it keeps the dock requests it gets.
class FakeTrayHost {
 public:
  FakeTrayHost() : c_(xcb_connect(nullptr, nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    selection_ = Atom("_NET_SYSTEM_TRAY_S0");
    opcode_ = Atom("_NET_SYSTEM_TRAY_OPCODE");
  }
  ~FakeTrayHost() { xcb_disconnect(c_); }
  xcb_atom_t Atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
  }
  // A (new) host starts with its window at `place`; the host before is gone.
  void Start(QRect place) {
    DockRequests();  // those of the host before
    docks_ = 0;
    if (window_) xcb_destroy_window(c_, window_);
    const xcb_window_t window = xcb_generate_id(c_);
    const uint32_t values[] = {1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, root_, static_cast<int16_t>(place.x()),
                      static_cast<int16_t>(place.y()), static_cast<uint16_t>(place.width()),
                      static_cast<uint16_t>(place.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, window);
    xcb_set_selection_owner(c_, window, selection_, XCB_CURRENT_TIME);
    xcb_client_message_event_t manager{};
    manager.response_type = XCB_CLIENT_MESSAGE;
    manager.format = 32;
    manager.window = root_;
    manager.type = Atom("MANAGER");
    manager.data.data32[0] = XCB_CURRENT_TIME;
    manager.data.data32[1] = selection_;
    manager.data.data32[2] = window;
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&manager));
    xcb_flush(c_);
    window_ = window;
  }
  // Dock requests that reached the current host's window.
  int DockRequests() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
      const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(event);
      if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE && m->type == opcode_ && m->window == window_ &&
          m->data.data32[1] == 0)
        ++docks_;
      std::free(event);
    }
    return docks_;
  }
  void SetWorkArea(QRect area) {
    const uint32_t value[] = {static_cast<uint32_t>(area.x()), static_cast<uint32_t>(area.y()),
                              static_cast<uint32_t>(area.width()), static_cast<uint32_t>(area.height())};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, Atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL, 32, 4, value);
    xcb_flush(c_);
  }
  xcb_window_t TransientFor(xcb_window_t window) {
    auto* reply = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1), nullptr);
    xcb_window_t owner = 0;
    if (reply && xcb_get_property_value_length(reply) == 4)
      owner = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
    std::free(reply);
    return owner;
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0, window_ = 0;
  xcb_atom_t selection_ = 0, opcode_ = 0;
  int docks_ = 0;
};

// Serves the platform's messages and Qt's events until `done` holds.
bool RunUntil(const std::function<bool()>& done) {
  plat::ModalLoop modal;
  bool held = false;
  Person watcher;
  watcher.Then("done", [&] { return held = done(); }, [&] { modal.End(0); });
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, [&] { modal.End(0); });
  deadline.start(60000);
  modal.Run();
  return held;
}

// The client's tray icon on X11: the icon goes back into a tray host that
// starts again (its MANAGER announcement is the shell's "TaskbarCreated") and
// after a change of the work area; an icon the area never took stays away.
// The tray rectangle is the host's window, and a window minimised to the
// tray is drawn moving there and hidden without a taskbar entry.
TEST_F(Xvfb, TrayIconReturnsToARestartedTrayHost) {
  palvex::testing::MessageSink target;
  palvex::testing::RecordingFrame frame(target.Window());
  palvex::testing::RecordingDialogs dialogs;
  palvex::ClientRequestState state;
  palvex::testing::TempFolder dir;
  palvex::CIniFile ini((dir / "client.ini").string());
  palvex::ReplyChannel replies(ini);
  palvex::ServerLink link(ini, replies, state.messagesOff, palvex::testing::ShortWaits());
  palvex::ControlDispatcher dispatcher({state, ini, replies, link, dialogs, nullptr, nullptr});
  dispatcher.SetFrame(&frame);
  auto makeTray = [&] { return std::make_unique<palvex::CSystemTray>(dispatcher); };

  // Before any tray host: the area does not take the icon.
  auto early = makeTray();
  TrayIconView earlyView(*early);
  EXPECT_FALSE(early->Create(palvex::WM_FRAME_REQUEST, "Quenda BioMetrics Plugin", 900, false));
  EXPECT_TRUE(early->Hidden());

  FakeTrayHost host;
  host.Start({880, 736, 120, 28});
  ASSERT_TRUE(RunUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
  auto shown = makeTray(), held = makeTray();
  TrayIconView shownView(*shown), heldView(*held);
  ASSERT_TRUE(shown->Create(palvex::WM_FRAME_REQUEST, "Quenda BioMetrics Plugin", 900, false));
  ASSERT_TRUE(held->Create(palvex::WM_FRAME_REQUEST, "Quenda BioMetrics Plugin", 900, true));
  EXPECT_TRUE(shownView.Icon().isVisible());
  EXPECT_FALSE(heldView.Icon().isVisible()) << "in the area's hidden state";
  EXPECT_EQ(GetTrayWndRect(), QRect(880, 736, 120, 28)) << "the host's window";

  // The host starts again: both icons go back, the shown one is docked anew.
  EXPECT_TRUE(RunUntil([&] { return host.DockRequests() > 0; })) << "the shown icon docks in the host";
  host.Start({840, 740, 160, 24});
  EXPECT_TRUE(RunUntil([&] { return shownView.Adds() == 2 && heldView.Adds() == 2 && host.DockRequests() > 0; }))
      << shownView.Adds() << " " << heldView.Adds() << " " << host.DockRequests();
  EXPECT_EQ(earlyView.Adds(), 0) << "an icon the area never took stays away";
  EXPECT_TRUE(shownView.Icon().isVisible());
  EXPECT_FALSE(heldView.Icon().isVisible());
  EXPECT_FALSE(shown->ShowPending());
  EXPECT_EQ(GetTrayWndRect(), QRect(840, 740, 160, 24));

  // The work area changes: the icons are added again.
  host.SetWorkArea({0, 0, 1024, 740});
  EXPECT_TRUE(RunUntil([&] { return shownView.Adds() == 3 && heldView.Adds() == 3; }))
      << shownView.Adds() << " " << heldView.Adds();

  // A window minimised to the tray.
  QWidget window;
  window.setGeometry(100, 100, 300, 200);
  window.show();
  ASSERT_TRUE(RunUntil([&] { return window.isVisible() && window.winId() != 0; }));
  MinimiseToTray(&window, true);
  EXPECT_FALSE(window.isVisible());
  QWidget* owner = window.parentWidget();
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->objectName(), "taskbar-owner");
  EXPECT_FALSE(owner->isVisible());
  QWidget* outline = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "minimise-animation") outline = w;
  ASSERT_NE(outline, nullptr) << "the outline moving to the tray";
  auto* move = outline->findChild<QPropertyAnimation*>();
  ASSERT_NE(move, nullptr);
  EXPECT_EQ(move->endValue().toRect(), QRect(840, 740, 160, 24));
  window.show();
  ASSERT_TRUE(RunUntil([&] { return window.isVisible(); }));
  EXPECT_EQ(host.TransientFor(static_cast<xcb_window_t>(window.winId())), static_cast<xcb_window_t>(owner->winId()))
      << "owned by the hidden window: no taskbar entry";
}

}  // namespace
}  // namespace desktop
