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

uint32_t requestDataBytes(uint32_t requestType) {
  switch (requestType) {
    case kOpenUnit: return 2;                   // the two open flags
    case kRemoveNotificationClient: return 8;   // the client token
    case kSetMouseEmulationSettings: return 28; // seven words
    case kSendCommand: case kSendIOCTL: case kEnumerateUnits: case kCheckUnit: case kCloseUnit:
    case kResetUnit: case kBulkReadAbort: case kGetSensorInfo: case kAddNotificationClient:
    case kSwitchToISPMode: case kGetSensorMap: case kAddTTAListener: case kRmvTTAListener:
    case kGetSensorBaselines: case kGetMouseEmulationSettings: case kCheckUnitWorker:
      return 0;
    default: return sizeof(CommandBox::data);
  }
}

uint32_t replyDataBytes(const CommandBox& box) {
  switch (box.requestType) {
    case kSendCommand: return box.replyLength < kMaxCommandBytes ? box.replyLength : kMaxCommandBytes;
    case kSendIOCTL: case kEnumerateUnits: case kCheckUnit: case kOpenUnit: case kCloseUnit: case kResetUnit:
    case kBulkReadAbort: case kRemoveNotificationClient: case kSwitchToISPMode: case kAddTTAListener:
    case kRmvTTAListener: case kSetMouseEmulationSettings: case kCheckUnitWorker:
      return 0;
    default: return sizeof(CommandBox::data);
  }
}

}  // namespace zynsvc
