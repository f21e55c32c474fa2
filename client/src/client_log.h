// The client's log and its message boxes. Boxes go to the platform's prompt
// service while boxes are on, and to the log while they are off ("MSGOFF",
// service mode); a few boxes are shown whatever the switch says.
#pragma once

#include <atomic>
#include <cstdio>
#include <string_view>

#include "plat/prompt.h"

namespace palvex {

class ClientLog {
 public:
  // Lines go to `file` (stderr when null); the caller keeps it open.
  static void SetFile(std::FILE* file);
  static void Line(std::string_view text);
};

// A box while `messagesOff` is false, else a log line.
void ShowBox(const std::atomic<bool>& messagesOff, std::string_view text, std::string_view caption = "palvexclient",
             plat::PromptIcon icon = plat::PromptIcon::None);
// A box of a server thread, under the same switch: the thread goes on only
// once the box is closed.
void ShowWorkerBox(const std::atomic<bool>& messagesOff, std::string_view text);
// A box that is shown whatever the switch says.
void ShowBoxAlways(std::string_view text, std::string_view caption = "palvexclient");
// The same for a server thread, which goes on once the box is closed.
void ShowWorkerBoxAlways(std::string_view text);

}  // namespace palvex
