// No exception leaves an export: a call that throws answers with its error code.
#pragma once

namespace sensorctl {

template <class R, class Fn>
R Guarded(R onError, Fn fn) {
  try {
    return fn();
  } catch (...) {
    return onError;
  }
}

}  // namespace sensorctl
