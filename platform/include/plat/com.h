// COM-style objects: HRESULT codes, GUIDs, the IUnknown contract
// (QueryInterface / AddRef / Release), class factories, IDispatch, a small
// reference-holding pointer and a base that implements the counting.
//
// Interfaces are C++ classes with pure virtual methods; an object hands out
// pointers to the interfaces it implements and lives until its count drops to
// 0. Text and automation types (BSTR, VARIANT, SAFEARRAY) are in com_types.h,
// class registration and creation through the registry in com_server.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "plat/export.h"

namespace plat {

using HRESULT = int32_t;
using DISPID = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006);
inline constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000E);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = static_cast<HRESULT>(0x8002000D);
inline constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000B);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
inline constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3);
inline constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8);
inline constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9);
inline constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201);
inline constexpr HRESULT SELFREG_E_TYPELIB = static_cast<HRESULT>(0x80040200);

inline constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
inline constexpr bool Failed(HRESULT hr) { return hr < 0; }

// A 128-bit class, interface or library id; text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};

  friend bool operator==(const Guid&, const Guid&) = default;
  // Upper-case hexadecimal in braces.
  PLAT_EXPORT std::string ToString() const;
  // The braced form (braces optional, hexadecimal without case); nullopt for anything else.
  PLAT_EXPORT static std::optional<Guid> Parse(std::string_view text);
};
using IID = Guid;
using CLSID = Guid;

inline constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IDispatch{0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class IUnknown {
 public:
  // Stores an AddRef-ed pointer to the asked interface in *out, or null with E_NOINTERFACE.
  virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

class IClassFactory : public IUnknown {
 public:
  // `outer` must be null: aggregation is not offered (CLASS_E_NOAGGREGATION).
  virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) = 0;
  // Counts a lock on the server module (DllCanUnloadNow answers S_FALSE while one is held).
  virtual HRESULT LockServer(bool lock) = 0;

 protected:
  ~IClassFactory() = default;
};

struct Variant;
class ITypeInfo;

// Late-bound calls: type information, names to dispatch ids, and calls by id.
// Arguments come in call order (the first parameter first); an [out]
// parameter is passed as a by-reference variant (VT_BYREF | type) that points
// at the caller's storage. Type information is in com_typeinfo.h.
class IDispatch : public IUnknown {
 public:
  // 1 when the object describes itself (GetTypeInfo), else 0.
  virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
  // The description of the object's dispatch interface (index 0, any locale).
  virtual HRESULT GetTypeInfo(uint32_t index, uint32_t lcid, ITypeInfo** info) = 0;
  // names[0] a method, names[1..] its parameters, without case: the method's
  // dispatch id and the parameters' positions; DISP_E_UNKNOWNNAME when one is
  // unknown (its id DISPID_UNKNOWN, -1).
  virtual HRESULT GetIDsOfNames(const std::u16string_view* names, uint32_t count, uint32_t lcid, DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID id, Variant* args, uint32_t argCount, Variant* result) = 0;

  // The dispatch id of one method.
  HRESULT GetIDOfName(std::u16string_view name, DISPID* id) { return GetIDsOfNames(&name, 1, 0, id); }

 protected:
  ~IDispatch() = default;
};

// Holds one reference to an interface; copies AddRef, destruction releases.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes over a reference the caller already holds.
  static ComPtr Attach(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComPtr() { Reset(); }

  void Reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out parameters: releases the held pointer and gives its slot.
  void** Out() {
    Reset();
    return reinterpret_cast<void**>(&p_);
  }
  // The same for out parameters of the interface's own type.
  T** ReleaseAndGetAddressOf() {
    Reset();
    return &p_;
  }
  T* Detach() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

// Counts the live objects and server locks of one server module, for DllCanUnloadNow.
class ModuleCount {
 public:
  void Up() { count_.fetch_add(1); }
  void Down() { count_.fetch_sub(1); }
  bool Idle() const { return count_.load() == 0; }

 private:
  std::atomic<long> count_{0};
};

// The reference count of an object: starts at 1 for its creator; the object
// deletes itself at 0. `module` (optional) counts the object as live.
template <class Derived>
class RefCounted {
 public:
  explicit RefCounted(ModuleCount* module = nullptr) : module_(module) {
    if (module_) module_->Up();
  }
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  uint32_t AddRefImpl() { return static_cast<uint32_t>(refs_.fetch_add(1) + 1); }
  uint32_t ReleaseImpl() {
    const long left = refs_.fetch_sub(1) - 1;
    if (left == 0) {
      ModuleCount* module = module_;
      delete static_cast<Derived*>(this);
      if (module) module->Down();
    }
    return static_cast<uint32_t>(left);
  }

 protected:
  ~RefCounted() = default;

 private:
  std::atomic<long> refs_{1};
  ModuleCount* module_;
};

}  // namespace plat
