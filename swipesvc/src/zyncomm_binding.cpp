/*
 * Loads the transport library once per process for each file name and binds its 26 entry points
 * into a table of function pointers. The constructor loads, binds each entry point and then
 * initialises the library; the destructor cleans it up but never unloads it. Each wrapper calls
 * through the table or returns a fallback when its slot is null, so a missing library or entry
 * point gives fallback results instead of a call through null. boundCount counts the non-null
 * slots.
 */
#include "zyncomm_binding.h"

#include <map>
#include <mutex>

#include "plat/library.h"
#include "vutil/vtrace.h"

namespace zynsvc {

namespace {

// A library loaded here stays loaded for the life of the process, one handle
// per file name: it keeps storage for the process's life (its state, trace and
// shared objects), which an unload would leave behind.
const plat::Library* loadOnce(const std::string& name) {
  // The map is allocated and never freed, so it and its libraries outlive static destruction; the
  // mutex serialises concurrent constructors.
  static std::mutex m;
  static auto* loaded = new std::map<std::string, plat::Library*>;
  std::lock_guard lock(m);
  auto it = loaded->find(name);
  // Only successful loads are stored, so a name that failed to load is tried again on each later
  // construction.
  if (it != loaded->end()) return it->second;
  plat::LibraryError error = plat::LibraryError::None;
  plat::Library library = plat::Library::Open(name, reinterpret_cast<const void*>(&loadOnce), &error);
  if (!library.IsOpen()) {
    vutil::tracef(vutil::kChTransport | vutil::kError, false, "zynCommLib: LoadLibrary(%s) failed: %s %s",
                  name.c_str(), plat::ToString(error), plat::Library::LastLoaderMessage().c_str());
    return nullptr;
  }
  // The opened library is moved to the heap and owned by the map for the life of the process.
  return loaded->emplace(name, new plat::Library(std::move(library))).first->second;
}

}  // namespace

ZynCommBinding::ZynCommBinding(const std::string& libraryName) : name_(libraryName) {
  const plat::Library* library = loadOnce(libraryName);
  // On failure loaded_ stays false and every slot stays null from table_{}, so every wrapper
  // answers its fallback.
  if (!library) return;
  loaded_ = true;
  // The slot's function-pointer type is the Bind argument; an entry point that is not found is
  // traced and its slot left null.
  auto bind = [&](auto& slot, const char* name) {
    slot = library->Bind<std::remove_reference_t<decltype(slot)>>(name);
    if (!slot)
      vutil::tracef(vutil::kChTransport | vutil::kError, false, "zynCommLib: GetProcAddress(%s) failed", name);
  };
  Table& t = table_;
  bind(t.initializeLibrary, "zynCommInitializeLibrary");
  bind(t.cleanupLibrary, "zynCommCleanupLibrary");
  bind(t.newDevice, "zynCommNewDevice");
  bind(t.deleteDevice, "zynCommDeleteDevice");
  bind(t.newDeviceIterator, "zynCommNewDeviceIterator");
  bind(t.nextDevice, "zynCommNextDevice");
  bind(t.getDeviceName, "zynCommGetDeviceName");
  bind(t.deleteDeviceIterator, "zynCommDeleteDeviceIterator");
  bind(t.connectDevice, "zynCommConnectDevice");
  bind(t.bulkRead, "zynCommBulkRead");
  bind(t.bulkWrite, "zynCommBulkWrite");
  bind(t.resetEndpoint, "zynCommResetEndpoint");
  bind(t.resetDevice, "zynCommResetDevice");
  bind(t.setFeature, "zynCommSetFeature");
  bind(t.getDeviceDescriptor, "zynCommGetDeviceDescriptor");
  bind(t.getConfigurationDescriptor, "zynCommGetConfigurationDescriptor");
  bind(t.cancelIo, "zynCommCancelIo");
  bind(t.acquireConfigLock, "zynCommAcquireConfigLock");
  bind(t.releaseConfigLock, "zynCommReleaseConfigLock");
  bind(t.selectConfiguration, "zynCommSelectConfiguration");
  bind(t.selectSimpleConfiguration, "zynCommSelectSimpleConfiguration");
  bind(t.vendorRead, "zynCommVendorRead");
  bind(t.vendorWrite, "zynCommVendorWrite");
  bind(t.getFriendlyName, "zynCommGetFriendlyName");
  bind(t.setRawOutputFile, "zynCommSetRawOutputFile");
  // The only entry point whose exported name lacks the zynComm prefix.
  bind(t.getOverlappedResult, "zynGetOverlappedResult");
  // Called through the table, not the wrapper, since the wrapper's fallback would add nothing
  // here.
  if (t.initializeLibrary) t.initializeLibrary();
}

ZynCommBinding::~ZynCommBinding() {
  // Each binding initialises in its constructor and cleans up here, so two bindings of one library
  // make two initialise and two cleanup calls on the same loaded copy.
  if (table_.cleanupLibrary) table_.cleanupLibrary();
}

int ZynCommBinding::boundCount() const {
  // Reads the table as an array of 26 pointers; this rests on the static_assert that Table is
  // exactly 26 pointer-sized slots, so adding an entry point means updating kEntryPoints.
  const auto* slots = reinterpret_cast<void* const*>(&table_);
  int n = 0;
  for (int i = 0; i < kEntryPoints; ++i) n += slots[i] != nullptr;
  return n;
}

// Each wrapper passes its arguments through, or answers `missing` when the
// entry point is not bound.
#define ZYN_CALL(slot, missing, ...) return table_.slot ? table_.slot(__VA_ARGS__) : missing

// Fallbacks: 0 for int results, null for pointers, an empty string for getDeviceName.
int ZynCommBinding::initializeLibrary() { ZYN_CALL(initializeLibrary, 0); }
int ZynCommBinding::cleanupLibrary() { ZYN_CALL(cleanupLibrary, 0); }
zynCommDevice* ZynCommBinding::newDevice(void* context) { ZYN_CALL(newDevice, nullptr, context); }
// Void entry points cannot use the macro, which returns a value; a missing slot simply does
// nothing.
void ZynCommBinding::deleteDevice(zynCommDevice* device) {
  if (table_.deleteDevice) table_.deleteDevice(device);
}
zynCommDeviceIterator* ZynCommBinding::newDeviceIterator(const char* filter) {
  ZYN_CALL(newDeviceIterator, nullptr, filter);
}
int ZynCommBinding::nextDevice(zynCommDeviceIterator* it) { ZYN_CALL(nextDevice, 0, it); }
const char* ZynCommBinding::getDeviceName(zynCommDeviceIterator* it) { ZYN_CALL(getDeviceName, "", it); }
void ZynCommBinding::deleteDeviceIterator(zynCommDeviceIterator* it) {
  if (table_.deleteDeviceIterator) table_.deleteDeviceIterator(it);
}
int ZynCommBinding::connectDevice(zynCommDevice* device, const char* path) { ZYN_CALL(connectDevice, 0, device, path); }
// Arguments are forwarded in the declared order; buffer, bytes and overlapped reach the library
// unchanged.
int ZynCommBinding::bulkRead(zynCommDevice* device, uint32_t selector, uint32_t pipe, uint32_t flags, void* buffer,
                             uint32_t length, uint32_t* bytes, ZYN_OVERLAPPED* overlapped) {
  ZYN_CALL(bulkRead, 0, device, selector, pipe, flags, buffer, length, bytes, overlapped);
}
int ZynCommBinding::bulkWrite(zynCommDevice* device, uint32_t selector, uint32_t pipe, uint32_t flags,
                              const void* buffer, uint32_t length, ZYN_OVERLAPPED* overlapped) {
  ZYN_CALL(bulkWrite, 0, device, selector, pipe, flags, buffer, length, overlapped);
}
int ZynCommBinding::resetEndpoint(zynCommDevice* device, uint32_t a, uint32_t b) { ZYN_CALL(resetEndpoint, 0, device, a, b); }
int ZynCommBinding::resetDevice(zynCommDevice* device) { ZYN_CALL(resetDevice, 0, device); }
int ZynCommBinding::setFeature(zynCommDevice* device, uint16_t a, uint16_t b, uint16_t c) {
  ZYN_CALL(setFeature, 0, device, a, b, c);
}
int ZynCommBinding::getDeviceDescriptor(zynCommDevice* device, void* buffer) {
  ZYN_CALL(getDeviceDescriptor, 0, device, buffer);
}
int ZynCommBinding::getConfigurationDescriptor(zynCommDevice* device, void* buffer, uint32_t length,
                                               uint32_t* bytes) {
  ZYN_CALL(getConfigurationDescriptor, 0, device, buffer, length, bytes);
}
int ZynCommBinding::cancelIo(zynCommDevice* device) { ZYN_CALL(cancelIo, 0, device); }
int ZynCommBinding::acquireConfigLock(zynCommDevice* device) { ZYN_CALL(acquireConfigLock, 0, device); }
int ZynCommBinding::releaseConfigLock(zynCommDevice* device) { ZYN_CALL(releaseConfigLock, 0, device); }
int ZynCommBinding::selectConfiguration(zynCommDevice* device) { ZYN_CALL(selectConfiguration, 0, device); }
int ZynCommBinding::selectSimpleConfiguration(zynCommDevice* device, uint32_t configIndex, uint32_t interfaceNumber,
                                              uint32_t alternateSetting) {
  ZYN_CALL(selectSimpleConfiguration, 0, device, configIndex, interfaceNumber, alternateSetting);
}
int ZynCommBinding::vendorRead(zynCommDevice* device, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3,
                               uint32_t w4, void* buffer, uint32_t length, ZYN_OVERLAPPED* overlapped) {
  ZYN_CALL(vendorRead, 0, device, w0, w1, w2, w3, w4, buffer, length, overlapped);
}
int ZynCommBinding::vendorWrite(zynCommDevice* device, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3,
                                uint32_t w4, const void* buffer, uint32_t length, ZYN_OVERLAPPED* overlapped) {
  ZYN_CALL(vendorWrite, 0, device, w0, w1, w2, w3, w4, buffer, length, overlapped);
}
int ZynCommBinding::getFriendlyName(const char* path, char* out) { ZYN_CALL(getFriendlyName, 0, path, out); }
int ZynCommBinding::setRawOutputFile(const char* path) { ZYN_CALL(setRawOutputFile, 0, path); }
// Bound to the zynGetOverlappedResult export; with no library it answers 0 and leaves *bytes
// untouched.
int ZynCommBinding::getOverlappedResult(zynCommDevice* device, ZYN_OVERLAPPED* overlapped, uint32_t* bytes,
                                        int wait) {
  ZYN_CALL(getOverlappedResult, 0, device, overlapped, bytes, wait);
}

#undef ZYN_CALL

}  // namespace zynsvc
