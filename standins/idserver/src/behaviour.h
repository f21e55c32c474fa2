// How the server misbehaves on request, for tests of its callers.
#pragma once

#include <cstdint>

namespace idserver {

struct Behaviour {
  uint32_t delayMs = 0;      // wait this long before every answer
  bool neverAnswer = false;  // read requests, answer none
};

}  // namespace idserver
