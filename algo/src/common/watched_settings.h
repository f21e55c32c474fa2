// Integer settings of one INI file in the current directory, read at every use
// as the Windows calls do, but parsed again only when the file may have
// changed: a stat of the exact name (and, while that is absent, of the current
// directory, whose entries decide which file a lookup without case finds) is
// compared with the state at the last read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ridge {

class WatchedSettings {
 public:
  struct Key {
    const char* name;
    int defaultValue;
  };
  // `file` as the Windows code names it (".\x.ini").
  WatchedSettings(const char* file, const char* section, std::vector<Key> keys);
  // The current value of keys[index].
  int Get(std::size_t index);

 private:
  struct Stamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified = 0, changed = 0;  // ns
    bool operator==(const Stamp&) const = default;
  };
  static Stamp StampOf(const char* path);
  void Refresh();

  std::string file_, exactPath_, section_;
  std::vector<Key> keys_;
  std::vector<int> values_;
  bool trusted_ = false;
  Stamp exact_, folder_, resolvedStamp_;
  std::string resolved_;  // the file found without case while the exact name is absent
};

}  // namespace ridge
