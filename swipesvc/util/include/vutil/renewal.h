// A named object of the service that could not be made (the process or the
// machine out of descriptors or space) is made later: the object of its name
// is created or opened again, and the failed handle let go. Attempts for one
// object are paced, so that an object that fails again and again cannot keep
// the service busy making it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

#include "plat/kernel_object.h"
#include "plat/sync.h"

namespace vutil {

// The pauses between two renewals of one object: none before the first, then
// doubling from kFirstRenewalPauseMs to kLongestRenewalPauseMs while it is
// damaged again and again, and back to none once it was left alone for
// kRenewalCalmMs.
inline constexpr uint32_t kFirstRenewalPauseMs = 100;
inline constexpr uint32_t kLongestRenewalPauseMs = 10000;
inline constexpr uint32_t kRenewalCalmMs = 60000;

// The pace of one object's renewals; the caller serialises its use.
class RenewalPace {
 public:
  // Whether a renewal may come now; when it may, it is counted.
  bool take();

 private:
  uint64_t next_ = 0, last_ = 0;
  uint32_t pause_ = 0;
};

// The steps of a service thread's wait: between two steps it looks whether
// the named objects it waits on are still whole.
inline constexpr uint32_t kWatchStepMs = 1000;

// A named manual-reset event of the service (created or opened as
// createNamedEvent does) that renews itself when another process damaged it.
// Safe to use from several threads.
class VEvent {
 public:
  VEvent() = default;
  explicit VEvent(std::string name) { open(std::move(name)); }
  VEvent(const VEvent&) = delete;
  VEvent& operator=(const VEvent&) = delete;

  void open(std::string name);
  void close();
  bool valid() const;
  const std::string& name() const { return name_; }

  // Set and Reset; a handle found damaged is renewed first.
  bool set();
  bool reset();
  // The handle to wait on, kept by the caller for the wait; null when there
  // is none (not opened, or damaged and not renewed yet).
  std::shared_ptr<const plat::Event> handle() const;
  // Renews the event when its handle is no longer whole and the pace allows;
  // true when the handle is new.
  bool renewIfDamaged();

 private:
  std::string name_;
  mutable std::mutex lock_;  // guards event_ and pace_
  std::shared_ptr<const plat::Event> event_;
  RenewalPace pace_;
};

// What a service thread waits on: a renewing named event, or an object of
// its own process (an unnamed one, which no other process reaches).
class Watched {
 public:
  Watched(VEvent& event) : event_(&event) {}                   // NOLINT: implicit on purpose
  Watched(const plat::KernelObject& own) : own_(&own) {}       // NOLINT
  VEvent* event() const { return event_; }
  const plat::KernelObject* own() const { return own_; }

 private:
  VEvent* event_ = nullptr;
  const plat::KernelObject* own_ = nullptr;
};

// Waits until one of the objects is signalled or `timeoutMs` passes. The
// named events are looked at between steps of kWatchStepMs and whenever a
// wait on them fails: a damaged one is renewed, and one that cannot be
// renewed yet is left out of the wait meanwhile, so the wait neither ends
// nor spins on it. A wait that fails on an object of the process's own ends
// with Failed.
plat::WaitResult watchAny(std::initializer_list<Watched> objects, uint32_t timeoutMs = plat::kInfinite);

}  // namespace vutil
