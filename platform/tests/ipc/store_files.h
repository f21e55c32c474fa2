// The folder entries of named objects, as the tests reach them from outside:
// the name's link and the state file that its text names.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "ipc_object_store.h"
#include "plat/runtime.h"

namespace plat::testing {

// The link of the object `bare` in `folder`.
inline std::filesystem::path NameLink(const std::filesystem::path& folder, const std::string& bare) {
  return folder / ipc::NameEntry(bare);
}

// The state file that the name `bare` in `folder` reads; empty when the name
// is no object's.
inline std::filesystem::path StateFile(const std::filesystem::path& folder, const std::string& bare) {
  char text[128];
  const ssize_t n = readlink(NameLink(folder, bare).c_str(), text, sizeof text - 1);
  ipc::Description d;
  if (n <= 0 || !ipc::DecodeDescription(std::string(text, static_cast<size_t>(n)), &d)) return {};
  return folder / ipc::StateEntry(d.id);
}

}  // namespace plat::testing
