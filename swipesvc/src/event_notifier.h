// The service's event notifier: a hidden top-level window on a thread of its
// own that accepts one registered message (a unit removed or inserted, suspend,
// resume) and the end of the session, and hands each event to a
// priority-ordered list of listeners.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <pthread.h>

#include "notifications.h"
#include "plat/sync.h"
#include "plat/window.h"
#include "vutil/event_listener.h"
#include "vutil/vcontainers.h"
#include "vutil/vthreads.h"

namespace zynsvc {


// The notifier's event codes are the ones the service hands its clients.
inline constexpr uint32_t WPARAM_EventNotifier_DEVICEREMOVED = kDeviceRemoved;
inline constexpr uint32_t WPARAM_EventNotifier_DEVICEINSERTED = kDeviceInserted;
inline constexpr uint32_t WPARAM_EventNotifier_SUSPENDED = kSuspended;
inline constexpr uint32_t WPARAM_EventNotifier_RESUMED = kResumed;

// Outside parties register the same name to post events to the notifier.
inline constexpr char kEventNotifierMessageName[] =
    "OstrelEventNotifierMessage-{7C1D3E52-9A4B-4F0E-B8D6-2E5A91C4F307}";
inline constexpr char kEventNotifierClass[] = "OstrelSensors_EventNotifier_NotificationWndClass";
inline constexpr char kEventNotifierTitle[] = "OstrelSensors_EventNotifier_NotificationWnd";

inline constexpr uint32_t WM_ENDSESSION = 0x0016;
inline constexpr uint32_t ENDSESSION_LOGOFF = 0x80000000u;

class EventNotifier {
 public:
  // `notifications`: the service's client table, from which the notifier takes
  // a slot of its own while its window lives (null: none).
  explicit EventNotifier(NotificationTable* notifications = nullptr);
  ~EventNotifier();
  EventNotifier(const EventNotifier&) = delete;
  EventNotifier& operator=(const EventNotifier&) = delete;

  // Lower priorities hear first; among equal ones the listener added last.
  // Listeners are not owned; null is ignored.
  void addListener(vutil::EventListener* listener, uint32_t priority);
  void removeListener(vutil::EventListener* listener);

  // The registered message number (0 until the window thread registered it).
  static uint32_t message();
  // Waits until the window thread has made its window or given up; the
  // window, or 0 when there is none.
  plat::Hwnd waitForWindow(uint32_t timeoutMs);
  // The name of the notification event the notifier's slot gave it ("" without).
  std::string slotEventName() const;

 private:
  enum class Walk { Removed, Inserted, Suspended, Resumed, EndSession };

  void createNotificationWindow();
  void destroyNotificationWindow();
  void windowThread();
  void doCreateWindow();
  void doDestroyWindow();
  plat::LResult notificationWndProc(plat::Hwnd hwnd, uint32_t message, plat::WParam wParam,
                                    plat::LParam lParam);
  void fire(Walk walk, int32_t unitNumber);

  vutil::VList<vutil::EventListener> listeners_;
  NotificationTable* notifications_;
  std::atomic<plat::Hwnd> window_{0};
  std::atomic<bool> attached_{false};  // the window procedure may reach the notifier
  plat::Event terminatedEvent_;
  plat::Event readyEvent_;
  uint64_t slotToken_ = 0;
  bool haveSlot_ = false;
  std::string slotEventName_;
  plat::Event slotEvent_;
  pthread_t creationThread_{};
  bool threadStarted_ = false;
  // Set once a stop has begun: the window thread then makes no window, and
  // closes one it made while the stop looked for it (the notifier lock, which
  // another process may hold, is not counted on for this).
  std::atomic<bool> stopping_{false};
};

// The lock that serialises the notifier window's creation and destruction
// across the processes that use the framework.
vutil::VMutex& eventNotifierLock();

// The two process-wide helpers the sensor drivers use to reach the running
// service's notifier; both return 0 and ignore a null listener.
int addEventListener(vutil::EventListener* listener, uint32_t priority);
int removeEventListener(vutil::EventListener* listener);

}  // namespace zynsvc
