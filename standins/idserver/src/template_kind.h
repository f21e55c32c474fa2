// Templates as the server receives them: the capture client's engine templates,
// or the device broker's minutia templates (a 500-byte block with the minutia
// count beside it).
#pragma once

#include <cstdint>
#include <vector>

namespace idserver {

enum class TemplateKind : int { Engine = 0, Minutia = 1 };

inline const char* ToString(TemplateKind kind) { return kind == TemplateKind::Engine ? "engine" : "minutia"; }

struct Template {
  TemplateKind kind = TemplateKind::Engine;
  std::vector<uint8_t> bytes;
  int32_t count = 0;  // minutia count of a minutia template, 0 for an engine template
};

}  // namespace idserver
