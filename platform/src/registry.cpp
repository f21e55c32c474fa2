/*
 * Keeps a Windows-style registry in text hive files, one for the machine and one per user. Each
 * RegistryKey call normalizes its subkey path first. A read then loads and parses the whole hive,
 * while a write goes through Change, a locked read-modify-write that parses, edits and serializes
 * it again. Keys and value names match without regard to case. RegistryKey holds only its hive and
 * raw subkey text, so nothing is cached and each call sees the file as it is then.
 */
#include "plat/registry.h"

#include <unistd.h>

#include <functional>

#include "atomic_file.h"
#include "plat/paths.h"
#include "registry_hive.h"

namespace fs = std::filesystem;

namespace plat {
namespace {

using detail::RegHiveData;
using detail::RegKeyData;
using detail::RegValue;

constexpr std::size_t kMaxValueNameLength = 16383;

struct HiveFiles {
  fs::path file;
  fs::path lock;
};

// HKLM is one file under the settings root; HKCU one file per user.
HiveFiles FilesOf(RegHive hive) {
  const fs::path folder = paths::SettingsRoot() / "registry";
  if (hive == RegHive::LocalMachine) return {folder / "HKLM.reg", folder / "HKLM.lock"};
  // Keyed by effective user id, so a program running as uid 1000 and one running as uid 0 see
  // separate HKCU files.
  const std::string user = std::to_string(::geteuid());
  return {folder / "HKCU" / (user + ".reg"), folder / "HKCU" / (user + ".lock")};
}

// A present but empty file is damaged too: a written hive always has its header.
RegStatus ParseHive(const std::string& text, bool exists, RegHiveData& out) {
  // A missing file arrives as empty text with exists false and parses to an empty hive.
  if (exists && text.empty()) return RegStatus::Corrupt;
  auto parsed = RegHiveData::Parse(text);
  if (!parsed) return RegStatus::Corrupt;
  out = std::move(*parsed);
  return RegStatus::Ok;
}

RegStatus Load(RegHive hive, RegHiveData& out) {
  std::string text;
  const auto read = detail::ReadWholeFile(FilesOf(hive).file, text);
  // Only a read failure is IoError; a missing file goes on to parse as an empty hive.
  if (read == detail::FileRead::Failed) return RegStatus::IoError;
  return ParseHive(text, read == detail::FileRead::Ok, out);
}

// A locked read-modify-write of the hive. `change` sets `changed` when the hive
// must be written; a damaged hive is left as it is.
RegStatus Change(RegHive hive, const std::function<RegStatus(RegHiveData&, bool& changed)>& change) {
  const HiveFiles files = FilesOf(hive);
  std::error_code ec;
  // The folders are made first, so the first write to a hive can create its file and lock.
  fs::create_directories(files.file.parent_path(), ec);
  if (ec) return RegStatus::IoError;
  RegStatus status = RegStatus::Ok;
  const bool ok = detail::LockedEdit(files.file, files.lock, [&](std::string& text, bool exists) {
    RegHiveData data;
    status = ParseHive(text, exists, data);
    // A damaged hive is neither repaired nor overwritten; Corrupt goes back to the caller.
    if (status != RegStatus::Ok) return detail::EditResult::Keep;
    bool changed = false;
    status = change(data, changed);
    // Nothing is written when the change fails or reports no change, as when creating a key that
    // exists.
    if (status != RegStatus::Ok || !changed) return detail::EditResult::Keep;
    text = data.Serialize();
    return detail::EditResult::Write;
  });
  // A failed lock or write turns any status into IoError, even one the change reported as Ok.
  return ok ? status : RegStatus::IoError;
}

// Only the length is limited; an empty name is accepted.
bool ValidValueName(std::string_view name) { return name.size() <= kMaxValueNameLength; }

// Finds a value for reading: NotFound for a missing key or value, WrongType for another type.
RegStatus ReadValue(RegHive hive, const std::string& subkey, std::string_view name, RegType type, std::string* data,
                    RegType* actualType = nullptr) {
  const auto path = detail::NormalizeKeyPath(subkey);
  if (!path || !ValidValueName(name)) return RegStatus::InvalidArgument;
  RegHiveData hiveData;
  if (const RegStatus status = Load(hive, hiveData); status != RegStatus::Ok) return status;
  const RegKeyData* key = hiveData.FindKey(*path);
  const RegValue* value = key ? key->Find(name) : nullptr;
  // A missing key and a missing value both give NotFound.
  if (!value) return RegStatus::NotFound;
  // With actualType given, the requested type is not checked and data is not touched, so GetType
  // can pass a null data pointer.
  if (actualType) {
    *actualType = value->type;
    return RegStatus::Ok;
  }
  if (value->type != type) return RegStatus::WrongType;
  *data = value->data;
  return RegStatus::Ok;
}

RegStatus WriteValue(RegHive hive, const std::string& subkey, std::string_view name, RegType type, std::string data) {
  const auto path = detail::NormalizeKeyPath(subkey);
  if (!path || !ValidValueName(name)) return RegStatus::InvalidArgument;
  return Change(hive, [&](RegHiveData& hiveData, bool& changed) {
    // CreateKey makes the key and any missing parents, so a value can be set under a path that
    // does not exist yet.
    RegKeyData& key = hiveData.CreateKey(*path);
    RegValue* value = key.Find(name);
    // A value found without regard to case keeps its stored name; only its type and data are
    // replaced.
    if (!value) {
      key.values.push_back(RegValue{std::string(name), type, {}});
      value = &key.values.back();
    }
    value->type = type;
    value->data = std::move(data);
    // A write counts as a change even when type and data are unchanged, so the hive is rewritten
    // every time.
    changed = true;
    return RegStatus::Ok;
  });
}

}  // namespace

const char* ToString(RegStatus status) {
  switch (status) {
    case RegStatus::Ok: return "ok";
    case RegStatus::NotFound: return "key or value not found";
    case RegStatus::WrongType: return "value has another type";
    case RegStatus::Corrupt: return "registry file damaged";
    case RegStatus::IoError: return "registry file cannot be read or written";
    case RegStatus::InvalidArgument: return "invalid key or value name";
  }
  // Reached only for a value outside the listed statuses.
  return "unknown registry status";
}

// The subkey is stored as given and checked on each call, so an invalid path shows up as
// InvalidArgument from the methods, not here.
RegistryKey::RegistryKey(RegHive hive, std::string_view subkey) : hive_(hive), subkey_(subkey) {}

bool RegistryKey::Exists() const {
  const auto path = detail::NormalizeKeyPath(subkey_);
  RegHiveData data;
  if (!path || Load(hive_, data) != RegStatus::Ok) return false;
  // The root, named by an empty path, exists whenever the hive loads; a damaged or unreadable hive
  // makes every key read as absent.
  return path->empty() || data.FindKey(*path) != nullptr;
}

RegStatus RegistryKey::Create() {
  const auto path = detail::NormalizeKeyPath(subkey_);
  if (!path) return RegStatus::InvalidArgument;
  return Change(hive_, [&](RegHiveData& data, bool& changed) {
    // For the root or a key that exists, nothing is written and Ok is returned.
    changed = !path->empty() && data.FindKey(*path) == nullptr;
    if (changed) data.CreateKey(*path);
    return RegStatus::Ok;
  });
}

RegStatus RegistryKey::Delete() {
  const auto path = detail::NormalizeKeyPath(subkey_);
  if (!path || path->empty()) return RegStatus::InvalidArgument;  // the hive's root stays
  return Change(hive_, [&](RegHiveData& data, bool& changed) {
    // DeleteKey also removes every key beneath, so one call drops a whole subtree.
    changed = data.DeleteKey(*path);
    return changed ? RegStatus::Ok : RegStatus::NotFound;
  });
}

RegStatus RegistryKey::GetString(std::string_view name, std::string& out) const {
  return ReadValue(hive_, subkey_, name, RegType::String, &out);
}

RegStatus RegistryKey::GetDword(std::string_view name, uint32_t& out) const {
  std::string data;
  const RegStatus status = ReadValue(hive_, subkey_, name, RegType::Dword, &data);
  if (status != RegStatus::Ok) return status;
  // Stored data must be exactly four bytes; anything else reads as Corrupt.
  if (data.size() != 4) return RegStatus::Corrupt;
  out = 0;
  // Bytes are little-endian: stored 78 56 34 12 gives 0x12345678.
  for (int i = 3; i >= 0; --i) out = (out << 8) | static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
  return RegStatus::Ok;
}

RegStatus RegistryKey::GetBinary(std::string_view name, std::vector<uint8_t>& out) const {
  std::string data;
  const RegStatus status = ReadValue(hive_, subkey_, name, RegType::Binary, &data);
  if (status == RegStatus::Ok) out.assign(data.begin(), data.end());
  return status;
}

RegStatus RegistryKey::GetType(std::string_view name, RegType& out) const {
  // The String type passed here is not checked, since actualType is given.
  return ReadValue(hive_, subkey_, name, RegType::String, nullptr, &out);
}

RegStatus RegistryKey::SetString(std::string_view name, std::string_view value) {
  return WriteValue(hive_, subkey_, name, RegType::String, std::string(value));
}

RegStatus RegistryKey::SetDword(std::string_view name, uint32_t value) {
  std::string data(4, '\0');
  // Lowest byte first, so 0x12345678 is stored as 78 56 34 12, matching GetDword.
  for (std::size_t i = 0; i < 4; ++i) data[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return WriteValue(hive_, subkey_, name, RegType::Dword, std::move(data));
}

RegStatus RegistryKey::SetBinary(std::string_view name, const std::vector<uint8_t>& value) {
  return WriteValue(hive_, subkey_, name, RegType::Binary, std::string(value.begin(), value.end()));
}

RegStatus RegistryKey::DeleteValue(std::string_view name) {
  const auto path = detail::NormalizeKeyPath(subkey_);
  if (!path || !ValidValueName(name)) return RegStatus::InvalidArgument;
  return Change(hive_, [&](RegHiveData& data, bool& changed) {
    RegKeyData* key = data.FindKey(*path);
    if (!key) return RegStatus::NotFound;
    const RegValue* value = key->Find(name);
    if (!value) return RegStatus::NotFound;
    // The index comes from the pointer's offset within values, since Find returns a pointer rather
    // than a position.
    key->values.erase(key->values.begin() + (value - key->values.data()));
    changed = true;
    return RegStatus::Ok;
  });
}

RegStatus RegistryKey::ValueNames(std::vector<std::string>& out) const {
  const auto path = detail::NormalizeKeyPath(subkey_);
  if (!path) return RegStatus::InvalidArgument;
  RegHiveData data;
  if (const RegStatus status = Load(hive_, data); status != RegStatus::Ok) return status;
  // out is cleared only after the hive loads, so a failed load leaves it untouched.
  out.clear();
  const RegKeyData* key = data.FindKey(*path);
  // The root may have no key entry yet; it then lists no values with Ok instead of NotFound.
  if (!key) return path->empty() ? RegStatus::Ok : RegStatus::NotFound;
  for (const RegValue& value : key->values) out.push_back(value.name);
  return RegStatus::Ok;
}

RegStatus RegistryKey::SubkeyNames(std::vector<std::string>& out) const {
  const auto path = detail::NormalizeKeyPath(subkey_);
  if (!path) return RegStatus::InvalidArgument;
  RegHiveData data;
  if (const RegStatus status = Load(hive_, data); status != RegStatus::Ok) return status;
  if (!path->empty() && !data.FindKey(*path)) return RegStatus::NotFound;
  // Only direct children are listed, each in the spelling it was stored with.
  out = data.SubkeyNames(*path);
  return RegStatus::Ok;
}

}  // namespace plat
