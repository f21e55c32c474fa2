// The client protocol of the swipe-sensor service: the named objects, the
// 10,920-byte CommandBox, request codes, status codes and the per-unit print
// mailbox header. Every offset here is a contract with client processes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zynsvc {

inline constexpr int kMaxUnits = 8;

inline constexpr const char* kSendCommandEventName = "Global\\OstrelSendCommandEvent";
inline constexpr const char* kReceiveReplyEventName = "Global\\OstrelReceiveReplyEvent";
inline constexpr const char* kStopPollEventName = "Global\\OstrelStopTTAPollEvent";
inline constexpr const char* kCommandBoxName = "Global\\OstrelCommandReply";
inline constexpr const char* kSingleInstanceName = "Global\\OstrelSensors_zynsvc.EXE";
inline constexpr const char* kServiceName = "zynsvc";
// Clients take this lock for a whole request and reply, so that their
// requests never overwrite each other in the CommandBox.
inline constexpr const char* kClientLockName = "Global\\OstrelCommandClientLock";
// Held by the running service for its whole life: a client that finds it
// free knows that no service answers (also when the service died).
inline constexpr const char* kServiceRunningLockName = "Global\\OstrelSensors_zynsvc.Running";
// The machine-wide counter that numbers the requests of every client process.
// The service holds it too, so a number is not given twice while it runs.
inline constexpr const char* kClientSequenceName = "zynsvc_ClientSequenceNumber";
// A unit's print mailbox and its two events; the unit number follows the stem.
inline constexpr const char* kBulkReadMailboxStem = "Global\\OstrelBulkReadMailbox_";
inline constexpr const char* kBulkReadEventStem = "Global\\OstrelBulkReadEvent_";
inline constexpr const char* kBulkReadAvailableEventStem = "Global\\OstrelBulkReadAvailableEvent_";
// Clients take this lock (unit number appended) for a whole mailbox request.
inline constexpr const char* kBulkReadClientLockStem = "Global\\OstrelBulkReadClientLock_";

enum RequestType : uint32_t {
  kSendCommand = 0,
  kSendIOCTL = 1,
  kEnumerateUnits = 2,
  kCheckUnit = 3,
  kOpenUnit = 4,
  kCloseUnit = 5,
  kResetUnit = 6,
  kBulkReadAbort = 7,
  kGetSensorInfo = 8,
  kAddNotificationClient = 9,
  kRemoveNotificationClient = 10,
  kSwitchToISPMode = 11,
  kGetSensorMap = 12,
  kAddTTAListener = 13,
  kRmvTTAListener = 14,
  kGetSensorBaselines = 15,
  kSetMouseEmulationSettings = 16,
  kGetMouseEmulationSettings = 17,
  kCheckUnitWorker = 18,
};

// The name of a request code in traces ("Unknown" for 11 and above 14).
const char* requestName(uint32_t requestType);

// Status codes (the outside sensor API's family; 100 = success).
enum Status : int32_t {
  kStatusMissingArgument = -2,
  kStatusFailed = -1,
  kStatusSuccess = 100,
  kStatusPrintReady = 103,
  kStatusPrintPending = 104,
  kStatusPrintErrorUnknown = 105,
  kStatusTimeout = 106,
  kStatusSensorBusy = 107,
  kStatusHardwareFailure = 108,
  kStatusNoMemory = 109,
  kStatusHardwareNotReady = 110,
  kStatusConfigFileNotFound = 111,
  kStatusConfigCorrupt = 112,
  kStatusUnknownHardware = 113,
  kStatusNoSensor = 114,
  kStatusOldConfigFile = 115,
  kStatusSensorDeleted = 116,
  kStatusPokeFailed = 124,
  kStatusBulkReadIdle = 125,
  kStatusSensorDisconnected = 126,
  kStatusUnsupportedHardware = 128,
  kStatusSequenceMismatch = 129,
  kStatusLockNotAcquired = 130,
  kStatusInvalidCommand = 132,
  kStatusCommandTooShort = 133,
  kStatusInvalidParameter = 134,
  kStatusInvalidValue = 135,
  kStatusSuspended = 138,
  kStatusNotCurrentPrint = 139,
};

inline constexpr uint32_t kMaxCommandBytes = 1024;
inline constexpr uint32_t kRetryAfterSuspendedMs = 3000;

// Device event types (with a device event) and power event types.
enum : uint32_t {
  kDeviceArrival = 0x8000,
  kDeviceQueryRemove = 0x8001,
  kDeviceQueryRemoveFailed = 0x8002,
  kDeviceRemovePending = 0x8003,
  kDeviceRemoveComplete = 0x8004,
  kDeviceCustomEvent = 0x8006,
};
enum : uint32_t {
  kPowerQuerySuspend = 0,
  kPowerQuerySuspendFailed = 2,
  kPowerSuspend = 4,
  kPowerResumeCritical = 6,
  kPowerResumeSuspend = 7,
  kPowerBatteryLow = 9,
  kPowerStatusChange = 10,
  kPowerOemEvent = 11,
  kPowerResumeAutomatic = 18,
};

