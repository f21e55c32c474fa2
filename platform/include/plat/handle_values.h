// Kernel object handles as the 32-bit values that flat C interfaces pass (a
// HANDLE given as a DWORD). A value names one event handle of this process
// from ToHandleValue until it is taken back or closed; 0 is never a value.
#pragma once

#include <cstdint>

#include "plat/export.h"
#include "plat/sync.h"

namespace plat {

// The value that now stands for the handle; 0 when the handle is not valid
// or the process holds too many values.
PLAT_EXPORT uint32_t ToHandleValue(Event event);
// The handle behind the value, which no longer names it: the receiver owns the
// handle from now on. Not valid when the value names no event handle.
PLAT_EXPORT Event TakeEventHandle(uint32_t value);
// Closes the handle behind the value (CloseHandle); false when it names none.
PLAT_EXPORT bool CloseHandleValue(uint32_t value);

}  // namespace plat
