/*
 * Reports a running client by whether its named instance mapping can be opened.
 */
#include "serverlink/control_protocol.h"

#include "plat/shared_memory.h"

namespace serverlink::control {

bool IsClientRunning() { return plat::SharedMemory::Open(kInstanceMappingName).Valid(); }

}  // namespace serverlink::control
