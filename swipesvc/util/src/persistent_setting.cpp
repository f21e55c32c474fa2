#include "vutil/persistent_setting.h"

#include <charconv>

#include "vutil/vtrace.h"

namespace vutil {

namespace {
// A decimal number stored as text, as an administrator may have written it.
bool parseDecimal(const std::string& text, int32_t& out) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return false;
  size_t end = text.find_last_not_of(" \t") + 1;
  const char* first = text.data() + begin;
  if (*first == '+') ++first;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(first, text.data() + end, value);
  if (ec != std::errc() || ptr != text.data() + end) return false;
  if (value < INT32_MIN || value > UINT32_MAX) return false;
  out = static_cast<int32_t>(static_cast<uint32_t>(value));
  return true;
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
  int32_t parsed = 0;
  if (type_ == kText && hasText_ && parseDecimal(text_, parsed)) number_ = parsed;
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
  plat::RegStatus status = plat::RegStatus::Ok;
  switch (type_) {
    case kNumber: status = regKey.SetDword(valueName_, static_cast<uint32_t>(number_)); break;
    case kText: status = regKey.SetString(valueName_, text_); break;
    case kBytes: status = regKey.SetBinary(valueName_, bytes_); break;
    case kNone: break;
  }
  if (status != plat::RegStatus::Ok)
    tracef(kChSensor | kError, false, "PersistentSetting %s\\%s: write failed (%s)", fullKey_.c_str(),
           valueName_.c_str(), plat::ToString(status));
}

}  // namespace vutil
