/*
 * The exact direction the fast approximations fall back on near an integer.
 */
#include "match/fast_direction.h"

#include <cmath>

namespace ridge::match {

int ExactDirection(int dx, int dy) {
  return static_cast<int>(std::atan2(static_cast<double>(dy), static_cast<double>(dx)) * kRadToDeg);
}

}  // namespace ridge::match
