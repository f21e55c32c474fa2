// Late-bound calls of IDevBrokerObj: dispatch id n is the n-th method, so
// IDispatch callers and vtable callers reach the same code.
#include "broker_object.h"
#include "type_library.h"

namespace devbroker {
namespace {

// Reads typed arguments; the first mismatch is remembered and fails the call.
class Args {
 public:
  // Wraps the caller's array without copying; index 0 is read as the method's first parameter, and
  // a mismatch only marks the call failed, so reading goes on.
  Args(plat::Variant* args) : args_(args) {}
  // Accepts VT_I4, VT_INT, VT_I2 (sign-extended) and VT_UI1 (zero-extended); any other type fails
  // the call and reads as 0.
  int32_t Int(uint32_t i) {
    const plat::Variant& v = args_[i];
    switch (v.vt) {
      case plat::VT_I4:
      case plat::VT_INT: return v.lVal;
      case plat::VT_I2: return v.iVal;
      case plat::VT_UI1: return v.bVal;
      default: ok_ = false; return 0;
    }
  }
  // VT_EMPTY passes as a null BSTR without failing, so text such as LFILE may be left out; any
  // other non-BSTR type fails.
  plat::BSTR Text(uint32_t i) {
    if (args_[i].vt == plat::VT_BSTR) return args_[i].bstrVal;
    if (args_[i].vt != plat::VT_EMPTY) ok_ = false;
    return nullptr;
  }
  // Only by-reference 32-bit integers are accepted, because the methods write through the returned
  // pointer.
  int32_t* IntOut(uint32_t i) {
    const uint16_t vt = args_[i].vt;
    if (vt == (plat::VT_BYREF | plat::VT_I4) || vt == (plat::VT_BYREF | plat::VT_INT))
      return static_cast<int32_t*>(args_[i].byref);
    ok_ = false;
    return nullptr;
  }
  // The pointer is handed on as is, so the method writes into the caller's own variant, as Bytes
  // below does for the caller's buffer.
  plat::Variant* VariantRef(uint32_t i) {
    if (args_[i].vt == (plat::VT_BYREF | plat::VT_VARIANT)) return static_cast<plat::Variant*>(args_[i].byref);
    ok_ = false;
    return nullptr;
  }
  uint8_t* Bytes(uint32_t i) {
    if (args_[i].vt == (plat::VT_BYREF | plat::VT_UI1)) return static_cast<uint8_t*>(args_[i].byref);
    ok_ = false;
    return nullptr;
  }
  bool Ok() const { return ok_; }

