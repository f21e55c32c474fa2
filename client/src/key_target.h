// Where a result typed by keystrokes goes: the window title of the receiving
// application and the key scripts typed before and after the result text.
#pragma once

#include <string>

struct KeyTarget {
  std::string appTitle, focusKey, executeKey;
};
