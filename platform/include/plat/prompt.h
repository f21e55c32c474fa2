// The one message-box service. Headless by default: every box is recorded
// (caption, text, buttons, icon) and answered by a policy that tests set; a
// desktop front end can be installed later without changing callers.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/export.h"

namespace plat {

enum class PromptButtons { Ok, OkCancel, AbortRetryIgnore, YesNoCancel, YesNo, RetryCancel };
enum class PromptIcon { None, Stop, Question, Exclamation, Information };
// Values of the Windows answers (IDOK ... IDNO).
enum class PromptAnswer { Ok = 1, Cancel = 2, Abort = 3, Retry = 4, Ignore = 5, Yes = 6, No = 7 };

struct PromptRecord {
  std::string caption;
  std::string text;
  PromptButtons buttons = PromptButtons::Ok;
  PromptIcon icon = PromptIcon::None;
  PromptAnswer answer = PromptAnswer::Ok;
  // The caller waits until the box is closed, also on a worker thread (a front
  // end may otherwise show a worker's OK box without holding the worker).
  bool holdsCaller = false;
};

using PromptPolicy = std::function<PromptAnswer(const PromptRecord&)>;

class PLAT_EXPORT Prompt {
 public:
  // Shows (records) a box and returns the answer. Safe from any thread.
  static PromptAnswer Show(std::string_view text, std::string_view caption,
                           PromptButtons buttons = PromptButtons::Ok, PromptIcon icon = PromptIcon::None);
  // The same, and the caller goes on only once the box is closed: a worker
  // whose next steps must wait for the person.
  static PromptAnswer ShowAndWait(std::string_view text, std::string_view caption,
                                  PromptButtons buttons = PromptButtons::Ok, PromptIcon icon = PromptIcon::None);
  // MessageBox flags (MB_OK, MB_ICONSTOP, ...) for code that carries them.
  static PromptAnswer ShowFlags(std::string_view text, std::string_view caption, unsigned flags);

  // The answer policy; the default answers with the box's first button. An
  // answer the box does not offer, or a policy that throws, gives the first button.
  static void SetPolicy(PromptPolicy policy);
  static void ResetPolicy();

  // The boxes shown, oldest first (the latest 1000).
  static std::vector<PromptRecord> Records();
  static void ClearRecords();
};

}  // namespace plat
