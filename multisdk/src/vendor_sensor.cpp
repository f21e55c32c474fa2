/*
 * Holds what the vendor sensor classes share: binding a library's entry points all or nothing, the
 * common start and end of every Open, and the teardown their destructors run.
 */
#include "vendor_sensors.h"

#include <string>
#include <string_view>

namespace hollis {

bool BindLibrary(plat::Library& library, const char* name, const char* const* names, void** slots, int count) {
  library = plat::Library::Open(name, reinterpret_cast<const void*>(&BindLibrary));
  bool all = library.IsOpen();
  for (int i = 0; i < count && all; ++i) {
    slots[i] = library.Symbol(names[i]);
    // For example, a missing "?Foo@@YAXXZ" is looked up again as "Foo", the text between the '?'
    // and the first '@'.
    if (!slots[i] && names[i][0] == '?') {
      const std::string_view decorated(names[i] + 1);
      slots[i] = library.Symbol(std::string(decorated.substr(0, decorated.find('@'))).c_str());
    }
    all = slots[i] != nullptr;
  }
  if (!all) {
    for (int i = 0; i < count; ++i) slots[i] = nullptr;
    library.Close();
  }
  return all;
}

int CVendorSensor::BeginOpen(int keepCallbacks) {
  if (status_ == kStatusOpen) return 0;
  // A lost device is closed and marked disconnected, so the open sequence below runs again.
  if (status_ == kStatusLost) {
    Close();
    status_ = kStatusDisconnected;
  }
  const int status = status_;
  if (status != kStatusLoaded && status != kStatusOpenFailed && status != kStatusDisconnected) {
    error_ = kMissing;
    return kMissing;
  }
  if (!keepCallbacks) ClearCBTable();
  // The library is bound again only when a disconnection gave it back.
  if (status == kStatusDisconnected && !library_.IsOpen() && !Bind()) {
    status_ = kStatusNoLibrary;
    error_ = kMissing;
    return kMissing;
  }
  return 1;
}

int CVendorSensor::EndOpen(int vendor, int error) {
  vendorCode_ = vendor;
  status_ = error == kOk ? kStatusOpen : error == kDisconnected ? kStatusDisconnected : kStatusOpenFailed;
  error_ = error;
  return error;
}

void CVendorSensor::Shutdown() {
  // The read is stopped and its thread joined before the device is closed, so the thread never
  // calls into a closed library.
  StopRead(1);
  JoinReadThread();
  if (status_ == kStatusOpen || status_ == kStatusLost) Close();
  library_.Close();
  status_ = kStatusDestroyed;
}

}  // namespace hollis
