// The process's table of handle values.
#include "plat/handle_values.h"

#include <map>
#include <mutex>

namespace plat {
namespace {

// Values are handed out in steps of 4 from 0x100 on, as handles look, and
// not reused before the counter wraps.
constexpr uint32_t kFirstValue = 0x100;
constexpr uint32_t kStep = 4;
constexpr size_t kMaxValues = 1 << 16;

struct Table {
  std::mutex m;
  std::map<uint32_t, Event> events;
  uint32_t next = kFirstValue;
};

Table& table() {
  static auto* t = new Table;
  return *t;
}

}  // namespace

uint32_t ToHandleValue(Event event) {
  if (!event.Valid()) return 0;
  Table& t = table();
  std::lock_guard lock(t.m);
  if (t.events.size() >= kMaxValues) return 0;
  while (t.next < kFirstValue || t.events.count(t.next)) t.next += kStep;
  const uint32_t value = t.next;
  t.next += kStep;
  t.events.emplace(value, std::move(event));
  return value;
}

Event TakeEventHandle(uint32_t value) {
  Table& t = table();
  std::lock_guard lock(t.m);
  const auto it = t.events.find(value);
  if (it == t.events.end()) return Event();
  Event event = std::move(it->second);
  t.events.erase(it);
  return event;
}

bool CloseHandleValue(uint32_t value) {
  Event event = TakeEventHandle(value);
  if (!event.Valid()) return false;
  event.Close();
  return true;
}

}  // namespace plat
