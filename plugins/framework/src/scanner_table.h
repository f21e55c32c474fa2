// The function table of IFPScanner over CFPScanner's operations.
#pragma once

#include "scanplug/scanner.h"

namespace kpl {
extern const scanplug::IFPScannerVtbl kScannerTable;
}
