// The broker's message boxes: a text, a caption and only an OK button.
#pragma once

#include <string>

#include "plat/prompt.h"

namespace devbroker {

inline void Box(const std::string& text, const char* caption = "") {
  plat::Prompt::Show(text, caption, plat::PromptButtons::Ok);
}

}  // namespace devbroker
