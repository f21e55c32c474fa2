// Key:value configuration files of the three modules, the line splitter and the
// general option parser that turns a split line into setter calls.
#pragma once

#include <deque>
#include <string>

#include "params.h"

namespace capan {

// Limits of the option parser; more is a bad line, never an overflow.
inline constexpr int kMaxOptions = 40;
inline constexpr int kMaxConversions = 9;
inline constexpr int kValueSlots = 10;
inline constexpr int kSlotBytes = 200;
inline constexpr int kMaxListValues = 200;
inline constexpr int kLineChunk = 178;
inline constexpr int kExpansionMax = 499;

// A setter receives one pointer per conversion (for text: the characters), or
// for a list option the array in values[0] and the number of values in count.
using OptionSetter = void (*)(void* const* values, int count);

struct GetoptOption {
  const char* format;  // "name:%d", "name:*%f", "flag", ":*%s" (collector); null ends the list
  OptionSetter setter;
};

// Splits a configuration line in place; expanded words live in `expansions`.
// Returns the number of words kept, or -1 when more than `maxWords` would be needed.
int configSplitLine(char* line, char** words, int maxWords, std::deque<std::string>& expansions);

int supergetopt3(int argc, char** argv, const GetoptOption* options);

int qualityConfigure(const char* file);
int minuConfigure(const char* file, AlgParams* params);
int matchConfigure(const char* file);

}  // namespace capan
