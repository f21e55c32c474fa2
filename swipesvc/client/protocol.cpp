#include "protocol.h"

namespace zynsvc {

const char* requestName(uint32_t requestType) {
  static const char* const names[] = {
      "SendCommand", "SendIOCTL", "EnumerateUnits", "CheckUnit", "OpenUnit",
      "CloseUnit", "ResetUnit", "BulkReadAbort", "GetSensorInfo", "AddNotificationClient",
      "RemoveNotificationClient", "Unknown", "GetSensorMap", "AddTTAListener", "RmvTTAListener"};
  return requestType < sizeof names / sizeof names[0] ? names[requestType] : "Unknown";
}

// Only codes that take no buffers and cannot reach the device's data pipes:
// the driver's control operation hands the code to the kernel driver as it is.
bool clientControlCodeAllowed(uint32_t code) {
  return code == kIoctlDisableSelectiveSuspend || code == kIoctlEnableSelectiveSuspend ||
         code == kIoctlResetDevice;
}

}  // namespace zynsvc
