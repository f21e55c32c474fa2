/*
 * Gives tests a scanner manager: Plugin opens a plug-in library and binds its exports, Scanner
 * owns one plug-in object, and Recorder gathers what the monitor callbacks deliver. Record passes
 * the Recorder itself as the callback context, so each callback below casts it back and appends
 * under its lock. PumpUntil and WaitUntil both poll a condition, but only PumpUntil dispatches
 * messages while it waits.
 */
#include "plugin_harness.h"

#include <gtest/gtest.h>

#include "plat/com_types.h"
#include "plat/window.h"

namespace plugtest {
namespace {

// A missing export stays null either way. Only a required one fails the test, so callers must
// check optional pointers before use.
template <class Fn>
void BindExport(const plat::Library& library, const char* name, Fn& out, bool required) {
  out = library.Bind<Fn>(name);
  if (required) {
    EXPECT_NE(out, nullptr) << "export " << name;
  }
}

// Copies width * height bytes, so pixels must hold that many; for example, 256 by 300 gives
// 76,800. The notify and the onImage hook run after the lock is released: std::mutex is not
// recursive, so a hook that calls ImageCount would otherwise deadlock.
void OnImage(void* context, int32_t width, int32_t height, uint8_t* pixels) {
  auto* recorder = static_cast<Recorder*>(context);
  {
    std::lock_guard hold(recorder->lock);
    recorder->images.push_back(
        {width, height, std::vector<uint8_t>(pixels, pixels + size_t(width) * height), std::this_thread::get_id()});
    if (recorder->sharedOrder) recorder->sharedOrder->push_back(recorder->name);
  }
  recorder->changed.notify_all();
  if (recorder->onImage) recorder->onImage();
}

void OnStatus(void* context, int32_t code) {
  auto* recorder = static_cast<Recorder*>(context);
  {
    std::lock_guard hold(recorder->lock);
    recorder->statuses.push_back(code);
    recorder->statusThreads.push_back(std::this_thread::get_id());
  }
  recorder->changed.notify_all();
}

// Unlike the other two callbacks, this one does not notify, so a waiter on changed is not woken by
// events.
void OnEvent(void* context, int32_t code) {
  auto* recorder = static_cast<Recorder*>(context);
  std::lock_guard hold(recorder->lock);
  recorder->events.push_back(code);
}

}  // namespace

Plugin::Plugin(const char* windowsName) {
  plat::LibraryError error = plat::LibraryError::None;
  // Asked for from the library folder, as a scanner manager beside the plug-ins asks.
  library_ = plat::Library::Open(windowsName, reinterpret_cast<const void*>(&plat::TickCount), &error);
  EXPECT_TRUE(library_.IsOpen()) << windowsName << ": " << plat::ToString(error) << " "
                                 << plat::Library::LastLoaderMessage();
  // Returns before binding, so no export is set when the library did not open.
  if (!library_.IsOpen()) return;
  BindExport(library_, kExportInit, exports_.init, true);
  BindExport(library_, kExportTerminate, exports_.terminate, true);
  BindExport(library_, kExportCheckID, exports_.checkID, true);
  BindExport(library_, kExportGetDeviceCount, exports_.getDeviceCount, true);
  BindExport(library_, kExportEnumDeviceIDs, exports_.enumDeviceIDs, true);
  BindExport(library_, kExportCreateScannerImpl, exports_.createScannerImpl, true);
  BindExport(library_, kExportSetDeviceStatusHWnd, exports_.setDeviceStatusHWnd, true);
  BindExport(library_, kExportGetErrDescr, exports_.getErrDescr, true);
  BindExport(library_, kExportGetParameter, exports_.getParameter, false);
  BindExport(library_, kExportSetParameter, exports_.setParameter, false);
}

std::vector<std::string> Plugin::DeviceIds() const {
  int32_t count = 0;
  std::vector<std::string> ids;
  // Returns an empty list when either call fails or the count is not positive. Only the first
  // listed entries are converted, and TakeBstr frees each one.
  if (exports_.getDeviceCount(&count) < 0 || count <= 0) return ids;
  std::vector<BSTR> texts(count, nullptr);
  int32_t listed = 0;
  if (exports_.enumDeviceIDs(count, texts.data(), &listed) < 0) return ids;
  for (int32_t i = 0; i < listed; ++i) ids.push_back(TakeBstr(texts[i]));
  return ids;
}

Scanner::Scanner(const Plugin& plugin) {
  EXPECT_EQ(plugin.exports().createScannerImpl(&object_), plat::S_OK);
}

Scanner::~Scanner() { Reset(); }

// Nulling the pointer makes any later call, including the destructor's, do nothing.
void Scanner::Reset() {
  if (object_) object_->vtbl->Destroy(object_);
  object_ = nullptr;
}

// The record's context is this, so the Recorder must outlive every scanner it is given to.
MonitorRecord Recorder::Record() { return MonitorRecord{this, &OnImage, &OnStatus, &OnEvent}; }

size_t Recorder::ImageCount() const {
  std::lock_guard hold(lock);
  return images.size();
}

std::vector<int32_t> Recorder::Statuses() const {
  std::lock_guard hold(lock);
  return statuses;
}

// Returns true at once if done already holds. When the queue is empty, it waits up to 20 ms for a
// message before checking the clock again.
bool PumpUntil(const std::function<bool()>& done, uint32_t timeoutMs) {
  const uint32_t start = plat::TickCount();
  // The condition is checked after every message: a producer that posts
  // faster than this thread dispatches would otherwise keep one drain of the
  // queue going for as long as it runs.
  while (!done()) {
    if (plat::TicksSince(start, plat::TickCount()) >= timeoutMs) return false;
    plat::Message message;
    if (plat::PeekMessage(&message))
      plat::DispatchMessage(message);
    else
      plat::WaitMessage(20);
  }
  return true;
}

// Dispatches nothing, so it suits callbacks that arrive on other threads; callbacks posted to this
// thread's queue never run while it waits.
bool WaitUntil(const std::function<bool()>& done, uint32_t timeoutMs) {
  const uint32_t start = plat::TickCount();
  while (!done()) {
    if (plat::TicksSince(start, plat::TickCount()) >= timeoutMs) return false;
    plat::Sleep(5);
  }
  return true;
}

std::string TakeBstr(BSTR text) {
  std::string narrow = plat::BstrTo8Bit(text);
  plat::SysFreeString(text);
  return narrow;
}

}  // namespace plugtest
