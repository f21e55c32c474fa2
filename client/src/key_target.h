// Where a result typed by keystrokes goes: the window title of the receiving
// application and the key scripts typed before and after the result text. One
// type with the key-script interpreter that types it.
#pragma once

#include "clientparts/key_injection.h"

using clientparts::KeyDelays;
using clientparts::KeyTarget;
