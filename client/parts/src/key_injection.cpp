// Results handed to another application by keystrokes.
#include "clientparts/key_injection.h"

#include "clientparts/key_script.h"

namespace clientparts {

bool DeliverResultByKeys(plat::Keyboard& keyboard, const KeyTarget& target, std::string_view result,
                         KeyDelays& delays) {
  SendKeyScript keys(keyboard);
  keys.SetDelays(delays);
  bool ok = true;
  if (!target.appTitle.empty()) ok = ActivateWindowByTitle(keyboard, target.appTitle);
  ok = keys.Send(target.focusKey) && ok;
  // A server's reply is text, never a script: it cannot press modifiers or keys.
  ok = keys.Send(LiteralKeyScript(result)) && ok;
  ok = keys.Send(target.executeKey) && ok;
  delays = keys.Delays();
  return ok;
}

}  // namespace clientparts
