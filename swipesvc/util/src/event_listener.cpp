/*
 * Hands out one process-wide handler cell, built on first call.
 */
#include "vutil/event_listener.h"

namespace vutil {

EventHandlerCell& eventHandlerCell() {
  static EventHandlerCell cell;
  return cell;
}

}  // namespace vutil
