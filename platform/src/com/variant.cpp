// SAFEARRAY vectors and VARIANT values.
#include <cstdlib>
#include <cstring>
#include <new>

#include "plat/com_types.h"

namespace plat {
namespace {

// Zero marks an element type this vector code does not support, and SafeArrayCreateVector refuses
// it.
uint32_t ElementSize(uint16_t vt) {
  switch (vt) {
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_INT:
      return 4;
    case VT_R8:
      return 8;
    case VT_BSTR:
      return sizeof(BSTR);
    default:
      return 0;
  }
}

}  // namespace

SafeArray* SafeArrayCreateVector(uint16_t vt, int32_t lowerBound, uint32_t count) {
  const uint32_t size = ElementSize(vt);
  // Keeps the data under 0x7FFFFFFF bytes: for VT_R8 that allows at most 268435455 elements.
  if (size == 0 || count > 0x7FFFFFFFu / size) return nullptr;
  auto* array = new (std::nothrow) SafeArray;
  if (!array) return nullptr;
  array->vt = vt;
  array->elementSize = size;
  array->bound = {count, lowerBound};
  // An empty vector still gets one zeroed element so data is never null; zeroing also starts every
  // BSTR slot null.
  array->data = std::calloc(count ? count : 1, size);
  if (!array->data) {
    delete array;
    return nullptr;
  }
  return array;
}

HRESULT SafeArrayDestroy(SafeArray* array) {
  if (!array) return S_OK;
  // An array still locked by SafeArrayAccessData is left untouched.
  if (array->locks > 0) return DISP_E_ARRAYISLOCKED;
  if (array->vt == VT_BSTR) {
    auto* items = static_cast<BSTR*>(array->data);
    for (uint32_t i = 0; i < array->bound.elements; ++i) SysFreeString(items[i]);
  }
  std::free(array->data);
  delete array;
  return S_OK;
}

HRESULT SafeArrayAccessData(SafeArray* array, void** data) {
  if (!array || !data) return E_INVALIDARG;
  // Each access adds a lock that SafeArrayUnaccessData must remove before the array can be
  // destroyed.
  ++array->locks;
  *data = array->data;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SafeArray* array) {
  if (!array) return E_INVALIDARG;
  if (array->locks == 0) return E_UNEXPECTED;
  --array->locks;
  return S_OK;
}

HRESULT SafeArrayGetLBound(const SafeArray* array, int32_t* bound) {
  if (!array || !bound) return E_INVALIDARG;
  *bound = array->bound.lowerBound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(const SafeArray* array, int32_t* bound) {
  if (!array || !bound) return E_INVALIDARG;
  *bound = array->bound.lowerBound + static_cast<int32_t>(array->bound.elements) - 1;
  return S_OK;
}

uint32_t SafeArrayCount(const SafeArray* array) { return array ? array->bound.elements : 0; }

SafeArray* SafeArrayCopy(const SafeArray* array) {
  if (!array) return nullptr;
  SafeArray* copy = SafeArrayCreateVector(array->vt, array->bound.lowerBound, array->bound.elements);
  if (!copy) return nullptr;
  if (array->vt == VT_BSTR) {
    auto* from = static_cast<BSTR*>(array->data);
    auto* to = static_cast<BSTR*>(copy->data);
    for (uint32_t i = 0; i < array->bound.elements; ++i) {
      // Strings are copied deeply and null elements stay null; a single failed copy frees the
      // partial copy.
      if (from[i] && !(to[i] = SysAllocString(BstrView(from[i])))) {
        SafeArrayDestroy(copy);
        return nullptr;
      }
    }
  } else {
    std::memcpy(copy->data, array->data, size_t{array->elementSize} * array->bound.elements);
  }
  return copy;
}

void VariantInit(Variant* v) {
  if (!v) return;
  v->vt = VT_EMPTY;
  v->dblVal = 0;
}

HRESULT VariantClear(Variant* v) {
  if (!v) return E_INVALIDARG;
  // A by-reference value owns nothing and is only reset.
  if (!(v->vt & VT_BYREF)) {
    if (v->vt & VT_ARRAY) {
      const HRESULT hr = SafeArrayDestroy(v->parray);
      // If the array is locked, the variant is left as it was and the error returned.
      if (Failed(hr)) return hr;
    } else if (v->vt == VT_BSTR) {
      SysFreeString(v->bstrVal);
    } else if ((v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) && v->punkVal) {
      v->punkVal->Release();
    }
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(Variant* dest, const Variant* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  // dest is cleared first, so a copy that fails later leaves it VT_EMPTY.
  const HRESULT hr = VariantClear(dest);
  if (Failed(hr)) return hr;
  if (!(src->vt & VT_BYREF) && (src->vt & VT_ARRAY)) {
    dest->parray = SafeArrayCopy(src->parray);
    if (src->parray && !dest->parray) return E_OUTOFMEMORY;
  } else if (src->vt == VT_BSTR) {
    dest->bstrVal = src->bstrVal ? SysAllocString(BstrView(src->bstrVal)) : nullptr;
    if (src->bstrVal && !dest->bstrVal) return E_OUTOFMEMORY;
  } else {
    // Every other type is copied as the first sizeof(double) bytes of its value, with an extra
    // reference taken for interface pointers.
    std::memcpy(static_cast<void*>(&dest->dblVal), &src->dblVal, sizeof(double));
    if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal) src->punkVal->AddRef();
  }
  dest->vt = src->vt;
  return S_OK;
}

}  // namespace plat
