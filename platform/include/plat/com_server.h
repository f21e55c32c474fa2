// In-process COM servers: class registration in the platform registry and
// object creation through it.
//
// Registration writes, under HKEY_LOCAL_MACHINE\SOFTWARE\Classes (the
// machine's class root):
//   CLSID\{clsid}                  (default) description
//     ProgID                       (default) the versioned ProgID
//     VersionIndependentProgID     (default) the ProgID without version
//     Programmable                 (key only)
//     InprocServer32               (default) the library's path, ThreadingModel
//     TypeLib                      (default) {libid}
//   <ProgID>                       (default) description; CLSID\(default) {clsid}
//   <version-independent ProgID>   (default) description; CLSID; CurVer\(default) <ProgID>
//   TypeLib\{libid}\<version>      (default) help string; <locale>\linux64\(default) the path
//                                (the locale in hexadecimal, "409" or "0"); FLAGS; HELPDIR
//   Interface\{iid}                (default) interface name; TypeLib\(default) {libid}, Version
//
// CreateInstance reads those keys, loads the library (kept loaded for the rest
// of the process) and asks its exported DllGetClassObject for the class factory.
#pragma once

#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "plat/com.h"
#include "plat/export.h"

namespace plat {

struct ComInterfaceInfo {
  IID iid;
  std::string name;
};

struct ComClassInfo {
  CLSID clsid;
  std::string description;
  std::string progId;                  // "Lib.Class.1"
  std::string versionIndependentProgId;  // "Lib.Class"
  std::string threadingModel = "Apartment";
  std::filesystem::path serverPath;    // the library that serves the class
  // Type library: id, "major.minor" version, locale, help string and the
  // interfaces it describes (com_typeinfo.h reads it back).
  Guid libId;
  std::string libVersion = "1.0";
  uint32_t libLocale = 0;
  std::string libHelp;
  std::vector<ComInterfaceInfo> interfaces;
};

// Writes every key above; SELFREG_E_CLASS when the registry refuses a write.
PLAT_EXPORT HRESULT RegisterComClass(const ComClassInfo& info);
// Deletes the keys of the class, its ProgIDs, type library and interfaces; S_OK
// when they were absent too.
PLAT_EXPORT HRESULT UnregisterComClass(const ComClassInfo& info);

// The class id of "{...}" text, or of a ProgID (a version-independent one
// follows its CurVer when it has no CLSID of its own). CO_E_CLASSSTRING for
// malformed text, REGDB_E_CLASSNOTREG for an unknown ProgID.
PLAT_EXPORT HRESULT ClsidFromText(std::string_view progIdOrClsid, CLSID* clsid);

// The server library registered for the class; REGDB_E_CLASSNOTREG without one.
PLAT_EXPORT HRESULT ServerPathOf(const CLSID& clsid, std::filesystem::path* path);

// CoGetClassObject: the class factory (or another interface of it) of a registered class.
// CO_E_DLLNOTFOUND when the library does not load, CO_E_ERRORINDLL when it lacks
// DllGetClassObject, otherwise the library's own answer.
PLAT_EXPORT HRESULT GetClassObject(const CLSID& clsid, const IID& iid, void** out);

// CoCreateInstance by ProgID or "{clsid}" text: *out receives the interface
// `iid` of a new object (null on failure).
PLAT_EXPORT HRESULT CreateInstance(std::string_view progIdOrClsid, const IID& iid, void** out);
PLAT_EXPORT HRESULT CreateInstance(const CLSID& clsid, const IID& iid, void** out);

// Signatures of a server library's exports.
using DllGetClassObjectFn = HRESULT (*)(const CLSID* clsid, const IID* iid, void** out);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();

// A class factory for a class `T` constructible from a ModuleCount*; T must
// implement QueryInterface and start with one reference.
template <class T>
class ClassFactory final : public IClassFactory, public RefCounted<ClassFactory<T>> {
 public:
  explicit ClassFactory(ModuleCount* module) : RefCounted<ClassFactory<T>>(module), module_(module) {}
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return this->AddRefImpl(); }
  uint32_t Release() override { return this->ReleaseImpl(); }
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    T* object = new (std::nothrow) T(module_);
    if (!object) return E_OUTOFMEMORY;
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release();  // the creator's reference; the caller keeps the asked one
    return hr;
  }
  HRESULT LockServer(bool lock) override {
    if (module_) lock ? module_->Up() : module_->Down();
    return S_OK;
  }

 private:
  ModuleCount* module_;
};

}  // namespace plat
