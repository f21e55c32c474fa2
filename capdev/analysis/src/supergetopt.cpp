/*
 * Parses a command line against a table of formats and setter callbacks. supergetopt3 turns each
 * entry into an Option with the name before the colon and one conversion per % piece after it, and
 * a format starting with ':' becomes the single collector option. Parse matches words to option
 * names, converts the following words with Getval and hands them to the setter. Unmatched words go
 * to the collector in a second Parse, or are reported. Results are 0 for success, -(index + 1) for
 * an option error, a positive count of leftover words, -1 for a bad table and -999 when out of
 * memory.
 */
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "config.h"

namespace capan {
namespace {

enum class Conv { Char, Short, Int, Float, Double, Text };

// list is set when the conversions begin with '*', meaning any number of values of the option's
// one type.
struct Option {
  std::string format;
  std::string name;
  std::vector<Conv> convs;
  bool list = false;
  OptionSetter setter = nullptr;
};

constexpr const char* kCollectorName = "-ExtraArgsOptionXXX";

// Gives the size of one list element; text takes a whole slot of kSlotBytes.
size_t SizeOf(Conv c) {
  switch (c) {
    case Conv::Char: return sizeof(char);
    case Conv::Short: return sizeof(short);
    case Conv::Int: return sizeof(int);
    case Conv::Float: return sizeof(float);
    case Conv::Double: return sizeof(double);
    case Conv::Text: return kSlotBytes;
  }
  return kSlotBytes;
}

// Splits at each '%' and keeps the first tag found in each piece, so '%d %s' gives Int then Text.
// Text before the first '%' only draws a warning, while an unknown piece fails.
bool ParseFormat(const char* text, Option& opt) {
  const char* p = text;
  while (*p == ' ') ++p;
  if (*p && *p != '%') std::fprintf(stderr, "Bad format in <%s> near <%s>\n", opt.format.c_str(), p);
  const char* start = std::strchr(p, '%');
  while (start) {
    const char* next = std::strchr(start + 1, '%');
    const std::string piece(start, next ? next : start + std::strlen(start));
    static constexpr std::pair<const char*, Conv> kKinds[] = {{"%f", Conv::Float}, {"%lf", Conv::Double},
                                                              {"%c", Conv::Char},  {"%hd", Conv::Short},
                                                              {"%d", Conv::Int},   {"%s", Conv::Text}};
    bool known = false;
    for (const auto& [tag, kind] : kKinds)
      if (piece.find(tag) != std::string::npos) {
        opt.convs.push_back(kind);
        known = true;
        break;
      }
    if (!known) {
      std::fprintf(stderr, "Parse_Format: Bad format <%s> len=%d arg0=%s\n", piece.c_str(),
                   static_cast<int>(piece.size()), text);
      return false;
    }
    start = next;
  }
  return true;
}

// '-n:%d %d' gives name '-n' and two ints, and '-f:*%f' gives a float list. With no colon, or
// nothing after it (a warning only), there are no conversions and the setter gets a count of 0; an
// empty format is kept but never matched.
bool ParseString(Option& opt) {
  const std::string& f = opt.format;
  if (f.empty()) return true;
  if (f.size() == 1) {
    std::fprintf(stderr, "Parse_string: option has zero length <%s>\n", f.c_str());
    return false;
  }
  const size_t colon = f.find(':');
  opt.name = f.substr(0, colon);
  if (opt.name.size() >= static_cast<size_t>(kSlotBytes)) {
    std::fprintf(stderr, "Parse_string: option name too long <%s>\n", f.c_str());
    return false;
  }
  if (colon == std::string::npos) return true;  // flag option
  if (colon + 1 == f.size()) {
    std::fprintf(stderr, "Parse_String: No formats given in <%s>\n", f.c_str());
    return true;
  }
  const char* rest = f.c_str() + colon + 1;
  if (*rest == '*') {
    opt.list = true;
    ++rest;
  }
  if (!ParseFormat(rest, opt)) return false;
  if (opt.list && opt.convs.size() != 1) {
    std::fprintf(stderr, "Not allowed to mix types in an option with a var arg list\n");
    return false;
  }
  return true;
}

// Converts one word into `slot`; `list` applies the list rules (a char is one character).
bool Getval(Conv type, const char* word, void* slot, bool list) {
  switch (type) {
    case Conv::Char:
      // In a list a char word must be exactly one character; outside a list only its first
      // character is taken.
      if (std::sscanf(word, "%c", static_cast<char*>(slot)) == 1 && (!list || word[1] == '\0')) return true;
      std::fprintf(stderr, " Getval: Bad argument. Expected character\n");
      return false;
    case Conv::Short:
      if (std::sscanf(word, "%hd", static_cast<short*>(slot)) == 1) return true;
      std::fprintf(stderr, " Getval: Bad argument. Expected short\n");
      return false;
    case Conv::Int:
      // sscanf accepts a leading number, so '12abc' reads as 12.
      if (std::sscanf(word, "%d", static_cast<int*>(slot)) == 1) return true;
      std::fprintf(stderr, " Getval: Bad argument. Expected integer\n");
      return false;
    case Conv::Float:
      if (std::sscanf(word, "%f", static_cast<float*>(slot)) == 1) return true;
      std::fprintf(stderr, " Getval: Bad argument. Expected float\n");
      return false;
    case Conv::Double:
      if (std::sscanf(word, "%lf", static_cast<double*>(slot)) == 1) return true;
      std::fprintf(stderr, " Getval: Bad argument. Expected double\n");
      return false;
    case Conv::Text:
      // Text must fit in a slot together with its terminating NUL.
      if (std::strlen(word) >= static_cast<size_t>(kSlotBytes)) {
        std::fprintf(stderr, " Getval: Bad argument. Text longer than %d\n", kSlotBytes - 1);
        return false;
      }
      std::strcpy(static_cast<char*>(slot), word);
      return true;
  }
  std::fprintf(stderr, "Getval: Bad argument type %d\n", static_cast<int>(type));
  return false;
}

// `collect`: words that match no option go to the collector option, if any.
// The collector's own parse of those words has none.
int Parse(int argc, char** argv, std::vector<Option>& opts, bool collect) {
  int collector = -1;
  for (size_t i = 0; collect && i < opts.size(); ++i)
    if (opts[i].name == kCollectorName) collector = static_cast<int>(i);
  auto find = [&](const char* word) {
    for (size_t i = 0; i < opts.size(); ++i)
      if (opts[i].name == word && !opts[i].format.empty()) return static_cast<int>(i);
    return -1;
  };
  std::vector<std::string> unmatched;
  std::vector<char> slots(kValueSlots * kSlotBytes);
  std::vector<char> listValues;
  for (int i = 1; i < argc;) {
    const int idx = find(argv[i]);
    if (idx < 0) {
      unmatched.emplace_back(argv[i++]);
      continue;
    }
    Option& o = opts[idx];
    ++i;
    // A list consumes words until a text word names an option, or a non-text word both fails to
    // convert and names an option. Getting no values is an error, and so is a word still left
    // after kMaxListValues values, except a text list stopping at a name.
    if (o.list) {
      const Conv type = o.convs[0];
      const size_t size = SizeOf(type);
      listValues.assign(size * kMaxListValues, 0);
      int values = 0;
      while (i < argc) {
        const bool isName = find(argv[i]) >= 0;
        if (type == Conv::Text && isName) break;
        if (values == kMaxListValues) {
          std::fprintf(stderr, "Too many values for option <%s>. At most %d\n", o.name.c_str(), kMaxListValues);
          return -(idx + 1);
        }
        if (!Getval(type, argv[i], &listValues[size * values], true)) {
          if (isName) break;
          std::fprintf(stderr, "Var arg list bad data type for option <%s>\n", o.name.c_str());
          return -(idx + 1);
        }
        ++values;
        ++i;
      }
      if (values == 0) {
        std::fprintf(stderr, "User did not supply enough arguments to option name <%s>. Expected at least 1\n",
                     o.name.c_str());
        return -(idx + 1);
      }
      // The setter gets the address of a pointer to the values, and listValues is refilled by the
      // next list option, so the setter must copy them.
      void* array = listValues.data();
      if (o.setter) o.setter(&array, values);
      continue;
    }
    // Fixed options convert one word per conversion into slots that every option reuses, and the
    // setter gets one pointer per value.
    const int k = static_cast<int>(o.convs.size());
    if (k > kValueSlots) {
      std::fprintf(stderr, "CALL_FUNCTION: Bad number of arguments %d\n", k);
      return -1;
    }
    void* ptrs[kValueSlots];
    for (int c = 0; c < k; ++c) {
      ptrs[c] = &slots[c * kSlotBytes];
      if (i >= argc) {
        std::fprintf(stderr, "User did not supply enough arguments to option name <%s> Expected %d Got %d\n",
                     o.name.c_str(), k, c);
        // Errors return -(idx + 1), for example -3 for the third option.
        return -(idx + 1);
      }
      if (!Getval(o.convs[c], argv[i], ptrs[c], false)) {
        if (find(argv[i]) >= 0)
          std::fprintf(stderr, "User did not supply enough arguments to option name <%s>\n", o.name.c_str());
        else
          std::fprintf(stderr, "User did not supply correct arguments to option name <%s>\n", o.name.c_str());
        return -(idx + 1);
      }
      ++i;
    }
    if (o.setter) o.setter(ptrs, k);
  }
  if (unmatched.empty()) return 0;
  // The collector re-parses an argv built from a fixed first word, skipped like argv[0], its own
  // name so that it matches, and then the leftover words. collect is off, so this does not recurse
  // again.
  if (collector >= 0) {
    std::vector<char*> words;
    std::string self = "supergetopt3", name = kCollectorName;
    words.push_back(self.data());
    words.push_back(name.data());
    for (auto& w : unmatched) words.push_back(w.data());
    std::vector<Option> only{opts[collector]};
    const int r = Parse(static_cast<int>(words.size()), words.data(), only, false);
    if (r == 0) return 0;
    // An error code moves one further from 0; a count of words left over stays
    // as it is, so that one word left over is not reported as success.
    const int result = r < 0 ? r - 1 : r;
    std::fprintf(stderr, "Problem with flagless arguments. Returning %d\n", result);
    return result;
  }
  // Without a collector the leftover words are reported and their count returned, so 'prog -n 3
  // foo' gives 1.
  for (size_t k = 0; k < unmatched.size(); ++k)
    std::fprintf(stderr, "Extra arg #%d is <%s>\n", static_cast<int>(k) + 2, unmatched[k].c_str());
  return static_cast<int>(unmatched.size());
}

}  // namespace

int supergetopt3(int argc, char** argv, const GetoptOption* options) {
  try {
    std::vector<Option> opts;
    int collector = -1;
    // The table ends at the first entry with a null format, and a null table gives no options.
    for (const GetoptOption* g = options; g && g->format; ++g) {
      if (opts.size() == static_cast<size_t>(kMaxOptions)) {
        std::fprintf(stderr, "Too many options in string. more than %d\n", kMaxOptions);
        return -1;
      }
      Option o;
      o.format = g->format;
      o.setter = g->setter;
      // A later wildcard replaces the earlier one in place, so there is only one collector.
      if (!o.format.empty() && o.format[0] == ':') {
        o.format = std::string(kCollectorName) + o.format;
        if (collector >= 0) {
          std::fprintf(stderr, "Supergetopt Warning: Multiple wildcards found - replacing <%s> with <%s>\n",
                       opts[collector].format.c_str(), o.format.c_str());
          if (!ParseString(o)) return -1;
          opts[collector] = o;
          continue;
        }
        collector = static_cast<int>(opts.size());
      }
      if (!ParseString(o)) return -1;
      opts.push_back(std::move(o));
    }
    // The table is checked even when there are no arguments to parse.
    if (argc <= 1) return 0;
    return Parse(argc, argv, opts, true);
  } catch (const std::bad_alloc&) {
    return -999;
  }
}

}  // namespace capan
