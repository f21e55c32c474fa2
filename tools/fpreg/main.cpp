// fpreg: sets, reads, lists and deletes values of the platform registry (the
// one under the settings root that the suite's programs read), so a person
// sets what a program expects there without writing code.
#include <CLI/CLI.hpp>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "plat/registry.h"
#include "program_cli.h"
#include "registry_path.h"

namespace {

constexpr int kFailed = 1;

int Failure(const std::string& what, plat::RegStatus status) {
  std::cerr << "fpreg: " << what << ": " << plat::ToString(status) << "\n";
  return kFailed;
}

// "4711", "0x1d6b": a 32-bit number.
bool ParseDword(const std::string& text, uint32_t& out) {
  // strtoull would accept a leading sign and negate a minus in unsigned arithmetic, so text that
  // starts with a sign is refused outright.
  if (text.empty() || text.front() == '-' || text.front() == '+') return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 takes the C prefixes: "0x1d6b" reads as hexadecimal 7531, "010" as octal 8, and
  // anything else as decimal.
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  // errno catches overflow of unsigned long long, a nonzero *end rejects trailing text such as
  // "12ab", and the bound keeps the result to 32 bits, so "4294967296" is refused.
  if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

// "0a1b2c": bytes in hexadecimal, two digits each.
bool ParseHex(const std::string& text, std::vector<uint8_t>& out) {
  // Bytes are read two digits at a time, so text of odd length such as "abc" cannot be split into
  // pairs.
  if (text.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned byte = 0;
    // %2x alone would also skip leading white space or take a single digit, so both characters of
    // the pair are checked as hex digits: "0a1b" gives 0x0a and 0x1b, while " a" is refused.
    if (std::sscanf(text.c_str() + i, "%2x", &byte) != 1 || !std::isxdigit(static_cast<unsigned char>(text[i])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
      return false;
    out.push_back(static_cast<uint8_t>(byte));
  }
  return true;
}

// Two lowercase digits per byte, the form ParseHex reads back: {0x0a, 0xff} gives "0aff". digits
// holds the two digits and the terminator.
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    text += digits;
  }
  return text;
}

// The words list prints, the same ones --type accepts; "?" covers a value outside the three
// enumerators.
const char* TypeName(plat::RegType type) {
  switch (type) {
    case plat::RegType::String: return "sz";
    case plat::RegType::Dword: return "dword";
    case plat::RegType::Binary: return "binary";
  }
  return "?";
}

// The value's data as text: a string as it is, a number in decimal, bytes in hexadecimal.
plat::RegStatus ValueText(const plat::RegistryKey& key, const std::string& name, std::string& text,
                          plat::RegType& type) {
  // The value's type is asked first, so the matching getter is called; a type that is neither
  // String nor Dword is read as binary. The getter's status is returned, and callers ignore the
  // text when it is not Ok.
  plat::RegStatus status = key.GetType(name, type);
  if (status != plat::RegStatus::Ok) return status;
  if (type == plat::RegType::String) return key.GetString(name, text);
  if (type == plat::RegType::Dword) {
    uint32_t value = 0;
    status = key.GetDword(name, value);
    text = std::to_string(value);
    return status;
  }
  std::vector<uint8_t> bytes;
  status = key.GetBinary(name, bytes);
  text = Hex(bytes);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "fpreg: sets and reads values of the suite's registry (under the settings root). Keys are written "
      "HKLM\\SOFTWARE\\... or HKCU\\SOFTWARE\\... (quote them for the shell).\n"
      "Example: fpreg set 'HKLM\\SOFTWARE\\Quenda' ClientINI 'C:\\Quenda\\client.ini'"};
  fpcli::AddVersion(app, "fpreg");
  // None is refused after the parse, so that an argument it cannot use is named first.
  app.require_subcommand(0, 1);
  // Every subcommand binds to the same keyText and name, since at most one of them runs; type
  // starts as "sz", so set without --type stores text.
  std::string root, keyText, name, data, type = "sz";
  app.add_option("--root", root, "Settings root, an existing folder (default $FPSUITE_ROOT or ~/.local/share/fpsuite)")
      ->check(CLI::ExistingDirectory);

  CLI::App* set = app.add_subcommand("set", "Sets a value (creating its key)");
  set->add_option("key", keyText, "The key")->required();
  set->add_option("name", name, "The value's name")->required();
  set->add_option("data", data, "The data: text, a number (sz, dword) or hexadecimal bytes (binary)")->required();
  set->add_option("--type", type, "sz (text), dword (32-bit number) or binary")
      ->capture_default_str()
      ->check(CLI::IsMember({"sz", "dword", "binary"}));
  CLI::App* get = app.add_subcommand("get", "Prints a value's data");
  get->add_option("key", keyText, "The key")->required();
  get->add_option("name", name, "The value's name")->required();
  CLI::App* list = app.add_subcommand("list", "Prints a key's values (name, type, data) and subkeys");
  list->add_option("key", keyText, "The key")->required();
  CLI::App* remove = app.add_subcommand("delete", "Deletes a value, or the key with everything below it");
  remove->add_option("key", keyText, "The key")->required();
  // Optional here alone: an empty name makes delete remove the whole key.
  remove->add_option("name", name, "The value's name (none: the whole key)");
  try {
    app.parse(argc, argv);
    // Raised as a ParseError so that fpcli::Exit reports a missing subcommand like any other
    // unusable command line.
    if (app.get_subcommands().empty()) throw CLI::RequiredError("A subcommand (set, get, list or delete)");
  } catch (const CLI::ParseError& e) {
    return fpcli::Exit(app, e);
  }
  // Each subcommand takes a key, so it is parsed once for all of them; a bad one is a usage error.
  const std::optional<fpreg::KeyPath> path = fpreg::ParseKeyPath(keyText);
  if (!path) {
    std::cerr << "fpreg: \"" << keyText << "\" is no key: write HKLM\\... or HKCU\\... followed by its path\n";
    return fpcli::kUsageError;
  }
  // Overwrites any FPSUITE_ROOT already in the environment, so --root wins; it is set before the
  // key is made or used.
  if (!root.empty()) setenv("FPSUITE_ROOT", root.c_str(), 1);
  plat::RegistryKey key(path->hive, path->subkey);
  // Key, and value when one is named, for messages: "HKLM\SOFTWARE\Quenda ClientINI".
  const std::string where = keyText + (name.empty() ? "" : " " + name);

  // The data is checked against --type before any write is made, so data that cannot be used
  // leaves the registry as it was.
  if (*set) {
    plat::RegStatus status;
    if (type == "dword") {
      uint32_t value = 0;
      if (!ParseDword(data, value)) {
        std::cerr << "fpreg: \"" << data << "\" is no 32-bit number\n";
        return fpcli::kUsageError;
      }
      status = key.SetDword(name, value);
    } else if (type == "binary") {
      std::vector<uint8_t> bytes;
      if (!ParseHex(data, bytes)) {
        std::cerr << "fpreg: \"" << data << "\" is not hexadecimal bytes (two digits each)\n";
        return fpcli::kUsageError;
      }
      status = key.SetBinary(name, bytes);
    } else {
      // sz: the text is stored exactly as given.
      status = key.SetString(name, data);
    }
    return status == plat::RegStatus::Ok ? 0 : Failure("cannot set " + where, status);
  }
  if (*get) {
    std::string text;
    plat::RegType valueType{};
    const plat::RegStatus status = ValueText(key, name, text, valueType);
    if (status != plat::RegStatus::Ok) return Failure(where, status);
    std::cout << text << "\n";
    return 0;
  }
  if (*list) {
    std::vector<std::string> values, subkeys;
    // Subkey names are read only when the value names were read.
    plat::RegStatus status = key.ValueNames(values);
    if (status == plat::RegStatus::Ok) status = key.SubkeyNames(subkeys);
    if (status != plat::RegStatus::Ok) return Failure(where, status);
    // Values are printed as they are read; a failing value stops the listing with an error naming
    // it, after the earlier lines are already out.
    for (const std::string& value : values) {
      std::string text;
      plat::RegType valueType{};
      status = ValueText(key, value, text, valueType);
      if (status != plat::RegStatus::Ok) return Failure(where + " " + value, status);
      std::cout << value << "\t" << TypeName(valueType) << "\t" << text << "\n";
    }
    // A trailing backslash tells a subkey apart from a value.
    for (const std::string& subkey : subkeys) std::cout << subkey << "\\\n";
    return 0;
  }
  // Only delete is left here, because exactly one subcommand is present after the parse.
  const plat::RegStatus status = name.empty() ? key.Delete() : key.DeleteValue(name);
  return status == plat::RegStatus::Ok ? 0 : Failure("cannot delete " + where, status);
}
