// The export boundary: no exception crosses it.
#pragma once

namespace ridge {

// Runs fn and answers `failure` for any exception.
template <class Fn>
int Guarded(int failure, Fn&& fn) noexcept {
  try {
    return fn();
  } catch (...) {
    return failure;
  }
}

}  // namespace ridge
