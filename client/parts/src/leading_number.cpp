/*
 * Reads an optionally signed decimal integer after leading spaces and tabs, capping its magnitude
 * at INT_MAX.
 */
#include "clientparts/leading_number.h"

#include <algorithm>
#include <climits>

namespace clientparts {

long long LeadingNumber(std::string_view text, std::size_t* used) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t digitsStart = i;
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = std::min<long long>(value * 10 + (text[i] - '0'), INT_MAX);
  // For "  -42x" used becomes 5 and -42 is returned; no digits, even after a sign, give used 0 and
  // value 0.
  if (used) *used = i == digitsStart ? 0 : i;
  return negative ? -value : value;
}

}  // namespace clientparts
