#include "vutil/persistent_setting.h"

#include <cctype>
#include <cstdint>

#include "vutil/vtrace.h"

namespace vutil {

namespace {
// The text's value as a 32-bit strtol in base 10 reads it: leading white space
// and a sign, then the digits up to the first other character (none: 0); a
// value beyond the 32-bit range gives its nearest end.
int32_t decimalValue(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > int64_t{INT32_MAX} + 1) value = int64_t{INT32_MAX} + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}
}  // namespace

PersistentSetting::PersistentSetting(const std::string& key, const std::string& valueName,
                                     int32_t defaultValue, int32_t refresh, plat::RegHive root)
    : refresh_(refresh), type_(kNumber), valueName_(valueName), key_(key),
      fullKey_(kSettingsRoot + key), root_(root) {
  if (!read()) {
    writeEnabled_ = false;
    assign(defaultValue);
    writeEnabled_ = true;
  }
}

PersistentSetting::PersistentSetting(const std::string& key, const std::string& valueName,
                                     const char* defaultText, int32_t refresh, plat::RegHive root)
    : refresh_(refresh), type_(kText), valueName_(valueName), key_(key),
      fullKey_(kSettingsRoot + key), root_(root) {
  if (!read()) {
    writeEnabled_ = false;
    assign(std::string(defaultText ? defaultText : ""));
    writeEnabled_ = true;
  }
}

bool PersistentSetting::read() {
  plat::RegistryKey regKey(root_, fullKey_);
  plat::RegType regType;
  if (regKey.GetType(valueName_, regType) != plat::RegStatus::Ok) return false;
  switch (regType) {
    case plat::RegType::String: {
      std::string value;
      if (regKey.GetString(valueName_, value) != plat::RegStatus::Ok) return false;
      // The setting keeps its type: a number setting whose value is text
      // holds the text, and its number stays as it was.
      bytes_.clear();
      text_ = value;
      hasText_ = true;
      return true;
    }
    case plat::RegType::Binary: {
      std::vector<uint8_t> value;
      if (regKey.GetBinary(valueName_, value) != plat::RegStatus::Ok) return false;
      text_.clear();
      hasText_ = false;
      type_ = kBytes;
      bytes_ = std::move(value);
      return true;
    }
    case plat::RegType::Dword: {
      uint32_t value = 0;
      if (regKey.GetDword(valueName_, value) != plat::RegStatus::Ok) return false;
      number_ = static_cast<int32_t>(value);
      return true;
    }
  }
  traceAssert(false, "false", __FILE__, __LINE__);
  return false;
}

bool PersistentSetting::reread() { return read(); }

int32_t PersistentSetting::number() {
  if (refresh_ == 1) read();
  if (type_ == kText && hasText_) number_ = decimalValue(text_);
  return number_;
}

const std::string& PersistentSetting::text() {
  if (refresh_ == 1) read();
  if (type_ == kNumber) {
    text_ = std::to_string(number_);
    hasText_ = true;
  }
  return text_;
}

void PersistentSetting::assign(int32_t value) {
  text_.clear();
  hasText_ = false;
  bytes_.clear();
  if (type_ == kBytes) type_ = kNumber;  // bytes read from the registry give way to the number
  number_ = value;
  if (type_ == kText) {
    text_ = std::to_string(value);
    hasText_ = true;
  }
  write();
}

void PersistentSetting::assign(const std::string& value) {
  bytes_.clear();
  type_ = kText;
  text_ = value;
  hasText_ = true;
  write();
}

void PersistentSetting::write() {
  if (type_ == kNone || !writeEnabled_) return;
  plat::RegistryKey regKey(root_, fullKey_);
  // A failed write (no access to the registry) leaves the value assigned in memory.
  switch (type_) {
    case kNumber: regKey.SetDword(valueName_, static_cast<uint32_t>(number_)); break;
    case kText: regKey.SetString(valueName_, text_); break;
    case kBytes: regKey.SetBinary(valueName_, bytes_); break;
    case kNone: break;
  }
}

}  // namespace vutil
