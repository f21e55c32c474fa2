// Deleting and renaming the capture client's own files inside one folder,
// asking before a read-only file goes, with the last failure kept as a system
// message and code instead of thrown at the caller.
//
// Every operation names a folder and plain file names inside it: a name with a
// path separator, "." or ".." is refused, and nothing outside the folder is
// ever deleted (links are removed, never followed). Names are found without
// regard to case, as on Windows.
#pragma once

#include <string>
#include <string_view>

namespace clientparts {

// A failure inside the file utility: the system's message for `code` (errno).
struct CFExeption {
  explicit CFExeption(int code);
  CFExeption(int code, std::string text) : text(std::move(text)), code(code) {}
  std::string text;
  int code;
};

class CFileUtility {
 public:
  // Deletes `name` in `folder` (a Windows or Linux path): a file, or a folder
  // with everything in it. A read-only file is deleted only when the person
  // says Yes (or when asking is off). True on success and when the person
  // declined or cancelled (Aborted() tells); false with the last error set.
  bool DeletePath(std::string_view folder, std::string_view name);
  // Renames `from` to `to` inside `folder`; fails when `to` exists.
  bool Rename(std::string_view folder, std::string_view from, std::string_view to);

  const std::string& LastErrorText() const { return errorText_; }
  int LastErrorCode() const { return errorCode_; }
  // Set when the last deletion kept a file because the person declined or cancelled.
  bool Aborted() const { return aborted_; }
  // Ask before deleting a read-only file (on by default); without asking it goes.
  void SetAsk(bool ask) { ask_ = ask; }
  // Nobody is there to answer: read-only files are kept without a box.
  void SetUnattended(bool unattended) { unattended_ = unattended; }

 private:
  int CheckPath(const std::string& path);
  bool PrepareFile(const std::string& path);
  void DeleteRecursive(const std::string& path);
  void Fail(const CFExeption& error);

  std::string errorText_ = "No error";
  int errorCode_ = 0;
  bool ask_ = true;
  bool aborted_ = false;
  bool unattended_ = false;
};

// The process's current folder.
std::string GetCurrentFolder();

// True for a plain, non-empty file name: no '/', '\\' or NUL, not "." or "..".
bool IsPlainFileName(std::string_view name);

}  // namespace clientparts
