// The template scrambling shared by the extraction and matcher libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ridge {

// The default template key; both libraries read it from their settings.
inline constexpr const char kDefaultTemplateKey[] = "QRT-Ridgeline Detector";

// Copies length bytes of src to dst and scrambles dst in place with key (up to
// its NUL): an XOR pass, then strlen(key) times a nibble swap and an XOR pass.
// The transform is its own inverse. Returns 0.
int ScrambleTemplate(const uint8_t* src, uint8_t* dst, size_t length, const char* key);
// The same transform.
int UnscrambleTemplate(const uint8_t* src, uint8_t* dst, size_t length, const char* key);

}  // namespace ridge
