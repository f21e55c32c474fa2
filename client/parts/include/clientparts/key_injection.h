// Delivering a result to another application by keystrokes.
#pragma once

#include <string>
#include <string_view>

#include "clientparts/key_script.h"
#include "plat/keyboard.h"

namespace clientparts {

struct KeyTarget { std::string appTitle, focusKey, executeKey; };  // the three [App Interface] values of one operation

// Activates the target window (when appTitle is not empty), runs the focus-key
// script, types `result` literally, runs the execute-key script, all on one
// SendKeyScript object that goes on from `delays` and leaves its own there: a
// dialog keeps one such state for all the results it types. False when the
// window was not found or a script was stopped; the keys are typed in either
// case, as the configured target expects.
bool DeliverResultByKeys(plat::Keyboard& keyboard, const KeyTarget& target, std::string_view result,
                         KeyDelays& delays);

}  // namespace clientparts
