#include "plat/prompt.h"

#include <deque>
#include <mutex>
#include <utility>

namespace plat {
namespace {

// Recent boxes kept for inspection; a long-running headless program keeps only
// the latest ones so that the record cannot grow without end.
constexpr std::size_t kMaxRecords = 1000;

struct PromptState {
  std::mutex lock;
  PromptPolicy policy;
  std::deque<PromptRecord> records;
};

PromptState& Prompts() {
  static PromptState* state = new PromptState;  // never destroyed: boxes may come up during exit
  return *state;
}

// The buttons of each box in the order they show, the first one first.
std::vector<PromptAnswer> ButtonsOf(PromptButtons buttons) {
  switch (buttons) {
    case PromptButtons::Ok: return {PromptAnswer::Ok};
    case PromptButtons::OkCancel: return {PromptAnswer::Ok, PromptAnswer::Cancel};
    case PromptButtons::AbortRetryIgnore: return {PromptAnswer::Abort, PromptAnswer::Retry, PromptAnswer::Ignore};
    case PromptButtons::YesNoCancel: return {PromptAnswer::Yes, PromptAnswer::No, PromptAnswer::Cancel};
    case PromptButtons::YesNo: return {PromptAnswer::Yes, PromptAnswer::No};
    case PromptButtons::RetryCancel: return {PromptAnswer::Retry, PromptAnswer::Cancel};
  }
  return {PromptAnswer::Ok};
}

PromptAnswer ShowBox(std::string_view text, std::string_view caption, PromptButtons buttons, PromptIcon icon,
                     bool holdsCaller) {
  PromptRecord record{std::string(caption), std::string(text), buttons, icon, PromptAnswer::Ok, holdsCaller};
  const std::vector<PromptAnswer> offered = ButtonsOf(buttons);
  record.answer = offered.front();
  PromptPolicy policy;
  {
    std::lock_guard<std::mutex> guard(Prompts().lock);
    policy = Prompts().policy;
  }
  // The policy runs outside the lock, so it may itself look at the records.
  if (policy) {
    try {
      const PromptAnswer answer = policy(record);
      // An answer the box does not offer cannot be given; the first button stands.
      for (PromptAnswer candidate : offered) {
        if (candidate == answer) record.answer = answer;
      }
    } catch (...) {
    }
  }
  std::lock_guard<std::mutex> guard(Prompts().lock);
  Prompts().records.push_back(record);
  if (Prompts().records.size() > kMaxRecords) Prompts().records.pop_front();
  return record.answer;
}

}  // namespace

PromptAnswer Prompt::Show(std::string_view text, std::string_view caption, PromptButtons buttons, PromptIcon icon) {
  return ShowBox(text, caption, buttons, icon, false);
}

PromptAnswer Prompt::ShowAndWait(std::string_view text, std::string_view caption, PromptButtons buttons,
                                 PromptIcon icon) {
  return ShowBox(text, caption, buttons, icon, true);
}

PromptAnswer Prompt::ShowFlags(std::string_view text, std::string_view caption, unsigned flags) {
  PromptButtons buttons = PromptButtons::Ok;
  switch (flags & 0x0Fu) {
    case 0x1: buttons = PromptButtons::OkCancel; break;
    case 0x2: buttons = PromptButtons::AbortRetryIgnore; break;
    case 0x3: buttons = PromptButtons::YesNoCancel; break;
    case 0x4: buttons = PromptButtons::YesNo; break;
    case 0x5: buttons = PromptButtons::RetryCancel; break;
    default: break;  // MB_OK and values this layer does not draw
  }
  PromptIcon icon = PromptIcon::None;
  switch (flags & 0xF0u) {
    case 0x10: icon = PromptIcon::Stop; break;
    case 0x20: icon = PromptIcon::Question; break;
    case 0x30: icon = PromptIcon::Exclamation; break;
    case 0x40: icon = PromptIcon::Information; break;
    default: break;
  }
  return Show(text, caption, buttons, icon);
}

void Prompt::SetPolicy(PromptPolicy policy) {
  std::lock_guard<std::mutex> guard(Prompts().lock);
  Prompts().policy = std::move(policy);
}

void Prompt::ResetPolicy() { SetPolicy(nullptr); }

std::vector<PromptRecord> Prompt::Records() {
  std::lock_guard<std::mutex> guard(Prompts().lock);
  return {Prompts().records.begin(), Prompts().records.end()};
}

void Prompt::ClearRecords() {
  std::lock_guard<std::mutex> guard(Prompts().lock);
  Prompts().records.clear();
}

}  // namespace plat
