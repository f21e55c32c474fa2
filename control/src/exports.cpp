// The C interface over the control object: every call goes through the one
// dispatch table, and no exception leaves an export.
#include <cstring>
#include <string>
#include <vector>

#include "control.h"
#include "dispatch_table.h"
#include "palvexctl.h"
#include "plat/export.h"

// The opaque handle behind the C interface. A returned palvexctl_value points into last's text or
// bytes, so those pointers stay valid only until the next call on the same handle or
// palvexctl_destroy.
struct palvexctl_control {
  palvexctl::Control control;
  palvexctl::Value last;  // the storage behind the last result
  // Set by palvexctl_set_event_callback and read by the event sink; a null callback drops events.
  palvexctl_event_callback callback = nullptr;
  void* context = nullptr;
};

namespace {

using palvexctl::Status;
using palvexctl::Value;

// Appends to out and fails on a negative count, a null array with a positive count, a null text,
// null bytes with a nonzero size or an unknown tag.
bool ToValues(const palvexctl_value* args, int count, std::vector<Value>& out) {
  if (count < 0 || (count > 0 && !args)) return false;
  for (int i = 0; i < count; ++i) {
    const palvexctl_value& a = args[i];
    switch (a.type) {
      case PALVEXCTL_EMPTY: out.emplace_back(); break;
      case PALVEXCTL_INTEGER: out.push_back(Value::Int(a.integer)); break;
      case PALVEXCTL_TEXT:
        if (!a.text) return false;
        out.push_back(Value::Str(a.text));
        break;
      case PALVEXCTL_BYTES:
        if (!a.bytes && a.size) return false;
        out.push_back(Value::Data(std::vector<uint8_t>(a.bytes, a.bytes + a.size)));
        break;
      default: return false;
    }
  }
  return true;
}

// The result borrows v's storage rather than copying it; it is zeroed first so unused fields read
// as 0 or null.
void FromValue(const Value& v, palvexctl_value* out) {
  if (!out) return;
  *out = palvexctl_value{};
  switch (v.type) {
    case Value::Type::Empty: out->type = PALVEXCTL_EMPTY; break;
    case Value::Type::Integer:
      out->type = PALVEXCTL_INTEGER;
      out->integer = v.integer;
      break;
    case Value::Type::Text:
      out->type = PALVEXCTL_TEXT;
      out->text = v.text.c_str();
      // The length is narrowed to unsigned int.
      out->size = static_cast<unsigned int>(v.text.size());
      break;
    case Value::Type::Bytes:
      out->type = PALVEXCTL_BYTES;
      out->bytes = v.bytes.data();
      out->size = static_cast<unsigned int>(v.bytes.size());
      break;
  }
}

int Run(palvexctl_control* c, const palvexctl::Member* member, const palvexctl_value* args, int count,
        palvexctl_value* result) {
  // Cleared before any check so that every error return leaves an Empty result.
  if (result) *result = palvexctl_value{};
  if (!c) return PALVEXCTL_E_HANDLE;
  if (!member) return PALVEXCTL_E_UNKNOWN_MEMBER;
  std::vector<Value> values;
  if (!ToValues(args, count, values)) return PALVEXCTL_E_ARGUMENTS;
  // The result lands in c->last so its storage outlives Run.
  const Status status = palvexctl::Invoke(c->control, *member, values, &c->last);
  FromValue(c->last, result);
  // Status numbers are the C interface's own error numbers, so the cast passes them through
  // unchanged.
  return static_cast<int>(status);
}

}  // namespace

