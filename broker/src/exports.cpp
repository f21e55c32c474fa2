// Exports of libdevbroker.so: the COM-style server entries and the C interface
// over one broker object. No exception crosses an export.
#include <cstring>
#include <new>

#include "broker_object.h"
#include "devbroker.h"
#include "type_library.h"

namespace {

using devbroker::CDevBrokerObj;
using devbroker::CScannerDlg;

// Counts the module's live objects and factories; both the class factory and devbrokerCreate are
// handed it, and DllCanUnloadNow reports S_OK only while it is idle.
plat::ModuleCount g_module;

// Runs an export's body and turns any escaping exception into a result code: allocation failure
// becomes E_OUTOFMEMORY, anything else E_UNEXPECTED.
template <class Fn>
int32_t Guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return plat::E_OUTOFMEMORY;
  } catch (...) {
    return plat::E_UNEXPECTED;
  }
}

// The handle devbrokerCreate hands out is the CDevBrokerObj pointer itself, so this cast only
// undoes that one.
CDevBrokerObj* Object(DevBroker* broker) { return reinterpret_cast<CDevBrokerObj*>(broker); }

// Enrolment through the C interface: the template into the caller's buffer.
int32_t EnrolInto(DevBroker* broker, bool single, bool byteForm, uint8_t* data, int32_t capacity, int32_t* dataSize,
                  int32_t* dataValue) {
  if (!broker || !data || !dataSize || !dataValue) return plat::E_POINTER;
  // The buffer must hold at least DEVBROKER_TEMPLATE_BYTES before any scan starts, so a small
  // buffer fails with E_INVALIDARG without touching the object.
  if (capacity < DEVBROKER_TEMPLATE_BYTES) return plat::E_INVALIDARG;
  return Guarded([&] {
    CDevBrokerObj* o = Object(broker);
    // The byte forms write straight into the caller's buffer; the others fill a variant whose byte
    // array is copied over afterwards.
    if (byteForm) return single ? o->GetSimpleFingerDataByte(data, dataSize, dataValue)
                                : o->GetOptimizedFingerDataByte(data, dataSize, dataValue);
    plat::Variant v;
    const plat::HRESULT hr = single ? o->GetSimpleFingerData(&v, dataSize, dataValue)
                                    : o->GetOptimizedFingerData(&v, dataSize, dataValue);
    // Only a byte safe array is copied; any other variant leaves the buffer untouched while the
    // method's result is still returned.
    if (v.vt == (plat::VT_ARRAY | plat::VT_UI1) && v.parray)
      std::memcpy(data, v.parray->data, plat::SafeArrayCount(v.parray));
    return hr;
  });
}

// The image into the caller's buffer when it holds width x height bytes.
bool FitsImage(int32_t capacity, int32_t width, int32_t height) {
  // The product is taken in 64 bits so large dimensions cannot overflow: 70000 x 70000 is 4.9e9,
  // which no int32 capacity passes; a negative capacity always fails.
  return capacity >= 0 && static_cast<int64_t>(width) * height <= capacity;
}

}  // namespace

