// Listeners of the service's device and power events, and the small
// event-handler mechanism beside them: a process-wide cell that may hold a
// handler, and a scope object that hands an event to it at the scope's end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace vutil {

// Told of a unit's removal or insertion and of suspend and resume. Each
// operation returns true to let the next listener hear of the event too,
// false to end the notification there.
class EventListener {
 public:
  explicit EventListener(void* context) : context_(context) {}
  virtual ~EventListener() = default;
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;

  virtual bool suspendEvent() = 0;
  virtual bool resumedEvent() = 0;
  virtual bool removedEvent(int32_t unitNumber) = 0;
  virtual bool insertedEvent(int32_t unitNumber) = 0;

  void* context() const { return context_; }

 private:
  void* context_;
};

class EventHandler {
 public:
  virtual ~EventHandler() = default;
};

// An event that can be handed to a handler.
class GenericEvent {
 public:
  virtual ~GenericEvent() = default;
  virtual void handle(EventHandler* handler) = 0;
};

// The process-wide cell; it starts empty and the service never fills it.
class EventHandlerCell {
 public:
  EventHandler* handler() const { return handler_.load(); }
  void set(EventHandler* handler) { handler_.store(handler); }

 private:
  std::atomic<EventHandler*> handler_{nullptr};
};
EventHandlerCell& eventHandlerCell();

// At the end of its scope hands its event to the cell's handler, when there
// is one, and destroys the event.
class AutoSignaler {
 public:
  AutoSignaler(std::unique_ptr<GenericEvent> event, EventHandlerCell& cell)
      : event_(std::move(event)), cell_(cell) {}
  ~AutoSignaler() {
    if (EventHandler* handler = cell_.handler(); handler && event_) event_->handle(handler);
  }
  AutoSignaler(const AutoSignaler&) = delete;
  AutoSignaler& operator=(const AutoSignaler&) = delete;

 private:
  std::unique_ptr<GenericEvent> event_;
  EventHandlerCell& cell_;
};

}  // namespace vutil
