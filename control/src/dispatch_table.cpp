/*
 * Builds the one static table of automation members and the lookups and checked invocation over
 * it. Each entry pairs a DISPID, name, kind, argument types and result type with a capture-free
 * lambda or template instance that unpacks the argument span and calls Control; many entries are
 * produced by three macros. FindMember resolves a DISPID by position, so entries must stay listed
 * in order from 1, or a name without regard to case. Invoke checks the number and types of
 * arguments before calling run, which is why the lambdas index their arguments without checks.
 * Results go through an out Value that may be null.
 */
#include "dispatch_table.h"

#include "control.h"
#include "plat/prompt.h"
#include "plat/text_case.h"

namespace palvexctl {
namespace {

using A = ArgType;
using R = ResultType;
using Args = std::span<const Value>;
using Check = Control::Check;

// Writes a text result only when the caller supplied somewhere to put it, and always reports Ok so
// a lambda can return its call directly.
Status SetText(Value* out, std::string text) {
  if (out) *out = Value::Str(std::move(text));
  return Status::Ok;
}
// Same as SetText for integers; the Bool results of IsClientInstalled and IsClientRunning also
// arrive here, as 0 or 1.
Status SetInt(Value* out, int64_t v) {
  if (out) *out = Value::Int(v);
  return Status::Ok;
}
// Shows its box with an empty caption and still returns Ok, so a caller of such a member sees
// success.
Status NotAvailable() {
  plat::Prompt::Show("Feature not available.", "");
  return Status::Ok;
}

// A property: no argument reads it, one text writes it.
template <std::string Control::*Field>
Status PropertyMember(Control& c, Args a, Value* out) {
  // Get returns a copy of the field; put hands the field pointer to PutProperty, so Control
  // decides what a write implies. Invoke has already limited the arguments to none or one text.
  if (a.empty()) return SetText(out, c.*Field);
  return c.PutProperty(Field, a[0].text);
}

// Request members: (action, ID from the first argument, its check).
#define REQUEST_WITH_ID(code, check) \
  [](Control& c, Args a, Value*) { return c.RequestChecked(code, a[0].text, check); }
// Ignores any arguments and sends the fixed ID with the code; CAPTURE below passes its first
// argument, or an Empty Value when the optional argument was left off.
#define REQUEST_FIXED(code, id) [](Control& c, Args, Value*) { return c.Request(code, id); }
#define CAPTURE(code) \
  [](Control& c, Args a, Value*) { return c.Capture(code, a.empty() ? Value{} : a[0]); }

// Built once on first call as a function-local static. Position i holds DISPID i + 1, which
// FindMember(int) depends on, so a new member must be appended with the next number.
const std::vector<Member>& Table() {
  static const std::vector<Member> table = {
      {1, "result", MemberKind::Property, {}, R::Text, PropertyMember<&Control::result>},
      {2, "action", MemberKind::Property, {}, R::Text, PropertyMember<&Control::action>},
      {3, "RegistrationNo", MemberKind::Property, {}, R::Text, PropertyMember<&Control::registrationNo>},
      {4, "DoProcess", MemberKind::Method, {}, R::None, [](Control& c, Args, Value*) { return c.DoProcess(); }},
      // One text argument: the ID of a request whose action is the `action` property.
      {5, "ProcessRequest", MemberKind::Method, {A::Text}, R::None,
       [](Control& c, Args a, Value*) { return c.Request(c.action, a[0].text); }},
      {6, "SetServerInfo", MemberKind::Method, {A::Text, A::Integer}, R::None,
       [](Control& c, Args a, Value*) { return c.SetServerInfo(a[0].text, a[1].integer); }},
      {7, "SetImageDisplayMode", MemberKind::Method, {}, R::None, REQUEST_FIXED("IL", "0")},
      {8, "SaveAsBitmap", MemberKind::Method, {A::Text}, R::Short,
       [](Control& c, Args a, Value* out) {
         // SaveAsBitmap reports its outcome through the status out-parameter while its return
         // value becomes the Short result, which is set even when the status is not Ok.
         Status status = Status::Ok;
         SetInt(out, c.SaveAsBitmap(a[0].text, &status));
         return status;
       }},
      {9, "RegisterPrint", MemberKind::Method, {A::Text}, R::None, REQUEST_WITH_ID("E", Check::NoBar)},
      {10, "UpdatePrint", MemberKind::Method, {A::Text}, R::None, REQUEST_WITH_ID("U", Check::NotEmpty)},
      {11, "RegisterPrintShort", MemberKind::Method, {A::Text}, R::None, REQUEST_WITH_ID("EL", Check::NoBar)},
      {12, "UpdatePrintShort", MemberKind::Method, {A::Text}, R::None, REQUEST_WITH_ID("UL", Check::NotEmpty)},
      {13, "RegisterSinglePrint", MemberKind::Method, {A::Text}, R::None, REQUEST_WITH_ID("ES", Check::NoBar)},
      {14, "UpdateSinglePrint", MemberKind::Method, {A::Text}, R::None, REQUEST_WITH_ID("US", Check::NotEmpty)},
      {15, "RegisterSinglePrintShort", MemberKind::Method, {A::Text}, R::None, REQUEST_WITH_ID("ESL", Check::NoBar)},
      {16, "UpdateSinglePrintShort", MemberKind::Method, {A::Text}, R::None, REQUEST_WITH_ID("USL", Check::NotEmpty)},
      {17, "SetLocationID", MemberKind::Method, {A::Text}, R::None, REQUEST_WITH_ID("SETLOC", Check::NotEmpty)},
      {18, "RegisterControl", MemberKind::Method, {}, R::None, REQUEST_FIXED("INIT", "WB")},
      {19, "RegisterCallBack", MemberKind::Method, {A::Text}, R::None, REQUEST_WITH_ID("INIT", Check::NotEmpty)},
      {20, "VerifyPrint", MemberKind::Method, {A::Text}, R::None, REQUEST_WITH_ID("V", Check::NotEmpty)},
      {21, "VerifySinglePrint", MemberKind::Method, {A::Text}, R::None, REQUEST_WITH_ID("VS", Check::NotEmpty)},
      {22, "VerifyQuick", MemberKind::Method, {A::Text}, R::None, REQUEST_WITH_ID("VQ", Check::NotEmpty)},
      {23, "GetScannerStatus", MemberKind::Method, {}, R::None, REQUEST_FIXED("SS", "0")},
      {24, "DeletePrint", MemberKind::Method, {A::Text}, R::None, REQUEST_WITH_ID("D", Check::NotEmpty)},
      {25, "ChangeID", MemberKind::Method, {A::Text, A::Text}, R::None,
       [](Control& c, Args a, Value*) { return c.ChangeId(a[0].text, a[1].text); }},
      {26, "IdentifyQuick", MemberKind::Method, {A::Text}, R::None, REQUEST_WITH_ID("IQ", Check::None)},
      {27, "Identify", MemberKind::Method, {}, R::None, REQUEST_FIXED("I", " ")},
      {28, "StartActiveIdentification", MemberKind::Method, {A::Text}, R::None, REQUEST_WITH_ID("IS", Check::None)},
      {29, "StopActiveIdentification", MemberKind::Method, {}, R::None, REQUEST_FIXED("IS", "-1")},
      {30, "RegisterSinglePrintU", MemberKind::Method, {A::Text}, R::None, REQUEST_WITH_ID("ESU", Check::NoBar)},
      {31, "CancelRegistrationRequest", MemberKind::Method, {}, R::None, REQUEST_FIXED("CE", "0")},
      {32, "VerifyQuickU", MemberKind::Method, {A::Text}, R::None, REQUEST_WITH_ID("VQU", Check::NotEmpty)},
      {33, "GetScannerCount", MemberKind::Method, {}, R::None, REQUEST_FIXED("SC", "0")},
      {34, "GetScannerList", MemberKind::Method, {}, R::None, REQUEST_FIXED("SL", "-1")},
      {35, "RefreshCache", MemberKind::Method, {}, R::None, REQUEST_FIXED("CACHE", "0")},
      {36, "GetScannerID", MemberKind::Method, {A::Integer}, R::Text,
       [](Control& c, Args a, Value* out) { return SetText(out, c.GetScannerId(a[0].integer)); }},
      {37, "GetLocationID", MemberKind::Method, {}, R::None, REQUEST_FIXED("GETLOC", "0")},
      {38, "GetServerInfo", MemberKind::Method, {}, R::None, REQUEST_FIXED("GETIP", "0")},
      {39, "SetNoMatchFoundValue", MemberKind::Method, {A::Text}, R::None,
       [](Control& c, Args a, Value*) { return c.Request("SETNOMATCH", a[0].text.empty() ? "!!NULL!!" : a[0].text); }},
      {40, "GetNoMatchFoundValue", MemberKind::Method, {}, R::None, REQUEST_FIXED("GETNOMATCH", "0")},
      {41, "CaptureFingerData", MemberKind::Method, {A::Any}, R::None, CAPTURE("CAPTURE")},
      {42, "GetFingerData", MemberKind::Method, {}, R::Bytes,
       [](Control& c, Args, Value* out) {
         // The data is fetched even when out is null, and then dropped.
         if (out) *out = Value::Data(c.GetFingerData());
         return Status::Ok;
       }},
      {43, "VerifyFingerData", MemberKind::Method, {A::Any, A::Integer}, R::None,
       [](Control& c, Args a, Value*) { return c.VerifyFingerData(a[0], a[1].integer); }},
      {44, "CompareFingerData", MemberKind::Method, {A::Any, A::Integer, A::Any, A::Integer}, R::None,
       [](Control&, Args, Value*) { return NotAvailable(); }},
      {45, "IdentifyFingerData", MemberKind::Method, {A::Any, A::Integer}, R::None,
       [](Control&, Args, Value*) { return NotAvailable(); }},
      {46, "IsRegistered", MemberKind::Method, {A::Text}, R::None, REQUEST_WITH_ID("CHKID", Check::NoBar)},
      {47, "SuppressErrorMessages", MemberKind::Method, {}, R::None, REQUEST_FIXED("MSGOFF", "")},
      {48, "GetErrorDetails", MemberKind::Method, {}, R::Text,
       [](Control& c, Args, Value* out) { return SetText(out, c.ErrorDetails()); }},
      {49, "GetLastError", MemberKind::Method, {}, R::Short,
       [](Control& c, Args, Value* out) { return SetInt(out, c.LastError()); }},
      {50, "IsClientInstalled", MemberKind::Method, {}, R::Bool,
       [](Control& c, Args, Value* out) { return SetInt(out, c.IsClientInstalled()); }},
      {51, "IsClientRunning", MemberKind::Method, {}, R::Bool,
       [](Control& c, Args, Value* out) { return SetInt(out, c.IsClientRunning()); }},
      {52, "UpdateSinglePrintU", MemberKind::Method, {A::Text}, R::None, REQUEST_WITH_ID("USU", Check::NotEmpty)},
      {53, "RegisterSinglePrintShortU", MemberKind::Method, {A::Text}, R::None, REQUEST_WITH_ID("ESLU", Check::NoBar)},
      {54, "UpdateSinglePrintShortU", MemberKind::Method, {A::Text}, R::None, REQUEST_WITH_ID("USLU", Check::NotEmpty)},
      {55, "SetDefaultFinger", MemberKind::Method, {A::Integer, A::Integer}, R::None,
       [](Control& c, Args a, Value*) { return c.SetDefaultFinger(a[0].integer, a[1].integer); }},
      {56, "GetSafeFingerData", MemberKind::Method, {}, R::Text,
       [](Control& c, Args, Value* out) { return SetText(out, c.GetSafeData(true)); }},
      {57, "GetSafeLeftFingerData", MemberKind::Method, {}, R::Text,
       [](Control& c, Args, Value* out) { return SetText(out, c.GetSafeData(true)); }},
      {58, "GetSafeRightFingerData", MemberKind::Method, {}, R::Text,
       [](Control& c, Args, Value* out) { return SetText(out, c.GetSafeData(false)); }},
      {59, "CaptureRegisterFingerData", MemberKind::Method, {A::Any}, R::None, CAPTURE("CAPTUREREG")},
      {60, "CaptureRegisterShortFingerData", MemberKind::Method, {A::Any}, R::None, CAPTURE("CAPTUREREGSHORT")},
      {61, "CaptureRegisterSingleFingerData", MemberKind::Method, {A::Any}, R::None, CAPTURE("CAPTUREREGSINGLE")},
      {62, "CaptureRegisterSingleShortFingerData", MemberKind::Method, {A::Any}, R::None,
       CAPTURE("CAPTUREREGSINGLESHORT")},
      {63, "CaptureUpdateFingerData", MemberKind::Method, {A::Any}, R::None, CAPTURE("CAPTUREUPDATE")},
      {64, "CaptureUpdateShortFingerData", MemberKind::Method, {A::Any}, R::None, CAPTURE("CAPTUREUPDATESHORT")},
      {65, "CaptureUpdateSingleFingerData", MemberKind::Method, {A::Any}, R::None, CAPTURE("CAPTUREUPDATESINGLE")},
      {66, "CaptureUpdateSingleShortFingerData", MemberKind::Method, {A::Any}, R::None,
       CAPTURE("CAPTUREUPDATESINGLESHORT")},
      {67, "CaptureVerifyShortFingerData", MemberKind::Method, {A::Any}, R::None, CAPTURE("CAPTUREVERSHORT")},
      {68, "CaptureVerifySingleShortFingerData", MemberKind::Method, {A::Any}, R::None,
       CAPTURE("CAPTUREVERSINGLESHORT")},
      {69, "GetRightFingerType", MemberKind::Method, {}, R::Short,
       [](Control& c, Args, Value* out) { return SetInt(out, c.GetFingerType(false)); }},
      {70, "GetLeftFingerType", MemberKind::Method, {}, R::Short,
       [](Control& c, Args, Value* out) { return SetInt(out, c.GetFingerType(true)); }},
      {71, "GetFingerprintImageData", MemberKind::Method, {}, R::Text,
       [](Control& c, Args, Value* out) { return SetText(out, c.GetFingerprintImageData()); }},
      {72, "fingerprint", MemberKind::Property, {}, R::Text, PropertyMember<&Control::fingerprint>},
  };
  // The reference stays valid for the life of the program, so Members and FindMember can hand out
  // views and pointers into it.
  return table;
}

// Any accepts every value, Empty included; the closing false is reached only for a value outside
// the enumeration.
bool Matches(ArgType type, const Value& v) {
  switch (type) {
    case ArgType::Text: return v.type == Value::Type::Text;
    case ArgType::Integer: return v.type == Value::Type::Integer;
    case ArgType::Bytes: return v.type == Value::Type::Bytes;
    case ArgType::Any: return true;
  }
  return false;
}

}  // namespace

// The span views the static vector, so it never dangles.
std::span<const Member> Members() { return Table(); }

const Member* FindMember(int dispid) {
  const auto& t = Table();
  // The DISPID maps straight to an index: 5 reads t[4], ProcessRequest; 0, negatives and anything
  // past the last entry give null.
  return dispid >= 1 && dispid <= static_cast<int>(t.size()) ? &t[static_cast<size_t>(dispid - 1)] : nullptr;
}

// A linear scan that returns the first case-insensitive match in DISPID order, so "dodoprocess"
// finds DoProcess.
const Member* FindMember(std::string_view name) {
  for (const Member& m : Table())
    if (plat::EqualNoCase(m.name, name)) return &m;
  return nullptr;
}

std::string_view EventName(Event event) {
  static constexpr std::string_view names[] = {"SendResult", "OnVerify",        "OnDelete", "OnChange",
                                               "OnIdentify", "OnRegister",      "OnScannerStatus",
                                               "OnScan",     "OnConfiguration", "OnCapture", "OnError"};
  // The array must follow the Event enumeration: OnScan is 8, reads names[7] and gives "OnScan";
  // values outside 1 to 11 give an empty view.
  const int i = static_cast<int>(event) - 1;
  return i >= 0 && i < 11 ? names[i] : std::string_view();
}

Status Invoke(Control& control, const Member& member, std::span<const Value> args, Value* result) {
  // Reset first so a rejected call leaves an Empty result, not the previous one.
  if (result) *result = Value{};
  if (member.kind == MemberKind::Property) {
    // A property takes nothing (get) or exactly one text (put); an integer or a second argument is
    // refused before run is reached.
    if (args.size() > 1 || (args.size() == 1 && args[0].type != Value::Type::Text)) return Status::BadArguments;
    return member.run(control, args, result);
  }
  // Optional (Any) arguments may be left off at the end; required ones may not.
  size_t required = member.args.size();
  while (required > 0 && member.args[required - 1] == ArgType::Any) --required;
  // Only trailing Any arguments count as optional: CaptureFingerData {Any} needs 0 and allows 1;
  // VerifyFingerData {Any, Integer} needs both, as its last type is not Any.
  if (args.size() < required || args.size() > member.args.size()) return Status::BadArguments;
  // Types are checked only for the arguments given, and every required one is among them, so the
  // lambdas may index a[0] onward; CAPTURE alone tests for an empty span.
  for (size_t i = 0; i < args.size(); ++i)
    if (!Matches(member.args[i], args[i])) return Status::BadArguments;
  return member.run(control, args, result);
}

}  // namespace palvexctl
