// Integer settings of one INI file in the current directory, read at every use
// as the Windows calls do, but parsed again only when the file may have
// changed: a stat of the exact name is compared with the state at the last
// read. While that name is absent, the folder's entries decide which file a
// lookup without case finds: a watch of the folder (inotify) tells of changes
// to entries of that name in any case, so that files coming and going under
// other names cost no new lookup (its events are read only once the folder's
// stamp has moved); without a watch, stamps of the folder and of the file
// found are compared instead.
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
  ~WatchedSettings();
  WatchedSettings(const WatchedSettings&) = delete;
  WatchedSettings& operator=(const WatchedSettings&) = delete;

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
  // Starts (or keeps) the folder's watch and drops its events so far; false
  // without one.
  bool Watch();
  void StopWatch();
  // Reads every event waiting; true when one named the file or events were
  // lost (lost_ stays set once the watch has ended, until a new one starts).
  bool DrainEvents();

  std::string file_, exactPath_, folderPath_, name_, section_;
  std::vector<Key> keys_;
  std::vector<int> values_;
  bool trusted_ = false;
  Stamp exact_, folder_, resolvedStamp_;
  std::string resolved_;  // the file found without case while the exact name is absent
  int watch_ = -1;        // inotify descriptor of the folder
  int folderHeld_ = -1;   // the watched folder, held open
  Stamp watchedFolder_;   // the folder it watches (device and inode)
  bool watching_ = false; // the last read was made under the watch
  bool lost_ = false;     // the watch has ended (its folder went away)
  Stamp lastFolder_;      // the folder as the last call under the watch found it
  bool folderSettled_ = false;  // lastFolder_'s times lay a tick before that call
};

}  // namespace ridge
