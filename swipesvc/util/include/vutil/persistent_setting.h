// A typed value kept under HKLM "SOFTWARE\Ostrel\<key>" with a built-in
// default. A missing key or value is not an error: the default acts and
// nothing is written. Assignments write at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plat/registry.h"

namespace vutil {

inline constexpr const char* kSettingsRoot = "SOFTWARE\\Ostrel\\";

class PersistentSetting {
 public:
  enum Type : int32_t { kNone = 0, kNumber = 1, kText = 2, kBytes = 3 };

  // refresh 1: read the registry again on every read of the value.
  PersistentSetting(const std::string& key, const std::string& valueName, int32_t defaultValue,
                    int32_t refresh = 0, plat::RegHive root = plat::RegHive::LocalMachine);
  PersistentSetting(const std::string& key, const std::string& valueName,
                    const char* defaultText, int32_t refresh = 0,
                    plat::RegHive root = plat::RegHive::LocalMachine);
  virtual ~PersistentSetting() = default;

  int32_t number();
  bool flag() { return number() != 0; }
  // The text (empty when none is held).
  const std::string& text();
  bool hasText() const { return hasText_; }
  Type type() const { return type_; }

  void assign(int32_t value);
  void assignFlag(bool value) { assign(value ? 1 : 0); }
  void assign(const std::string& value);
  // Reads the registry whatever refresh says; true when a value was found.
  bool reread();

  const std::string& fullKeyPath() const { return fullKey_; }

 private:
  bool read();
  void write();

  int32_t refresh_;
  Type type_;
  std::string valueName_;
  std::string key_, fullKey_;
  int32_t number_ = 0;
  std::string text_;
  bool hasText_ = false;
  std::vector<uint8_t> bytes_;
  bool writeEnabled_ = true;
  plat::RegHive root_;
};

}  // namespace vutil
