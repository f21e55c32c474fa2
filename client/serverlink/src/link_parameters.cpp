/*
 * Provides the client and broker link settings, and loads the two 12-byte keys from a profile
 * section where each is stored as 24 hex digits.
 */
#include "serverlink/link_parameters.h"

#include <optional>

#include "plat/profile.h"

namespace serverlink {
namespace {

std::optional<std::string> ParseKey(const std::string& hex) {
  // Each pair of hex digits gives one byte, so "41" gives 'A'; any other length, a non-hex digit
  // or a 00 pair refuses the whole key.
  if (hex.size() != 24) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int value = 0;
    for (size_t j = i; j < i + 2; ++j) {
      char c = hex[j];
      int digit = c >= '0' && c <= '9' ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + digit;
    }
    if (value == 0) return std::nullopt;
    out.push_back(static_cast<char>(value));
  }
  return out;
}

}  // namespace

LinkParameters LinkParameters::Client() { return LinkParameters{}; }

// Starts from the client defaults and overrides the fields that differ for the broker's
// shared-block route.
LinkParameters LinkParameters::Broker() {
  LinkParameters p;
  p.headersWithCount = true;
  p.receiveWaitMs = 40000;
  p.replyCapacity = 59;
  p.requestCapacity = 299;
  p.mappingName = "HarbeckServerSharedMem";
  p.openMappingName.clear();  // the broker makes no second attempt
  p.execName = "HarbeckServerExec";
  p.doneName = "HarbeckServerDone";
  p.freeName = "HarbeckServerFree";
  p.blockSize = 2584;
  p.replyOffset = 4;
  p.replyFieldSize = 512;
  p.writesMinutiaCount = true;
  p.freeWaitMs = 40000;
  p.doneWaitMs = 40000;
  return p;
}

void LoadLinkKeys(const plat::Profile& profile, std::string_view section, LinkParameters& params,
                  std::string* error) {
  struct Setting {
    const char* name;
    std::string* key;
  } settings[] = {{"GreetingKey", &params.greetingKey}, {"CipherKey", &params.cipherKey}};
  for (const auto& s : settings) {
    std::string text = profile.GetString(section, s.name, "");
    // An absent or empty setting keeps the key already in params; a malformed one keeps it too and
    // reports through error, a later failure replacing an earlier message.
    if (text.empty()) continue;
    if (auto key = ParseKey(text)) {
      *s.key = *key;
    } else if (error) {
      *error = std::string(s.name) + " is not 24 hexadecimal digits without a 00 byte";
    }
  }
}

// The greeting brackets the greeting key: "ab" and "K" give "abKab".
std::string SessionKey(std::string_view greeting, std::string_view greetingKey) {
  std::string key(greeting);
  key.append(greetingKey);
  key.append(greeting);
  return key;
}

}  // namespace serverlink