extern "C" {

DEVBROKER_API int32_t DllGetClassObject(const void* clsid, const void* iid, void** out) {
  if (!clsid || !iid || !out) return plat::E_POINTER;
  *out = nullptr;
  return Guarded([&] {
    // Only the broker's class is served; any other CLSID returns CLASS_E_CLASSNOTAVAILABLE before
    // anything is allocated.
    if (!(*static_cast<const plat::CLSID*>(clsid) == devbroker::CLSID_DevBrokerObj))
      return plat::CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new plat::ClassFactory<CDevBrokerObj>(&g_module);
    const plat::HRESULT hr = factory->QueryInterface(*static_cast<const plat::IID*>(iid), out);
    // With COM reference counting the query takes its own reference, so dropping the creation
    // reference here leaves the caller's as the only one, and a failed query frees the factory.
    factory->Release();
    return hr;
  });
}

DEVBROKER_API int32_t DllGetTypeLib(void** out) {
  if (!out) return plat::E_POINTER;
  *out = nullptr;
  return Guarded([&] {
    plat::ITypeLib* lib = devbroker::BrokerTypeLibObject();
    if (!lib) return plat::E_OUTOFMEMORY;
    // The caller gets its own reference to the shared type library and must release it.
    lib->AddRef();
    *out = lib;
    return plat::S_OK;
  });
}

DEVBROKER_API int32_t DllCanUnloadNow(void) { return g_module.Idle() ? plat::S_OK : plat::S_FALSE; }

DEVBROKER_API int32_t DllRegisterServer(void) {
  return Guarded([] { return plat::RegisterComClass(devbroker::BrokerClassInfo()); });
}

DEVBROKER_API int32_t DllUnregisterServer(void) {
  return Guarded([] { return plat::UnregisterComClass(devbroker::BrokerClassInfo()); });
}

DEVBROKER_API int32_t devbrokerCreate(DevBroker** out) {
  if (!out) return plat::E_POINTER;
  *out = nullptr;
  return Guarded([&] {
    *out = reinterpret_cast<DevBroker*>(new CDevBrokerObj(&g_module));
    return plat::S_OK;
  });
}

DEVBROKER_API void devbrokerRelease(DevBroker* broker) {
  // Release's count goes through Guarded only so that exceptions are caught; the value is dropped.
  if (broker) Guarded([&] { return static_cast<int32_t>(Object(broker)->Release()); });
}

DEVBROKER_API int32_t devbrokerRegisterCOM(DevBroker* broker, const char* ip, int32_t port, const char* reqHandler,
                                           int32_t locationId, int32_t* handle) {
  if (!broker || !ip || !reqHandler) return plat::E_POINTER;
  return Guarded([&] {
    // The 8-bit strings are turned into BSTRs for the COM method and freed after it returns,
    // whatever its result.
    plat::BSTR bIp = plat::SysAllocString8(ip), bHandler = plat::SysAllocString8(reqHandler);
    const plat::HRESULT hr = Object(broker)->RegisterCOM(bIp, port, bHandler, locationId, handle, nullptr);
    plat::SysFreeString(bIp);
    plat::SysFreeString(bHandler);
    return hr;
  });
}

DEVBROKER_API int32_t devbrokerScanSinglePrint(DevBroker* broker, int32_t scanMode) {
  if (!broker) return plat::E_POINTER;
  return Guarded([&] { return Object(broker)->ScanSinglePrint(scanMode); });
}

DEVBROKER_API int32_t devbrokerGetSimpleFingerData(DevBroker* b, uint8_t* d, int32_t c, int32_t* s, int32_t* v) {
  return EnrolInto(b, true, false, d, c, s, v);
}
DEVBROKER_API int32_t devbrokerGetOptimizedFingerData(DevBroker* b, uint8_t* d, int32_t c, int32_t* s, int32_t* v) {
  return EnrolInto(b, false, false, d, c, s, v);
}
DEVBROKER_API int32_t devbrokerGetSimpleFingerDataByte(DevBroker* b, uint8_t* d, int32_t c, int32_t* s, int32_t* v) {
  return EnrolInto(b, true, true, d, c, s, v);
}
DEVBROKER_API int32_t devbrokerGetOptimizedFingerDataByte(DevBroker* b, uint8_t* d, int32_t c, int32_t* s,
                                                          int32_t* v) {
  return EnrolInto(b, false, true, d, c, s, v);
}

DEVBROKER_API int32_t devbrokerGetFingerImage(DevBroker* broker, uint8_t* image, int32_t capacity, int32_t* width,
                                              int32_t* height, int32_t* resolution, int32_t* size) {
  if (!broker || !width || !height || !resolution || !size) return plat::E_POINTER;
  return Guarded([&] {
    // A null variant asks only for the dimensions; the pixels are then read from the object's own
    // image copy.
    const plat::HRESULT hr = Object(broker)->GetFingerImage(nullptr, width, height, resolution, size);
    const auto& copy = Object(broker)->ImageCopy();
    // A null image buffer lets a caller learn width and height first, then call again with a
    // buffer of that size.
    if (image && !copy.empty()) {
      if (!FitsImage(capacity, *width, *height)) return plat::E_INVALIDARG;
      std::memcpy(image, copy.data(), copy.size());
    }
    return hr;
  });
}

DEVBROKER_API int32_t devbrokerGetFingerImageByte(DevBroker* broker, uint8_t* image, int32_t capacity, int32_t* width,
                                                  int32_t* height, int32_t* resolution, int32_t* size) {
  if (!broker || !image || !width || !height || !resolution || !size) return plat::E_POINTER;
  return Guarded([&] {
    int32_t w = 0, h = 0, r = 0, s = 0;
    Object(broker)->GetFingerImageInfo(&w, &h, &r, &s);
    // The capacity is checked against the current image's dimensions before the object writes, so
    // a small buffer fails with E_INVALIDARG and nothing is written.
    if (!FitsImage(capacity, w, h)) return plat::E_INVALIDARG;
    return Object(broker)->GetFingerImageByte(image, width, height, resolution, size);
  });
}

DEVBROKER_API int32_t devbrokerGetFingerImageInfo(DevBroker* broker, int32_t* width, int32_t* height,
                                                  int32_t* resolution, int32_t* size) {
  if (!broker) return plat::E_POINTER;
  return Guarded([&] { return Object(broker)->GetFingerImageInfo(width, height, resolution, size); });
}

DEVBROKER_API int32_t devbrokerSetResultCallback(DevBroker* broker, DevBrokerResultCallback callback, void* user) {
  if (!broker) return plat::E_POINTER;
  return Guarded([&] {
    // A null callback leaves the sink empty, which replaces any sink set earlier.
    CScannerDlg::ResultSink sink;
    if (callback)
      sink = [callback, user](uint32_t message, const std::string& id, const std::string& text) {
        callback(user, static_cast<int32_t>(message), id.c_str(), text.c_str());
      };
    Object(broker)->SetResultSink(std::move(sink));
    return plat::S_OK;
  });
}

DEVBROKER_API int32_t devbrokerIdentifyQuick(DevBroker* broker, int32_t locationId, int32_t requestorId) {
  if (!broker) return plat::E_POINTER;
  return Guarded([&] { return Object(broker)->IdentifyQuick(locationId, requestorId); });
}

DEVBROKER_API int32_t devbrokerVerifyQuick(DevBroker* broker, const char* id, int32_t requestorId) {
  if (!broker || !id) return plat::E_POINTER;
  return Guarded([&] {
    plat::BSTR bId = plat::SysAllocString8(id);
    const plat::HRESULT hr = Object(broker)->VerifyQuick(bId, requestorId);
    plat::SysFreeString(bId);
    return hr;
  });
}

DEVBROKER_API int32_t devbrokerStartActiveIdentification(DevBroker* broker, int32_t locationId, int32_t requestorId) {
  if (!broker) return plat::E_POINTER;
  return Guarded([&] { return Object(broker)->StartActiveIdentification(locationId, requestorId); });
}

DEVBROKER_API int32_t devbrokerStopActiveIdentification(DevBroker* broker) {
  if (!broker) return plat::E_POINTER;
  return Guarded([&] { return Object(broker)->StopActiveIdentification(); });
}

DEVBROKER_API int32_t devbrokerGetScanners(DevBroker* broker, int32_t* numberOfScanners) {
  if (!broker) return plat::E_POINTER;
  return Guarded([&] { return Object(broker)->GetScanners(numberOfScanners); });
}

DEVBROKER_API int32_t devbrokerGetActiveRequestorID(DevBroker* broker) {
  // A null handle gives 0 rather than an error code, as these two exports return plain values.
  return broker ? Guarded([&] { return Object(broker)->GetActiveRequestorID(); }) : 0;
}

DEVBROKER_API int32_t devbrokerGetWindowAlignment(DevBroker* broker) {
  return broker ? Guarded([&] { return Object(broker)->GetWindowAlignment(); }) : 0;
}

}  // extern "C"