// Driver control codes a client may send with SendIOCTL.
inline constexpr uint32_t kIoctlDisableSelectiveSuspend = 0x222400;
inline constexpr uint32_t kIoctlEnableSelectiveSuspend = 0x222404;
inline constexpr uint32_t kIoctlResetDevice = 0x22201C;
bool clientControlCodeAllowed(uint32_t code);

#pragma pack(push, 1)
struct CommandBox {
  uint32_t unitNumber;
  uint32_t requestType;
  uint32_t timeoutMS;
  int32_t status;
  uint8_t command[kMaxCommandBytes];
  uint32_t commandLength;
  uint32_t replyLength;
  uint32_t ticksIn;
  uint32_t ticksOut;
  uint32_t sequenceNumber;
  uint32_t sequenceNumberOut;
  uint8_t unused[8];
  uint32_t retryAfterMS;
  uint32_t fingerprintSequenceNumber;
  uint8_t data[9840];
};
#pragma pack(pop)

static_assert(sizeof(CommandBox) == 10920);
static_assert(offsetof(CommandBox, status) == 12);
static_assert(offsetof(CommandBox, command) == 16);
static_assert(offsetof(CommandBox, commandLength) == 1040);
static_assert(offsetof(CommandBox, replyLength) == 1044);
static_assert(offsetof(CommandBox, ticksIn) == 1048);
static_assert(offsetof(CommandBox, ticksOut) == 1052);
static_assert(offsetof(CommandBox, sequenceNumber) == 1056);
static_assert(offsetof(CommandBox, sequenceNumberOut) == 1060);
static_assert(offsetof(CommandBox, retryAfterMS) == 1072);
static_assert(offsetof(CommandBox, fingerprintSequenceNumber) == 1076);
static_assert(offsetof(CommandBox, data) == 1080);

// What tells one request from every other: the client's number for it and the
// client process, which the client library puts in the first word of the
// bytes the protocol leaves unused. A reply is written only over its request.
struct RequestId {
  uint32_t sequence = 0;
  uint32_t client = 0;
  bool operator==(const RequestId&) const = default;
};
inline constexpr uint32_t kRequestClientOffset = offsetof(CommandBox, unused);
inline RequestId requestIdOf(const CommandBox& box) {
  RequestId id;
  id.sequence = box.sequenceNumber;
  __builtin_memcpy(&id.client, box.unused, 4);
  return id;
}

// The CommandBox before its data: what every request and reply carries.
inline constexpr uint32_t kCommandBoxHeaderBytes = offsetof(CommandBox, data);
// Bytes at the start of `data` that a request of this type carries as input
// (all of it for a type this list does not know).
uint32_t requestDataBytes(uint32_t requestType);
// Bytes at the start of `data` that the reply `box` may have written (all of
// it for a type this list does not know).
uint32_t replyDataBytes(const CommandBox& box);

// The header of a unit's print mailbox; the print data follows it.
#pragma pack(push, 1)
struct BulkReadHeader {
  uint32_t unitNumber;
  uint32_t requestType;  // 0 start a print read, 1 collect its result
  uint32_t bufferLength;
  uint32_t readTimeout;
  int32_t status;
  uint32_t retryAfterMS;
  uint32_t bytesRead;
  uint8_t ignoredByte;
  uint8_t pad1;
  uint16_t ignoredWord;
  uint32_t triggerFlag;
  uint32_t lineCount;
  uint32_t waitFlag;
  uint32_t timeoutFlag;
  uint32_t unused48;
  uint32_t lineStatusOption;
  uint32_t printMode;
  uint8_t testPattern;
  uint8_t pad2[3];
  uint32_t fingerprintSequenceNumber;
  uint32_t processID;
  uint32_t threadID;
};
#pragma pack(pop)

static_assert(sizeof(BulkReadHeader) == 76);
static_assert(offsetof(BulkReadHeader, status) == 16);
static_assert(offsetof(BulkReadHeader, bytesRead) == 24);
static_assert(offsetof(BulkReadHeader, ignoredWord) == 30);
static_assert(offsetof(BulkReadHeader, triggerFlag) == 32);
static_assert(offsetof(BulkReadHeader, lineStatusOption) == 52);
static_assert(offsetof(BulkReadHeader, testPattern) == 60);
static_assert(offsetof(BulkReadHeader, fingerprintSequenceNumber) == 64);
static_assert(offsetof(BulkReadHeader, threadID) == 72);

// A print line: two markers, a 16-bit time stamp and 288 data columns; the
// mailbox carries whole lines only.
inline constexpr uint32_t kPrintLineBytes = 292;
inline constexpr uint32_t kBulkReadDataBytes = 2920000;
inline constexpr uint32_t kBulkReadMailboxBytes = sizeof(BulkReadHeader) + kBulkReadDataBytes;
static_assert(kBulkReadMailboxBytes == 2920076);

}  // namespace zynsvc
