// Whole-file reads and locked, atomic replacement of small settings files
// (INI files, registry hives). A change takes an exclusive flock on a lock
// object, reads the current file, lets the caller edit the text, writes it to
// a temporary file beside the target, flushes it and renames it over the
// target, so readers see the old or the new file, never a half-written one.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace plat::detail {

enum class FileRead { Ok, Missing, Failed };

// Reads the whole file into `out`.
FileRead ReadWholeFile(const std::filesystem::path& path, std::string& out);

enum class EditResult { Write, Keep, Abort };

// Holds an exclusive flock on `lockPath` (a lock file created as needed, or a
// folder) while `edit` turns the current text (empty when the file is missing;
// `exists` says which) into the new one. Write replaces the file, Keep leaves it,
// Abort leaves it and reports failure. Returns false on any I/O failure or Abort.
bool LockedEdit(const std::filesystem::path& path, const std::filesystem::path& lockPath,
                const std::function<EditResult(std::string& text, bool exists)>& edit);

}  // namespace plat::detail
