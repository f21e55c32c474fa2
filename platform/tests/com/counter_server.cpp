// A tiny in-process server: one class, Counter, behind ICounter.
#include <string>

#include "counter.h"
#include "plat/com_server.h"
#include "plat/export.h"
#include "plat/paths.h"

namespace {

// Every Counter and factory made here takes this counter. DllCanUnloadNow asks it whether the
// library is idle.
plat::ModuleCount g_module;

class Counter final : public comtest::ICounter, public plat::RefCounted<Counter> {
 public:
  explicit Counter(plat::ModuleCount* module) : RefCounted(module) {}
  plat::HRESULT QueryInterface(const plat::IID& iid, void** out) override {
    if (!out) return plat::E_POINTER;
    // IUnknown and ICounter both hand out the same ICounter pointer. The AddRef gives the caller
    // its own reference.
    if (iid == plat::IID_IUnknown || iid == comtest::kICounterIid) {
      *out = static_cast<comtest::ICounter*>(this);
      AddRef();
      return plat::S_OK;
    }
    *out = nullptr;
    return plat::E_NOINTERFACE;
  }
  uint32_t AddRef() override { return AddRefImpl(); }
  uint32_t Release() override { return ReleaseImpl(); }
  plat::HRESULT Add(int32_t value) override {
    total_ += value;
    return plat::S_OK;
  }
  plat::HRESULT Total(int32_t* total) override {
    if (!total) return plat::E_POINTER;
    *total = total_;
    return plat::S_OK;
  }
  plat::HRESULT TotalText(plat::BSTR* text) override {
    if (!text) return plat::E_POINTER;
    *text = plat::SysAllocString8(std::to_string(total_));
    return *text ? plat::S_OK : plat::E_OUTOFMEMORY;
  }

 private:
  int32_t total_ = 0;
};

plat::ComClassInfo Info() {
  plat::ComClassInfo c;
  c.clsid = comtest::kCounterClsid;
  c.description = "Counter Class";
  c.progId = "ComTest.Counter.1";
  c.versionIndependentProgId = "ComTest.Counter";
  // Info lives in this library, so the path found from its address is this server's own file,
  // which is what the registration records.
  c.serverPath = plat::paths::ModulePath(reinterpret_cast<const void*>(&Info));
  c.libId = comtest::kCounterLibId;
  c.libVersion = "1.0";
  c.libHelp = "ComTest Library";
  c.interfaces = {{comtest::kICounterIid, "ICounter"}};
  return c;
}

}  // namespace

extern "C" PLAT_EXPORT plat::HRESULT DllGetClassObject(const plat::CLSID* clsid, const plat::IID* iid, void** out) {
  if (!clsid || !iid || !out) return plat::E_POINTER;
  *out = nullptr;
  if (!(*clsid == comtest::kCounterClsid)) return plat::CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new plat::ClassFactory<Counter>(&g_module);
  const plat::HRESULT hr = factory->QueryInterface(*iid, out);
  factory->Release();
  return hr;
}

// LoadRegTypeLib needs this export. libNoFactory.so lacks it, so that server counts as no library.
extern "C" PLAT_EXPORT plat::HRESULT DllGetTypeLib(plat::ITypeLib** out) {
  return plat::CreateTypeLib(comtest::CounterTypeLib(), out);
}

// S_FALSE is returned while any object counted by g_module is still alive.
extern "C" PLAT_EXPORT plat::HRESULT DllCanUnloadNow() { return g_module.Idle() ? plat::S_OK : plat::S_FALSE; }
extern "C" PLAT_EXPORT plat::HRESULT DllRegisterServer() { return plat::RegisterComClass(Info()); }
extern "C" PLAT_EXPORT plat::HRESULT DllUnregisterServer() { return plat::UnregisterComClass(Info()); }