extern "C" {

PLAT_EXPORT palvexctl_control* palvexctl_create(void) {
  try {
    auto* c = new palvexctl_control;
    // A Control that is not ready is never handed out; the caller gets null.
    if (!c->control.Ready()) {
      delete c;
      return nullptr;
    }
    // The sink keeps the raw handle; the event name is copied into a temporary string, so the
    // callback's text pointer is valid only for the length of that call.
    c->control.SetEventSink([c](palvexctl::Event e) {
      if (c->callback) c->callback(c->context, static_cast<int>(e), std::string(palvexctl::EventName(e)).c_str());
    });
    return c;
  } catch (...) {
    return nullptr;
  }
}

PLAT_EXPORT void palvexctl_destroy(palvexctl_control* control) {
  try {
    delete control;
  } catch (...) {
  }
}

PLAT_EXPORT int palvexctl_invoke(palvexctl_control* control, int dispid, const palvexctl_value* args, int count,
                                 palvexctl_value* result) {
  try {
    return Run(control, palvexctl::FindMember(dispid), args, count, result);
  } catch (...) {
    return PALVEXCTL_E_INTERNAL;
  }
}

PLAT_EXPORT int palvexctl_invoke_name(palvexctl_control* control, const char* name, const palvexctl_value* args,
                                      int count, palvexctl_value* result) {
  try {
    if (!name) return PALVEXCTL_E_UNKNOWN_MEMBER;
    return Run(control, palvexctl::FindMember(std::string_view(name)), args, count, result);
  } catch (...) {
    return PALVEXCTL_E_INTERNAL;
  }
}

PLAT_EXPORT int palvexctl_get_property(palvexctl_control* control, const char* name, palvexctl_value* result) {
  try {
    const palvexctl::Member* member = name ? palvexctl::FindMember(std::string_view(name)) : nullptr;
    // A method name is treated as unknown here, so no method runs through this entry; no arguments
    // means a get.
    if (member && member->kind != palvexctl::MemberKind::Property) member = nullptr;
    return Run(control, member, nullptr, 0, result);
  } catch (...) {
    return PALVEXCTL_E_INTERNAL;
  }
}

PLAT_EXPORT int palvexctl_set_event_callback(palvexctl_control* control, palvexctl_event_callback callback,
                                             void* context) {
  if (!control) return PALVEXCTL_E_HANDLE;
  control->callback = callback;
  control->context = context;
  return PALVEXCTL_OK;
}

PLAT_EXPORT int palvexctl_pump(palvexctl_control* control, unsigned int timeout_ms) {
  try {
    if (!control) return PALVEXCTL_E_HANDLE;
    control->control.Pump(timeout_ms);
    return PALVEXCTL_OK;
  } catch (...) {
    return PALVEXCTL_E_INTERNAL;
  }
}

PLAT_EXPORT int palvexctl_draw(palvexctl_control* control, int width, int height, int design_mode,
                               unsigned char* pixels, unsigned int size) {
  try {
    if (!control || !pixels) return PALVEXCTL_E_HANDLE;
    // Both sides must lie in 1 to kMaxDrawSide and the buffer must hold 3 bytes per pixel: 100 by
    // 50 needs at least 15000.
    if (width < 1 || height < 1 || width > palvexctl::kMaxDrawSide || height > palvexctl::kMaxDrawSide ||
        size < 3u * static_cast<unsigned>(width) * static_cast<unsigned>(height))
      return PALVEXCTL_E_ARGUMENTS;
    cv::Mat area;
    const Status status = control->control.Draw(width, height, design_mode != 0, &area);
    if (status != Status::Ok) return static_cast<int>(status);
    // Copies width × height × 3 bytes from the start of area, which relies on Draw producing a
    // continuous 3-channel image of that size.
    std::memcpy(pixels, area.data, 3u * static_cast<size_t>(width) * static_cast<size_t>(height));
    return PALVEXCTL_OK;
  } catch (...) {
    return PALVEXCTL_E_INTERNAL;
  }
}

PLAT_EXPORT int palvexctl_find_member(const char* name) {
  try {
    const palvexctl::Member* member = name ? palvexctl::FindMember(std::string_view(name)) : nullptr;
    // A positive DISPID on success, otherwise a negative error code.
    return member ? member->dispid : PALVEXCTL_E_UNKNOWN_MEMBER;
  } catch (...) {
    return PALVEXCTL_E_INTERNAL;
  }
}

}  // extern "C"
