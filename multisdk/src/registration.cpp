/*
 * Keeps one leaked session per process and registers its caller window in the table shared across
 * processes. Under the session lock, RegisterWindow attaches a fresh table object, takes a slot
 * and rewires the sensor's notifications to the window. It then posts a claim message to every
 * other registered window and pauses if it posted any.
 */
#include <new>

#include "plat/clock.h"
#include "plat/shared_access.h"
#include "session.h"

namespace hollis {
namespace {
constexpr uint32_t kClaimPauseMs = 600;
namespace shared = plat::shared;
}

SdkSession& TheSession() {
  static SdkSession* session = new SdkSession;  // lives until the process ends
  return *session;
}

int RegisterWindow(SdkSession& s, plat::Hwnd window) {
  std::lock_guard<std::mutex> guard(s.lock);
  // A table cleared by another process forgets this session's windows. Every
  // process writes the table at any moment: each access is a shared one.
  if (s.registryView && shared::Read(&s.registryView->windows[s.registryIndex]) == 0 &&
      shared::Read(&s.registryView->count) != 0)
    s.previousWindow = s.currentWindow = 0;
  // Registering the same window again does nothing, unless the check above has just forgotten it.
  if (s.registered && window == s.currentWindow) return 0;
  s.previousWindow = s.currentWindow;
  s.currentWindow = window;

  auto registry = std::unique_ptr<CSdkSharedData>(new (std::nothrow) CSdkSharedData);
  if (!registry) return -4;
  const int opened = registry->Open(kSharedTableBytes, kSharedTableName);
  if (opened == 0) return -4;
  s.registry = std::move(registry);  // the newest table object replaces the session's earlier one
  SharedTable* table = s.registry->View();
  s.registryView = table;
  if (opened == 1) shared::Fill(table, 0, sizeof *table);

  int slot = -1;
  // This finds the first slot that is empty or already holds this window; 128 other windows leave
  // no slot.
  for (int i = 0; i < kSharedSlots && slot < 0; ++i) {
    const uint32_t held = shared::Read(&table->windows[i]);
    if (held == 0 || held == window) slot = i;
  }
  // A full table is wiped for every process, so their slots then read 0 and trigger the forgetting
  // check above on their next registration.
  if (slot < 0) {
    shared::Fill(table, 0, sizeof *table);
    s.previousWindow = 0;
    slot = 0;
  }
  shared::Write(&table->windows[slot], window);
  shared::FetchAdd(reinterpret_cast<uint32_t*>(&table->count), 1);
  s.registryIndex = slot;

  if (s.sensor) {
    // Callbacks of the previous window are dropped, and only these three events reach the new one.
    s.sensor->ClearCBTable();
    s.sensor->AddWindowNotifyCB(BSSENSOR_NOTIFYEVENT_READDONE, WM_BIOSDK_READDONE, window);
    s.sensor->AddWindowNotifyCB(BSSENSOR_NOTIFYEVENT_FINGERDETECTED, WM_BIOSDK_FINGERDETECTED, window);
    s.sensor->AddWindowNotifyCB(BSSENSOR_NOTIFYEVENT_TIMEOUT, WM_BIOSDK_TIMEOUT, window);
  }
  s.registered = 1;
  bool posted = false;
  for (int i = 0; i < kSharedSlots; ++i) {
    const uint32_t other = shared::Read(&table->windows[i]);
    if (other == 0 || other == window) continue;
    plat::PostMessage(other, WM_BIOSDK_READCLAIMED, 0, plat::LParam(reinterpret_cast<intptr_t>(&s)));
    posted = true;
  }
  if (posted) plat::Sleep(kClaimPauseMs);
  return 0;
}

}  // namespace hollis
