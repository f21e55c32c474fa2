// The one table of the control's automation members: DISPID, name, kind,
// argument types and result type, each bound to the code that runs it. The C
// interface (and anything that scripts the control) reaches members only here.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "value.h"

namespace palvexctl {

class Control;

enum class MemberKind { Method, Property };
// Text and Integer arguments are required; Any is an optional variant (a
// missing argument reads as Empty); Bytes is a byte array.
enum class ArgType { Text, Integer, Any, Bytes };
enum class ResultType { None, Text, Short, Bool, Bytes };

struct Member {
  int dispid;
  std::string_view name;
  MemberKind kind;
  std::vector<ArgType> args;
  ResultType result;
  Status (*run)(Control& control, std::span<const Value> args, Value* result);
};

// Every member of the automation interface, in DISPID order from 1.
std::span<const Member> Members();
// The member by DISPID, or by name without regard to case; null when none.
const Member* FindMember(int dispid);
const Member* FindMember(std::string_view name);

// The events, DISPIDs from 1.
enum class Event : int {
  SendResult = 1,
  OnVerify,
  OnDelete,
  OnChange,
  OnIdentify,
  OnRegister,
  OnScannerStatus,
  OnScan,
  OnConfiguration,
  OnCapture,
  OnError,
};
std::string_view EventName(Event event);

// Checks the arguments against the member's types and calls it. A property
// takes no argument (get) or one text (put).
Status Invoke(Control& control, const Member& member, std::span<const Value> args, Value* result);

}  // namespace palvexctl
