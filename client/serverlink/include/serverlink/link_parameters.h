// The parameters that make one link code serve both callers: the capture
// client and the device broker differ only in header forms, block layout,
// object names, waits and text capacities.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "serverlink/aracrypt.h"

namespace plat {
class Profile;
}

namespace serverlink {

// The key that scrambles the server's greeting (12 bytes, none of them 0).
inline constexpr char kGreetingKey[] = "\xB7\x02\x6E\xD9\x3A\x58\xC4\x91\x0F\xE6\x7D\x2B";
inline constexpr std::string_view GreetingKey{kGreetingKey, 12};

struct LinkParameters {
  // Keys: settings whose defaults are the built-in keys.
  std::string greetingKey{GreetingKey};
  std::string cipherKey{DefaultCipherKey};

  // TCP.
  bool headersWithCount = false;  // the broker's headers carry the minutia count
  uint32_t receiveWaitMs = 90000; // each receive gives up after this and answers "-411"
  uint32_t framePauseMs = 50;     // a text frame goes out this long after it is built
  size_t replyCapacity = 199;     // characters kept of a reply
  size_t requestCapacity = 303;   // characters a request text may hold

  // LOCAL.
  std::string mappingName = "Local\\HarbeckServerSharedMem";
  std::string openMappingName = "HarbeckServerSharedMem";  // tried when the mapping cannot be created
  std::string execName = "Global\\HarbeckServerExec";
  std::string doneName = "Global\\HarbeckServerDone";
  std::string freeName = "Global\\HarbeckServerFree";
  uint32_t blockSize = 2876;
  uint32_t replyOffset = 2576;
  uint32_t replyFieldSize = 300;
  bool writesMinutiaCount = false;  // broker: count at 2572 and 2576
  uint32_t freeWaitMs = 90000;
  uint32_t scanFreeWaitMs = 100000;  // the capture client's scan exchanges wait longer for the block
  uint32_t doneWaitMs = 90000;

  static LinkParameters Client();
  static LinkParameters Broker();
};

// Reads the two keys from `section` of `profile`: `GreetingKey` and `CipherKey`,
// each 24 hexadecimal digits (12 bytes, none 0). A missing, malformed or
// NUL-holding value keeps the built-in key; `error` (when given) names the bad one.
void LoadLinkKeys(const plat::Profile& profile, std::string_view section, LinkParameters& params,
                  std::string* error = nullptr);

// The key of every frame after the greeting: G + greeting key + G.
std::string SessionKey(std::string_view greeting, std::string_view greetingKey);

}  // namespace serverlink
