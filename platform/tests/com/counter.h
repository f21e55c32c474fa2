// The interface of the small server library the COM tests register and create.
#pragma once

#include "plat/com.h"
#include "plat/com_types.h"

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

}  // namespace comtest
