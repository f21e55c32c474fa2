/*
 * Runs a hidden window on a pthread of its own that takes the process-wide registered message and
 * WM_ENDSESSION, and passes each event to fire, which walks the listener list in priority order.
 * The constructor starts the thread, and the thread creates the window, pumps messages until
 * WM_CLOSE and then destroys the window. The destructor posts that close, waits for
 * terminatedEvent_ and joins the thread. Creation and destruction take a mutex shared across
 * processes, with stopping_ covering the case where that lock could not be taken. While the window
 * lives, the notifier also holds a slot in the client notification table.
 */
#include "event_notifier.h"

#include <algorithm>
#include <vector>

#include "notifications.h"
#include "plat/atoms.h"
#include "plat/process.h"
#include "protocol.h"
#include "service_state.h"
#include "vutil/vthreads.h"
#include "vutil/vtrace.h"

namespace zynsvc {

using vutil::EventListener;
using vutil::kChNotify;
using vutil::kChPower;
using vutil::kError;
using vutil::tracef;
using vutil::VLocker;

namespace {

// The registered message number for every notifier in the process; 0 means it is not registered
// yet, and the window procedure then matches no message against it.
std::atomic<uint32_t> gNotifierMessage{0};

// Any user of the group may hold the lock: the notifier waits for it no
// longer than for a lock a client holds, and then goes on without it.
void lockNotifier(VLocker& lock) {
  // On timeout the VLocker stays unlocked, so the caller's checks run without the cross-process
  // serialisation.
  if (!lock.lock(clientLockWaitMs()))
    tracef(kChNotify | kError, false, "EventNotifier - the lock stays taken by another process; going on without it");
}

// The trace texts of one kind of event walk.
struct WalkTexts {
  uint32_t channel;
  // The texts are traced at different points of a walk: firing before each call, done after a
  // listener lets the walk go on, stopped when one ends it, nullEntry when an empty entry ends it,
  // finished after the last listener.
  const char* firing;
  const char* done;
  const char* stopped;
  const char* nullEntry;
  const char* finished;
};

// Indexed by Walk's numeric value, so the rows must keep the enum's order (Removed, Inserted,
// Suspended, Resumed, EndSession); there is no bounds check, so walk must be 0 to 4.
const WalkTexts& textsOf(int walk) {
  static const WalkTexts texts[] = {
      {kChNotify, "WPARAM_EventNotifier_DEVICEREMOVED - firing removed event",
       "WPARAM_EventNotifier_DEVICEREMOVED - done firing removed event",
       "WPARAM_EventNotifier_DEVICEREMOVED - stop notifications after firing removed event",
       "WPARAM_EventNotifier_DEVICEREMOVED - NULL sensor in list 1",
       "WPARAM_EventNotifier_DEVICEREMOVED - done firing all removed events"},
      {kChNotify, "WPARAM_EventNotifier_DEVICEINSERTED - firing inserted event",
       "WPARAM_EventNotifier_DEVICEINSERTED - done firing inserted event",
       "WPARAM_EventNotifier_DEVICEINSERTED - stop notification after firing inserted event",
       "WPARAM_EventNotifier_DEVICEINSERTED - NULL sensor in list 1",
       "WPARAM_EventNotifier_DEVICEINSERTED - done firing all inserted events"},
      {kChNotify | kChPower, "EventNotifier - WPARAM_EventNotifier_SUSPENDED- firing suspend event",
       "EventNotifier - WPARAM_EventNotifier_SUSPENDED - done firing suspend event",
       "EventNotifier - WPARAM_EventNotifier_SUSPENDED - stop notification events after firing suspend event",
       "EventNotifier - WPARAM_EventNotifier_SUSPENDED - NULL sensor in list",
       "EventNotifier - WPARAM_EventNotifier_SUSPENDED - done firing all suspend events"},
      {kChNotify | kChPower, "EventNotifier - WPARAM_EventNotifier_RESUMED - fire resumed event",
       "EventNotifier - WPARAM_EventNotifier_RESUMED - done firing resumed event",
       "EventNotifier - WPARAM_EventNotifier_RESUMED - stop notification events after firing resumed event",
       "EventNotifier - WPARAM_EventNotifier_RESUMED - NULL sensor in list",
       "EventNotifier - WPARAM_EventNotifier_RESUMED - fired all resumed events"},
      {kChNotify | kChPower, "EventNotifier - WM_ENDSESSION - firing suspend event",
       "EventNotifier - WM_ENDSESSION - done firing suspend event",
       "EventNotifier - WM_ENDSESSION - stop notification events after firing suspend event",
       "EventNotifier - WM_ENDSESSION - NULL sensor in list",
       "EventNotifier - WM_ENDSESSION - done firing all suspend events"},
  };
  return texts[walk];
}

}  // namespace

vutil::VMutex& eventNotifierLock() {
  // Made once and never deleted, so it outlives static destructors and stays usable by a notifier
  // destroyed late.
  static auto* lock = new vutil::VMutex("Ostrel_init_seg", "EventNotifierLock", true);
  return *lock;
}

// The window comes later, on the thread; waitForWindow tells a caller when it exists or never
// will.
EventNotifier::EventNotifier(NotificationTable* notifications) : notifications_(notifications) {
  createNotificationWindow();
}

// The window thread is stopped first, so no event walk is running while the list is emptied.
EventNotifier::~EventNotifier() {
  destroyNotificationWindow();
  listeners_.removeAll(false);
}

uint32_t EventNotifier::message() { return gNotifierMessage.load(); }

void EventNotifier::addListener(EventListener* listener, uint32_t priority) {
  tracef(kChNotify, true, "EventNotifier(%p)::addListener( %p, %lu )", static_cast<void*>(this),
         static_cast<void*>(listener), static_cast<unsigned long>(priority));
  // Order among listeners is kept by the list itself.
  if (listener) listeners_.Add(listener, priority);
}

void EventNotifier::removeListener(EventListener* listener) {
  tracef(kChNotify, true, "EventNotifier(%p)::removeListener( %p )", static_cast<void*>(this),
         static_cast<void*>(listener));
  if (listener) listeners_.remove(listener, false);
}

plat::Hwnd EventNotifier::waitForWindow(uint32_t timeoutMs) {
  // The wait's result is ignored: after a timeout the current window_ is returned, which may still
  // be 0.
  if (readyEvent_.Valid()) plat::Wait(readyEvent_, timeoutMs);
  return window_.load();
}

std::string EventNotifier::slotEventName() const { return slotEventName_; }

void EventNotifier::createNotificationWindow() {
  tracef(kChNotify, true, "EventNotifier(%p)::createNotificationWindow - start", static_cast<void*>(this));
  // A cheap check without the lock; it is repeated under the lock because another thread may have
  // started the window meanwhile.
  if (window_.load() || threadStarted_) return;
  VLocker lock(&eventNotifierLock());
  lockNotifier(lock);
  if (window_.load() || threadStarted_) return;
  // Cleared before the thread starts, so doCreateWindow does not refuse to make a window.
  stopping_ = false;
  terminatedEvent_ = plat::Event::Create("", false, false);
  readyEvent_ = plat::Event::Create("", true, false);
  // The capture-less lambda converts to the function pointer pthread_create needs; threadStarted_
  // is true only when pthread_create returned 0.
  threadStarted_ = pthread_create(&creationThread_, nullptr, [](void* self) -> void* {
    static_cast<EventNotifier*>(self)->windowThread();
    return nullptr;
  }, this) == 0;
  if (!threadStarted_) {
    // No window comes: nobody waits for one.
    tracef(kChNotify | kError, false, "EventNotifier(%p)::createNotificationWindow - no thread for the window",
           static_cast<void*>(this));
    // Lets waitForWindow return 0 at once instead of waiting for its timeout.
    readyEvent_.Set();
  }
}

void EventNotifier::windowThread() {
  tracef(kChNotify, true, "EventNotifier::_createAndDestroyWindowThreadProc starting");
  try {
    doCreateWindow();
    // Set after every creation attempt, with or without a window.
    readyEvent_.Set();
    // Without a window nothing could ever end the loop: the thread ends at once.
    if (window_.load()) {
      bool closing = false;
      plat::Message msg;
      // The loop ends after WM_CLOSE is dispatched, or when GetMessage returns false.
      while (!closing && plat::GetMessage(&msg)) {
        plat::DispatchMessage(msg);
        if (msg.message == plat::WM_CLOSE) {
          tracef(kChNotify, true, "EventNotifier::_createAndDestroyWindowThreadProc - WM_CLOSE, exit loop");
          closing = true;
        }
      }
      while (plat::PeekMessage(&msg, true)) plat::DispatchMessage(msg);
    }
    // Called whether or not a window was made; it returns at once when window_ is 0.
    doDestroyWindow();
  } catch (...) {
    tracef(kChNotify | kError, false, "EventNotifier::_createAndDestroyWindowThreadProc caught an exception");
  }
  // Set again in case an exception skipped the set after doCreateWindow, so no waiter is left
  // blocked.
  readyEvent_.Set();
  tracef(kChNotify, true, "EventNotifier::_createAndDestroyWindowThreadProc ending");
  // The notifier may be gone once the event is set: the thread sets its own handle.
  const plat::Event terminated = terminatedEvent_.Duplicate();
  terminated.Set();
}

void EventNotifier::doCreateWindow() {
  VLocker lock(&eventNotifierLock());
  lockNotifier(lock);
  // window_ is checked again so that a second window is never made.
  if (window_.load() || stopping_) return;
  // A failed registration stores 0 and is tried again on the next creation.
  if (gNotifierMessage.load() == 0) {
    uint32_t id = plat::RegisterWindowMessage(kEventNotifierMessageName);
    if (id == 0)
      tracef(kChNotify | kError, false, "EventNotifier::EventNotifier - failed to register %s as a message, error %ld",
             kEventNotifierMessageName, 0L);
    gNotifierMessage = id;
  }
  plat::WindowOptions options;
  options.className = kEventNotifierClass;
  options.title = kEventNotifierTitle;
  // The procedure captures this, but it reaches the notifier only while attached_ is set.
  plat::Hwnd hwnd = plat::CreateWindow(options, [this](plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) {
    return notificationWndProc(h, m, w, l);
  });
  if (!hwnd) {
    tracef(kChNotify | kError, false, "EventNotifier::doCreateWindow - CreateWindow failed, error %08lx", 0UL);
    return;
  }
  tracef(kChNotify, true, "EventNotifier::doCreateWindow - CreateWindow OK, hwnd %p",
         reinterpret_cast<void*>(static_cast<uintptr_t>(hwnd)));
  // attached_ is set before window_ is published, so a message can reach the notifier as soon as
  // the window is visible to others.
  attached_ = true;
  window_ = hwnd;
  // Covers a stop that began after the check above: destroyNotificationWindow, perhaps without the
  // lock, saw window_ still 0 and posted no close.
  if (stopping_.load()) plat::PostMessage(hwnd, plat::WM_CLOSE, 0, 0);

  if (notifications_) {
    NotificationTable::Added added;
    // The slot is registered under this process's id, and the token is kept so doDestroyWindow can
    // remove it. The event name is stored even if opening the event fails.
    if (notifications_->add(plat::Process::CurrentId(), added)) {
      slotToken_ = added.token;
      haveSlot_ = true;
      slotEventName_ = added.eventName;
      plat::ObjectError error = plat::ObjectError::None;
      // A failure to open is only traced; the slot stays taken.
      slotEvent_ = plat::Event::Open(added.eventName, &error);
      if (slotEvent_.Valid())
        tracef(kChNotify, true, "EventNotifier::doCreateWindow - CreateEvent OK on %s, %p", added.eventName.c_str(),
               static_cast<void*>(slotEvent_.object()));
      else
        tracef(kChNotify | kError, false, "EventNotifier::doCreateWindow - failed to CreateEvent %s GetLastError=0x%08lx",
               added.eventName.c_str(), static_cast<unsigned long>(error));
    }
  }
}

void EventNotifier::doDestroyWindow() {
  VLocker lock(&eventNotifierLock());
  lockNotifier(lock);
  // The slot is taken only after a window exists, so with no window there is nothing to release.
  plat::Hwnd hwnd = window_.load();
  if (!hwnd) return;
  if (haveSlot_ && notifications_) notifications_->remove(slotToken_);
  haveSlot_ = false;
  slotEvent_.Close();
  // Cleared before DestroyWindow, so any message dispatched while the window is destroyed no
  // longer fires listeners.
  attached_ = false;
  // The WM_CLOSE that ended the loop usually destroyed the window already.
  if (plat::DestroyWindow(hwnd))
    tracef(kChNotify, true, "EventNotifier::doDestroyWindow, DestroyWindow( %p ) returned %d",
           reinterpret_cast<void*>(static_cast<uintptr_t>(hwnd)), 1);
  else
    tracef(kChNotify, true, "EventNotifier::doDestroyWindow, window with handle %p found dead, so it's OK DestroyWindow returned %d",
           reinterpret_cast<void*>(static_cast<uintptr_t>(hwnd)), 0);
  // Cleared last, so waitForWindow returns 0 from here on.
  window_ = 0;
}

namespace {
// A wait's result as the Windows wait functions number it.
long waitResult(plat::WaitStatus status) {
  // Used only to give the trace the familiar numbers.
  switch (status) {
    case plat::WaitStatus::Signaled: return 0;           // WAIT_OBJECT_0
    case plat::WaitStatus::Abandoned: return 0x80;       // WAIT_ABANDONED
    case plat::WaitStatus::TimedOut: return 0x102;       // WAIT_TIMEOUT
    case plat::WaitStatus::Failed: break;
  }
  return -1;                                             // WAIT_FAILED
}
}  // namespace

void EventNotifier::destroyNotificationWindow() {
  // Also makes a second call do nothing, since threadStarted_ is cleared below.
  if (!threadStarted_) return;
  {
    VLocker lock(&eventNotifierLock());
    lockNotifier(lock);
    // A window made before this point gets the close; none is made after it.
    stopping_ = true;
    // If window_ is still 0 here, stopping_ makes the thread either skip the window or close it
    // itself.
    if (plat::Hwnd hwnd = window_.load()) plat::PostMessage(hwnd, plat::WM_CLOSE, 0, 0);
  }
  // An infinite wait is acceptable because the thread sets this event on every path, including
  // after a caught exception.
  const plat::WaitStatus waited = plat::Wait(terminatedEvent_, plat::kInfinite);
  tracef(kChNotify, true,
         "EventNotifier::destroyNotificationWindow() - dwWaitThread=%ld from waiting for termination event signaled by the thread, err=%lu",
         waitResult(waited), 0UL);
  // The thread ends right after setting the event; it is waited for at most a second.
  timespec until{};
  // pthread_timedjoin_np takes an absolute CLOCK_REALTIME deadline; this one is one second from
  // now.
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 1;
  const int joined = pthread_timedjoin_np(creationThread_, nullptr, &until);
  tracef(kChNotify, true,
         "EventNotifier::destroyNotificationWindow() - dwWaitThread=%ld from waiting for thread to finish, err=%lu",
         joined == 0 ? 0L : 0x102L, static_cast<unsigned long>(joined));
  // After a timed-out join the thread is detached so its resources are freed when it ends; a
  // result of 0 is traced as handleClosed=1.
  const int closed = joined == 0 ? 0 : pthread_detach(creationThread_);
  threadStarted_ = false;
  tracef(kChNotify, true, "EventNotifier::destroyNotificationWindow() - handleClosed=%d on m_creationThreadHandle, err=%lu",
         closed == 0 ? 1 : 0, static_cast<unsigned long>(closed));
  // The thread set its own duplicate, so closing the member here does not take the event from
  // under it.
  terminatedEvent_.Close();
  tracef(kChNotify, true, "EventNotifier::destroyNotificationWindow() - handleClosed=%d on m_terminatedEvent, err=%lu", 1, 0UL);
}

plat::LResult EventNotifier::notificationWndProc(plat::Hwnd hwnd, uint32_t message, plat::WParam wParam,
                                                 plat::LParam lParam) {
  // self is null once doDestroyWindow cleared attached_; such messages are still traced and
  // answered, but no listener is called.
  EventNotifier* self = attached_.load() ? this : nullptr;
  if (!self)
    tracef(kChNotify, true, "EventNotifier::NotificationWndProc - message %u arrived with NULL pEventNotifier", message);
  const uint32_t registered = gNotifierMessage.load();
  // The nonzero check keeps an unregistered number from matching message 0.
  if (registered != 0 && message == registered) {
    tracef(kChNotify, true, "EventNotifier::NotificationWndProc - event notification message %u arrived, pEventNotifier=%p",
           message, static_cast<void*>(self));
    // The unit is the low 32 bits of lParam read as signed. For example, 0xFFFFFFFF becomes -1 and
    // fails the range check below.
    const auto unit = static_cast<int32_t>(static_cast<uint32_t>(lParam));
    Walk walk;
    switch (static_cast<uint32_t>(wParam)) {
      case WPARAM_EventNotifier_DEVICEREMOVED:
        tracef(kChNotify, true, "WPARAM_EventNotifier_DEVICEREMOVED, pEventNotifier=%p, unitNumber=%ld",
               static_cast<void*>(self), static_cast<long>(unit));
        walk = Walk::Removed;
        break;
      case WPARAM_EventNotifier_DEVICEINSERTED:
        tracef(kChNotify, true, "WPARAM_EventNotifier_DEVICEINSERTED - pEventNotifier=%p, unitNumber=%ld",
               static_cast<void*>(self), static_cast<long>(unit));
        walk = Walk::Inserted;
        break;
      case WPARAM_EventNotifier_SUSPENDED:
        tracef(kChNotify | kChPower, true, "EventNotifier - WPARAM_EventNotifier_SUSPENDED, pEventNotifier=%p",
               static_cast<void*>(self));
        tracef(kChNotify | kChPower, true,
               "EventNotifier - WPARAM_EventNotifier_SUSPENDED - suspend, closing all sensors, pEventNotifier=%p",
               static_cast<void*>(self));
        walk = Walk::Suspended;
        break;
      case WPARAM_EventNotifier_RESUMED:
        tracef(kChNotify | kChPower, true, "EventNotifier - WM_EventNotifier_RESUMED - resume from suspend, pEventNotifier=%p",
               static_cast<void*>(self));
        walk = Walk::Resumed;
        break;
      default:
        // Unknown codes are answered 0 and fire nothing.
        return 0;
    }
    // A unit number comes from outside the service: only the units a service
    // can have are passed on to the drivers.
    if ((walk == Walk::Removed || walk == Walk::Inserted) && (unit < 0 || unit >= kMaxUnits)) {
      tracef(kChNotify | kError, false, "EventNotifier::NotificationWndProc - unit %ld out of range, ignored",
             static_cast<long>(unit));
      return 0;
    }
    if (self) fire(walk, unit);
    // Known codes are answered 1 even when no notifier is attached.
    return 1;
  }
  if (message == WM_ENDSESSION) {
    tracef(kChNotify | kChPower, true, "EventNotifier - WM_ENDSESSION, wParam=%d, lParam=0x%08lx, pEventNotifier=%p",
           static_cast<int>(wParam), static_cast<unsigned long>(static_cast<uint32_t>(lParam)),
           static_cast<void*>(self));
    // A nonzero wParam means the session really ends. A logoff leaves the sensors alone; any other
    // ending suspends every listener through the EndSession walk. The message is answered 0 in
    // every case.
    if (wParam && (static_cast<uint32_t>(lParam) & ENDSESSION_LOGOFF)) {
      tracef(kChNotify | kChPower, true, "EventNotifier - WM_ENDSESSION - logging off - leave everything alone");
    } else if (wParam) {
      tracef(kChNotify | kChPower, true, "EventNotifier - WM_ENDSESSION - ending windows sesssion, kill all sensors");
      if (self) fire(Walk::EndSession, 0);
      tracef(kChNotify | kChPower, true, "EventNotifier WM_ENDSESSION ending windows sesssion, done suspending");
    } else {
      tracef(kChNotify | kChPower | kError, false, "EventNotifier - WM_ENDSESSION, wParam is FALSE ???");
    }
    return 0;
  }
  // Every other message gets the default handling.
  return plat::DefWindowProc(hwnd, message, wParam, lParam);
}

// Walks the listeners in priority order while holding the list's outer lock,
// so other threads cannot change the list meanwhile. A listener may add or
// remove listeners itself: the walk goes on after the node of the listener it
// just called, or, when that node has left the list, at the first listener
// that has not heard the event yet.
void EventNotifier::fire(Walk walk, int32_t unitNumber) {
  const WalkTexts& texts = textsOf(static_cast<int>(walk));
  vutil::VList<EventListener>::Iterator it(listeners_);
  // Every listener called so far, used to find the place again after the list changed.
  std::vector<EventListener*> heard;
  for (it.begin(); !it.atEnd();) {
    EventListener* listener = it.item();
    // A null entry ends the whole walk rather than being skipped.
    if (!listener) {
      tracef(texts.channel | kError, false, "%s", texts.nullEntry);
      return;
    }
    // Taken before the call, because the listener may change the list during it.
    const auto at = it.position();
    tracef(texts.channel, true, "%s", texts.firing);
    bool goOn = true;
    switch (walk) {
      case Walk::Removed: goOn = listener->removedEvent(unitNumber); break;
      case Walk::Inserted: goOn = listener->insertedEvent(unitNumber); break;
      case Walk::Resumed: goOn = listener->resumedEvent(); break;
      case Walk::Suspended:
      // Both walks call suspendEvent; only their trace texts differ.
      case Walk::EndSession: goOn = listener->suspendEvent(); break;
    }
    heard.push_back(listener);
    // A listener that returns false keeps every later listener from hearing the event, and the
    // finished text is not traced.
    if (!goOn) {
      tracef(texts.channel, true, "%s", texts.stopped);
      return;
    }
    tracef(texts.channel, true, "%s", texts.done);
    // When the node is still in the list, the walk steps past it. Otherwise it restarts from the
    // front, skipping listeners that have heard the event. For example, with A, B, C where B
    // removes itself, the seek fails, A is skipped and C is called next.
    if (it.seek(at)) {
      it.next();
    } else {
      for (it.begin(); !it.atEnd() && std::find(heard.begin(), heard.end(), it.item()) != heard.end();) it.next();
    }
  }
  tracef(texts.channel, true, "%s", texts.finished);
}

// Does nothing without a running service, its notifier or a listener; 0 is returned in every case.
int addEventListener(EventListener* listener, uint32_t priority) {
  if (ServiceState* service = state(); listener && service && service->eventNotifier)
    service->eventNotifier->addListener(listener, priority);
  return 0;
}

// Mirrors addEventListener: it does nothing without a service, notifier or listener, and returns 0
// always.
int removeEventListener(EventListener* listener) {
  if (ServiceState* service = state(); listener && service && service->eventNotifier)
    service->eventNotifier->removeListener(listener);
  return 0;
}

}  // namespace zynsvc
