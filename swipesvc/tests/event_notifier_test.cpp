#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "event_notifier.h"
#include "notifications.h"
#include "plat/atoms.h"
#include "plat/window.h"
#include "service_state.h"
#include "test_support.h"

namespace zynsvc {
namespace {

using plat::Hwnd;

// Records every event it hears as "<name>:<event>[:unit]"; answers `goOn`.
class RecordingListener : public vutil::EventListener {
 public:
  RecordingListener(std::string name, std::vector<std::string>& log, bool goOn = true)
      : EventListener(this), name_(std::move(name)), log_(log), goOn_(goOn) {}
  bool suspendEvent() override { return note("suspend"); }
  bool resumedEvent() override { return note("resumed"); }
  bool removedEvent(int32_t unit) override { return note("removed:" + std::to_string(unit)); }
  bool insertedEvent(int32_t unit) override { return note("inserted:" + std::to_string(unit)); }
  std::function<void()> onEvent;

 private:
  bool note(const std::string& what) {
    log_.push_back(name_ + ":" + what);
    if (onEvent) onEvent();
    return goOn_;
  }
  std::string name_;
  std::vector<std::string>& log_;
  bool goOn_;
};

// An outside party finds the window by its class and title and registers the
// message by its name, as the notifier's peers do.
plat::LResult Notify(uint32_t wParam, int32_t unit) {
  Hwnd hwnd = plat::FindWindow(std::string_view(kEventNotifierClass), std::string_view(kEventNotifierTitle));
  EXPECT_NE(hwnd, 0u);
  uint32_t message = plat::RegisterWindowMessage(kEventNotifierMessageName);
  EXPECT_EQ(message, EventNotifier::message());
  return plat::SendMessage(hwnd, message, wParam, static_cast<plat::LParam>(static_cast<uint32_t>(unit)));
}

struct NotifierTest : ::testing::Test {
  NotificationTable table;
  EventNotifier notifier{&table};
  std::vector<std::string> log;
  void SetUp() override { ASSERT_NE(notifier.waitForWindow(30000), 0u); }
};

TEST_F(NotifierTest, ListenersHearEachEventInPriorityOrder) {
  RecordingListener late("late", log), first("first", log), second("second", log);
  notifier.addListener(&late, 5);
  notifier.addListener(&second, 0);
  notifier.addListener(&first, 0);  // added last among equals: heard first
  notifier.addListener(nullptr, 0);

  struct Case { uint32_t wParam; int32_t unit; const char* event; };
  const Case cases[] = {
      {WPARAM_EventNotifier_DEVICEREMOVED, 3, "removed:3"},
      {WPARAM_EventNotifier_DEVICEINSERTED, 7, "inserted:7"},
      {WPARAM_EventNotifier_SUSPENDED, 7, "suspend"},
      {WPARAM_EventNotifier_RESUMED, 0, "resumed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    log.clear();
    EXPECT_EQ(Notify(c.wParam, c.unit), 1);
    EXPECT_EQ(log, (std::vector<std::string>{std::string("first:") + c.event, std::string("second:") + c.event,
                                             std::string("late:") + c.event}));
  }

  struct Refused { uint32_t wParam; int32_t unit; const char* why; };
  const Refused refused[] = {
      {33776, 1, "an unknown event"},
      {WPARAM_EventNotifier_DEVICEREMOVED, 8, "a unit the service cannot have"},
      {WPARAM_EventNotifier_DEVICEINSERTED, -1, "a negative unit"},
  };
  for (const Refused& r : refused) {
    log.clear();
    EXPECT_EQ(Notify(r.wParam, r.unit), 0) << r.why;
    EXPECT_TRUE(log.empty()) << r.why;
  }

  notifier.removeListener(&second);
  notifier.removeListener(nullptr);
  EXPECT_EQ(Notify(WPARAM_EventNotifier_RESUMED, 0), 1);
  EXPECT_EQ(log, (std::vector<std::string>{"first:resumed", "late:resumed"}));
}

TEST_F(NotifierTest, AListenerAnsweringFalseEndsTheNotification) {
  RecordingListener stopper("stopper", log, false), after("after", log);
  notifier.addListener(&after, 1);
  notifier.addListener(&stopper, 0);
  EXPECT_EQ(Notify(WPARAM_EventNotifier_DEVICEREMOVED, 2), 1);
  EXPECT_EQ(log, std::vector<std::string>{"stopper:removed:2"});
}

TEST_F(NotifierTest, EndOfSessionSuspendsEveryListenerUnlessTheUserLogsOff) {
  RecordingListener a("a", log), b("b", log);
  notifier.addListener(&a, 0);
  notifier.addListener(&b, 1);
  Hwnd hwnd = notifier.waitForWindow(0);
  struct Case { plat::WParam wParam; plat::LParam lParam; std::vector<std::string> heard; };
  const Case cases[] = {
      {1, static_cast<plat::LParam>(ENDSESSION_LOGOFF), {}},
      {0, 0, {}},
      {1, 0, {"a:suspend", "b:suspend"}},
  };
  for (const Case& c : cases) {
    log.clear();
    EXPECT_EQ(plat::SendMessage(hwnd, WM_ENDSESSION, c.wParam, c.lParam), 0);
    EXPECT_EQ(log, c.heard) << c.wParam << "/" << c.lParam;
  }
}

TEST_F(NotifierTest, AListenerMayRemoveListenersDuringTheWalk) {
  RecordingListener a("a", log), b("b", log), c("c", log);
  notifier.addListener(&a, 0);
  notifier.addListener(&b, 1);
  notifier.addListener(&c, 2);
  a.onEvent = [&] {
    notifier.removeListener(&a);
    notifier.removeListener(&b);
  };
  EXPECT_EQ(Notify(WPARAM_EventNotifier_DEVICEINSERTED, 4), 1);
  EXPECT_EQ(log, (std::vector<std::string>{"a:inserted:4", "c:inserted:4"}));
}

// A listener added during the walk behind the one that adds it hears the
// event too; one added before it does not.
TEST_F(NotifierTest, AListenerAddedDuringTheWalkBehindTheCallerHearsTheEvent) {
  RecordingListener a("a", log), b("b", log), c("c", log), behind("behind", log), before("before", log);
  notifier.addListener(&a, 1);
  notifier.addListener(&b, 2);
  notifier.addListener(&c, 3);
  bool added = false;
  a.onEvent = [&] {
    if (std::exchange(added, true)) return;
    notifier.addListener(&behind, 5);
    notifier.addListener(&before, 0);
  };
  EXPECT_EQ(Notify(WPARAM_EventNotifier_DEVICEREMOVED, 2), 1);
  EXPECT_EQ(log, (std::vector<std::string>{"a:removed:2", "b:removed:2", "c:removed:2", "behind:removed:2"}));
  notifier.removeListener(&behind);
  notifier.removeListener(&before);
}

// A listener that hands its place to another during the walk (removes
// itself, then adds its successor, whose node may take the memory of its
// own): the walk goes on at the first listener that has not heard the event.
TEST_F(NotifierTest, AListenerThatHandsItsPlaceOnLeavesNoListenerUnheard) {
  RecordingListener a("a", log), b("b", log), c("c", log), successor("successor", log);
  notifier.addListener(&a, 1);
  notifier.addListener(&b, 2);
  notifier.addListener(&c, 3);
  a.onEvent = [&] {
    notifier.removeListener(&a);
    notifier.addListener(&successor, 5);
  };
  EXPECT_EQ(Notify(WPARAM_EventNotifier_DEVICEREMOVED, 2), 1);
  EXPECT_EQ(log, (std::vector<std::string>{"a:removed:2", "b:removed:2", "c:removed:2", "successor:removed:2"}));
  notifier.removeListener(&successor);
}

TEST(EventNotifier, HoldsANotificationSlotWhileItsWindowLives) {
  NotificationTable table;
  EXPECT_EQ(table.highWater(), -1) << "not used yet";
  {
    EventNotifier notifier(&table);
    ASSERT_NE(notifier.waitForWindow(30000), 0u);
    EXPECT_EQ(table.used(), 1);
    EXPECT_EQ(notifier.slotEventName(), "Global\\zynsvc_NotificationEvent_0");
    EXPECT_TRUE(table.notifyAll(kDeviceRemoved, 0)) << "the notifier's event is set like a client's";
  }
  EXPECT_EQ(table.used(), 0) << "the slot is given back";
  EXPECT_EQ(table.highWater(), 1) << "the high-water mark stays";
  EXPECT_EQ(plat::FindWindow(std::string_view(kEventNotifierClass), std::string_view(kEventNotifierTitle)), 0u)
      << "the window is gone";
}

// A notifier stopped before its thread has made the window ends: the window
// thread makes no window once the stop has begun, so the stop never waits on a
// thread that nothing will close. Each one here is stopped at once.
using EventNotifierLife = vutil::testing::PrivateRoot;
TEST_F(EventNotifierLife, AStopBeforeTheWindowStandsEndsTheThread) {
  for (int i = 0; i < 200; ++i) {
    EventNotifier notifier;
  }
  EXPECT_EQ(plat::FindWindow(std::string_view(kEventNotifierClass), std::string_view(kEventNotifierTitle)), 0u)
      << "no window is left behind";
}

// The trace lines of a notifier's life, from start to stop, that begin with `prefix`.
struct NotifierTrace : vutil::testing::PrivateRoot {
  std::vector<std::string> linesOfALife(const std::string& prefix) {
    const std::filesystem::path file = root_ / "trace.out";
    vutil::testing::traceToFile(file, vutil::kChNotify);
    {
      EventNotifier notifier;
      EXPECT_NE(notifier.waitForWindow(30000), 0u);
    }
    vutil::deleteGlobal();
    std::ifstream in(file);
    std::vector<std::string> found;
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
  }
};

// Stopping the notifier waits for its thread's event, then for the thread
// itself, and closes both, each step traced.
TEST_F(NotifierTrace, StoppingWaitsForTheThreadAndClosesItsHandles) {
  const std::vector<std::string> expected = {
      "EventNotifier::destroyNotificationWindow() - dwWaitThread=0 from waiting for termination event signaled by the thread, err=0",
      "EventNotifier::destroyNotificationWindow() - dwWaitThread=0 from waiting for thread to finish, err=0",
      "EventNotifier::destroyNotificationWindow() - handleClosed=1 on m_creationThreadHandle, err=0",
      "EventNotifier::destroyNotificationWindow() - handleClosed=1 on m_terminatedEvent, err=0"};
  EXPECT_EQ(linesOfALife("EventNotifier::destroyNotificationWindow()"), expected);
}

// The window's creation message arrives before the window knows its
// notifier: any message that finds none is traced, not only the notifier's own.
TEST_F(NotifierTrace, AMessageBeforeTheWindowKnowsItsNotifierIsTraced) {
  const std::vector<std::string> found = linesOfALife("EventNotifier::NotificationWndProc - message ");
  const std::string created = "EventNotifier::NotificationWndProc - message " + std::to_string(plat::WM_CREATE) +
                              " arrived with NULL pEventNotifier";
  EXPECT_NE(std::find(found.begin(), found.end(), created), found.end()) << ::testing::PrintToString(found);
}

// The service makes its objects in its start-up order: the suspend-resume
// lock with the objects shared with the transport first, then the notifier
// (whose window thread starts), then the named locks of the service core.
using StartUpTrace = vutil::testing::PrivateRoot;
TEST_F(StartUpTrace, TheServiceMakesItsObjectsInTheirStartUpOrder) {
  const std::filesystem::path file = root_ / "trace.out";
  vutil::testing::traceToFile(file, vutil::kChSync | vutil::kChNotify);
  { ServiceState state; }
  vutil::deleteGlobal();
  const std::vector<std::string> expected = {
      "Global\\Ostrel_init_segSuspendResumeMutex", "notifier", "Global\\zynServicegSensorMapHandler",
      "Global\\zynServicegServiceSensorHandlerMutex", "Global\\zynsvcCommandTransactionLock",
      "Global\\zynsvcBulkTransactionLock", "Global\\zynServicegInsertDeleteMutex"};
  std::ifstream in(file);
  std::vector<std::string> made;
  for (std::string line; std::getline(in, line);) {
    std::string what;
    if (line.rfind("VMutex(", 0) == 0 && line.find(")::VMutex - ") != std::string::npos)
      what = line.substr(7, line.find(")::VMutex - ") - 7);
    else if (line.find("::createNotificationWindow - start") != std::string::npos)
      what = "notifier";
    if (std::find(expected.begin(), expected.end(), what) != expected.end() &&
        std::find(made.begin(), made.end(), what) == made.end())
      made.push_back(what);
  }
  EXPECT_EQ(made, expected);
}

// The service goes on only once its notifier's window stands: a stop that
// came before the window would post its close to no window and then wait for
// the window thread for good. Each start here is stopped at once.
using ServiceStart = vutil::testing::PrivateRoot;
TEST_F(ServiceStart, TheNotifierHoldsItsWindowAndSlotBeforeTheServiceGoesOn) {
  for (int run = 0; run < 20; ++run) {
    ServiceState state;
    ASSERT_NE(state.eventNotifier->waitForWindow(0), 0u) << "run " << run;
    EXPECT_EQ(state.eventNotifier->slotEventName(), "Global\\zynsvc_NotificationEvent_0") << "run " << run;
  }
}

TEST(EventNotifier, TheHandlerCellTakesTheEventAtTheEndOfTheScope) {
  struct Handler : vutil::EventHandler {};
  struct Event : vutil::GenericEvent {
    Event(int& handled, int& destroyed) : handled_(handled), destroyed_(destroyed) {}
    ~Event() override { ++destroyed_; }
    void handle(vutil::EventHandler*) override { ++handled_; }
    int& handled_;
    int& destroyed_;
  };
  int handled = 0, destroyed = 0;
  vutil::EventHandlerCell cell;
  { vutil::AutoSignaler signaler(std::make_unique<Event>(handled, destroyed), cell); }
  EXPECT_EQ(handled, 0) << "an empty cell handles nothing";
  EXPECT_EQ(destroyed, 1);
  Handler handler;
  cell.set(&handler);
  { vutil::AutoSignaler signaler(std::make_unique<Event>(handled, destroyed), cell); }
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(destroyed, 2);
}

}  // namespace
}  // namespace zynsvc
