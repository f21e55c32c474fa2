// One capture client per user session. The first instance holds the instance
// mapping (2056 bytes, named by a fixed GUID text) for its whole run; the
// browser control takes an open of that mapping to mean "running". A later
// start finds the mapping taken, records its command line there and forwards
// its arguments to the running instance as a request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plat/shared_memory.h"
#include "serverlink/control_protocol.h"

namespace palvex {

using serverlink::control::IsClientRunning;
using serverlink::control::kInstanceMappingName;
using serverlink::control::kInstanceMappingSize;

inline constexpr size_t kInstanceCommandLineMax = 2047;

#pragma pack(push, 1)
struct ClientInstanceMapping {
  uint32_t threadId;      // of the first instance
  uint32_t mainWindow;    // always 0: recorded before any window exists
  char commandLine[2048]; // the latest later start's command line
};
#pragma pack(pop)
static_assert(sizeof(ClientInstanceMapping) == 2056);
static_assert(offsetof(ClientInstanceMapping, commandLine) == 8);

class CSingleInstance {
 public:
  // Creates or opens the instance mapping; the first instance records its
  // thread id, a later one its command line (at most 2047 characters).
  explicit CSingleInstance(std::string_view commandLine);
  bool IsFirstInstance() const { return first_; }
  // False when the mapping could not be made at all (the runtime folder is unusable).
  bool Valid() const { return mapping_.Valid(); }

 private:
  bool first_ = false;
  plat::SharedMemory mapping_;
};


// The request a second start broadcasts: the command atom text ("" when there
// is no argument) and the ID ("" for none). Refused, never cut: an action over
// 40 characters, an ID over 199, or text holding a control character.
struct ForwardedRequest {
  std::string command;
  std::string id;
  bool hasId = false;
};
// nullopt-like: `error` is set and the result empty when the arguments cannot be sent.
ForwardedRequest BuildForwardedRequest(const std::vector<std::string>& arguments, std::string* error);

// Broadcasts the request message with the two atoms. False (and no atom left
// behind) when no capture client window is there to take it.
bool ForwardRequest(const ForwardedRequest& request, std::string* error);

}  // namespace palvex
