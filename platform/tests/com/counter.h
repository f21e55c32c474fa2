// The interface of the small server library the COM tests register and create.
#pragma once

#include "plat/com.h"
#include "plat/com_types.h"
#include "plat/com_typeinfo.h"

namespace comtest {

inline constexpr plat::CLSID kCounterClsid{0x6A1E2F30, 0x1B2C, 0x4D5E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};
inline constexpr plat::IID kICounterIid{0x6A1E2F31, 0x1B2C, 0x4D5E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};
inline constexpr plat::Guid kCounterLibId{0x6A1E2F32, 0x1B2C, 0x4D5E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};

class ICounter : public plat::IUnknown {
 public:
  virtual plat::HRESULT Add(int32_t value) = 0;
  virtual plat::HRESULT Total(int32_t* total) = 0;
  // The total as text, in a new BSTR the caller frees.
  virtual plat::HRESULT TotalText(plat::BSTR* text) = 0;

 protected:
  ~ICounter() = default;
};

// Its type library: the interface ICounter (dispatch ids 1 to 3) and the class Counter.
inline plat::TypeLibDescription CounterTypeLib() {
  using plat::PARAMFLAG_FIN, plat::PARAMFLAG_FOUT;
  plat::TypeLibDescription lib{kCounterLibId, "COMTESTLib", "ComTest Library", 1, 0, 0, {}};
  lib.types.push_back({kCounterClsid, plat::TypeKind::CoClass, "Counter", "Counter Class", plat::TYPEFLAG_FCANCREATE,
                       {}, {kICounterIid}});
  lib.types.push_back({kICounterIid, plat::TypeKind::Dispatch, "ICounter", "ICounter Interface",
                       plat::TYPEFLAG_FDUAL | plat::TYPEFLAG_FOLEAUTOMATION,
                       {{1, "Add", "method Add", {{"value", plat::VT_I4, PARAMFLAG_FIN}}},
                        {2, "Total", "method Total", {{"total", plat::VT_BYREF | plat::VT_I4, PARAMFLAG_FOUT}}},
                        {3, "TotalText", "method TotalText", {{"text", plat::VT_BYREF | plat::VT_BSTR, PARAMFLAG_FOUT}}}},
                       {}});
  return lib;
}

}  // namespace comtest
