// Automation types: BSTR (length-prefixed wide text), SAFEARRAY (a
// one-dimensional array with a lower bound and a lock count) and VARIANT (a
// tagged value that owns what it holds).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "plat/com.h"
#include "plat/export.h"

namespace plat {

// A BSTR points at the first of its char16_t characters; the byte length sits
// in the 4 bytes before it and a NUL follows the text. A null BSTR is the
// empty text.
using BSTR = char16_t*;

PLAT_EXPORT BSTR SysAllocString(std::u16string_view text);
// 8-bit text (each byte one character, as the system's 8-bit texts are).
PLAT_EXPORT BSTR SysAllocString8(std::string_view text);
// A BSTR of `length` characters, all NUL; null when the length is too large.
PLAT_EXPORT BSTR SysAllocStringLen(uint32_t length);
PLAT_EXPORT void SysFreeString(BSTR text);  // null: nothing
PLAT_EXPORT uint32_t SysStringLen(const char16_t* text);      // characters; 0 for null
PLAT_EXPORT uint32_t SysStringByteLen(const char16_t* text);  // bytes; 0 for null
PLAT_EXPORT std::u16string_view BstrView(const char16_t* text);
// The text as 8-bit characters; a character above 0xFF becomes "?".
PLAT_EXPORT std::string BstrTo8Bit(const char16_t* text);

// Variant types (the VT_ numbers of automation).
enum VarType : uint16_t {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_UI1 = 17,
  VT_INT = 22,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
};

struct SafeArrayBound {
  uint32_t elements = 0;
  int32_t lowerBound = 0;
};

// One-dimensional; created and destroyed only through the functions below.
struct SafeArray {
  uint16_t dims = 1;
  uint16_t features = 0;
  uint32_t elementSize = 0;
  uint32_t locks = 0;
  void* data = nullptr;
  SafeArrayBound bound;
  uint16_t vt = VT_EMPTY;  // element type
};

// A vector of `count` zeroed elements of type VT_UI1, VT_I2, VT_I4, VT_INT,
// VT_R8, VT_BOOL or VT_BSTR; null for any other type or when memory is short.
PLAT_EXPORT SafeArray* SafeArrayCreateVector(uint16_t vt, int32_t lowerBound, uint32_t count);
// Frees the array and what its elements own; DISP_E_ARRAYISLOCKED while accessed.
PLAT_EXPORT HRESULT SafeArrayDestroy(SafeArray* array);
PLAT_EXPORT HRESULT SafeArrayAccessData(SafeArray* array, void** data);
PLAT_EXPORT HRESULT SafeArrayUnaccessData(SafeArray* array);
PLAT_EXPORT HRESULT SafeArrayGetLBound(const SafeArray* array, int32_t* bound);
PLAT_EXPORT HRESULT SafeArrayGetUBound(const SafeArray* array, int32_t* bound);  // lower + count - 1
PLAT_EXPORT uint32_t SafeArrayCount(const SafeArray* array);                       // 0 for null
// A deep copy (BSTR elements copied); null for null.
PLAT_EXPORT SafeArray* SafeArrayCopy(const SafeArray* array);

struct Variant;
// Frees what the variant owns (BSTR, array, a reference) and makes it VT_EMPTY.
PLAT_EXPORT HRESULT VariantClear(Variant* v);

struct Variant {
  uint16_t vt = VT_EMPTY;
  union {
    int16_t iVal;
    int32_t lVal;
    uint8_t bVal;
    int16_t boolVal;  // -1 true, 0 false
    double dblVal;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SafeArray* parray;
    void* byref;  // with VT_BYREF: the caller's storage of the base type
  };
  Variant() : dblVal(0) {}
  ~Variant() { VariantClear(this); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
};

PLAT_EXPORT void VariantInit(Variant* v);
// `dest` cleared, then a deep copy of `src`.
PLAT_EXPORT HRESULT VariantCopy(Variant* dest, const Variant* src);

}  // namespace plat