 private:
  plat::Variant* args_;
  bool ok_ = true;
};

}  // namespace

plat::HRESULT CDevBrokerObj::GetTypeInfoCount(uint32_t* count) { return BrokerDispatchInfo().GetTypeInfoCount(count); }

plat::HRESULT CDevBrokerObj::GetTypeInfo(uint32_t index, uint32_t lcid, plat::ITypeInfo** info) {
  return BrokerDispatchInfo().GetTypeInfo(index, lcid, info);
}

plat::HRESULT CDevBrokerObj::GetIDsOfNames(const std::u16string_view* names, uint32_t count, uint32_t /*lcid*/,
                                           plat::DISPID* ids) {
  return BrokerDispatchInfo().GetIDsOfNames(names, count, ids);
}

// The id is looked up first, so an unknown id or a wrong argument count is refused before any
// argument is read.
plat::HRESULT CDevBrokerObj::Invoke(plat::DISPID id, plat::Variant* args, uint32_t argCount, plat::Variant* result) {
  const plat::FuncDescription* method = BrokerDispatchInfo().Func(id);
  if (!method) return plat::DISP_E_MEMBERNOTFOUND;
  if (argCount != method->params.size()) return plat::DISP_E_BADPARAMCOUNT;
  // args may be null only for methods without parameters.
  if (argCount > 0 && !args) return plat::E_POINTER;
  Args a(args);
  // Every argument is read (and checked) before the method runs.
  auto call = [&](auto&& method) -> plat::HRESULT { return a.Ok() ? method() : plat::DISP_E_TYPEMISMATCH; };
  plat::HRESULT hr = plat::S_OK;
  switch (id) {
    case 1: { auto m = a.Int(0); hr = call([&] { return ScanSinglePrint(m); }); break; }
    case 2: { auto d = a.VariantRef(0); auto s = a.IntOut(1); auto v = a.IntOut(2);
      hr = call([&] { return GetSimpleFingerData(d, s, v); }); break; }
    case 3: { auto d = a.VariantRef(0); auto w = a.IntOut(1), h = a.IntOut(2), r = a.IntOut(3), s = a.IntOut(4);
      hr = call([&] { return GetFingerImage(d, w, h, r, s); }); break; }
    case 4: { auto d = a.VariantRef(0); auto s = a.IntOut(1); auto v = a.IntOut(2);
      hr = call([&] { return GetOptimizedFingerData(d, s, v); }); break; }
    case 5: { auto d = a.Bytes(0); auto w = a.IntOut(1), h = a.IntOut(2), r = a.IntOut(3), s = a.IntOut(4);
      hr = call([&] { return GetFingerImageByte(d, w, h, r, s); }); break; }
    case 6: { auto l = a.Int(0), r = a.Int(1); hr = call([&] { return IdentifyQuick(l, r); }); break; }
    case 7: { auto ip = a.Text(0); auto port = a.Int(1); auto handler = a.Text(2); auto loc = a.Int(3);
      auto handle = a.IntOut(4); auto file = a.Text(5);
      hr = call([&] { return RegisterCOM(ip, port, handler, loc, handle, file); }); break; }
    case 8: { auto i = a.Text(0); auto r = a.Int(1); hr = call([&] { return VerifyQuick(i, r); }); break; }
    case 9: { auto d = a.VariantRef(0); auto s = a.Int(1), v = a.Int(2); auto r = a.IntOut(3);
      hr = call([&] { return VerifyFingerData(d, s, v, r); }); break; }
    case 10: { auto d = a.VariantRef(0); auto s = a.IntOut(1); auto v = a.IntOut(2);
      hr = call([&] { return CaptureFingerData(d, s, v); }); break; }
    case 11: { auto f1 = a.VariantRef(0); auto s1 = a.Int(1), v1 = a.Int(2); auto f2 = a.VariantRef(3);
      auto s2 = a.Int(4), v2 = a.Int(5); auto r = a.IntOut(6);
      hr = call([&] { return CompareFingerData(f1, s1, v1, f2, s2, v2, r); }); break; }
    case 12: { auto l = a.Int(0), r = a.Int(1); hr = call([&] { return StartActiveIdentification(l, r); }); break; }
    case 13: { auto d = a.Bytes(0); auto s = a.IntOut(1); auto v = a.IntOut(2);
      hr = call([&] { return GetOptimizedFingerDataByte(d, s, v); }); break; }
    case 14: { auto w = a.IntOut(0), h = a.IntOut(1), r = a.IntOut(2), s = a.IntOut(3);
      hr = call([&] { return GetFingerImageInfo(w, h, r, s); }); break; }
    case 15: { auto d = a.Bytes(0); auto s = a.IntOut(1); auto v = a.IntOut(2);
      hr = call([&] { return GetSimpleFingerDataByte(d, s, v); }); break; }
    // Ids 16, 18 and 19 take no arguments, so they call the method directly; the count check
    // already refused extra arguments.
    case 16: hr = StopActiveIdentification(); break;
    case 17: { auto n = a.IntOut(0); hr = call([&] { return GetScanners(n); }); break; }
    case 18: hr = GetActiveRequestorID(); break;
    case 19: hr = GetWindowAlignment(); break;
  }
  // These two methods return their value as the HRESULT, so it is also copied into result as
  // VT_I4: a requestor of 0x1234 gives lVal 0x1234 and the same return code. Other ids leave
  // result untouched.
  if (result && (id == 18 || id == 19)) {
    plat::VariantClear(result);
    result->vt = plat::VT_I4;
    result->lVal = hr;
  }
  return hr;
}

}  // namespace devbroker
