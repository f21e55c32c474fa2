#include "common/watched_settings.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "plat/profile.h"

namespace ridge {
namespace {

// File times are taken from the kernel's coarse clock: a change made after a
// stat carries a time no earlier than that clock read before the stat. A stamp
// older than that reading, less one tick for processors whose coarse clock
// lags, cannot come back with a later change; a newer one is not trusted for
// the next call, which reads the file again.
int64_t Ns(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

int64_t CoarseNowNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return Ns(now);
}

int64_t TickNs() {
  static const int64_t tick = [] {
    timespec resolution{};
    return clock_getres(CLOCK_REALTIME_COARSE, &resolution) == 0 && Ns(resolution) > 0 ? Ns(resolution)
                                                                                         : int64_t{10'000'000};
  }();
  return tick;
}

}  // namespace

WatchedSettings::WatchedSettings(const char* file, const char* section, std::vector<Key> keys)
    : file_(file), section_(section), keys_(std::move(keys)) {
  exactPath_ = file_;
  std::replace(exactPath_.begin(), exactPath_.end(), '\\', '/');
  const std::size_t slash = exactPath_.rfind('/');
  folderPath_ = slash == std::string::npos ? "." : slash == 0 ? "/" : exactPath_.substr(0, slash);
  name_ = slash == std::string::npos ? exactPath_ : exactPath_.substr(slash + 1);
}

WatchedSettings::~WatchedSettings() { StopWatch(); }

WatchedSettings::Stamp WatchedSettings::StampOf(const char* path) {
  struct stat s {};
  Stamp stamp;
  if (::stat(path, &s) != 0) return stamp;
  stamp = {true, s.st_dev, s.st_ino, s.st_size, Ns(s.st_mtim), Ns(s.st_ctim)};
  return stamp;
}

int WatchedSettings::Get(std::size_t index) {
  bool same = trusted_;
  if (same && watching_) {
    // The exact name was absent: only an event naming the file (in any case)
    // in the same folder can change what a lookup finds; a file found under
    // another case keeps its stamp check (it may be a link to elsewhere).
    // With no such file, a folder whose stamp has not moved since it had
    // settled has had no entry made, removed or renamed: its events need no
    // read (the queue keeps them for the first call that finds it moved).
    const int64_t before = CoarseNowNs() - TickNs();
    const Stamp folder = StampOf(folderPath_.c_str());
    const bool still = resolved_.empty() && folderSettled_ && folder == lastFolder_;
    same = folder.exists && folder.device == watchedFolder_.device && folder.inode == watchedFolder_.inode &&
           (still || !DrainEvents()) && (resolved_.empty() || StampOf(resolved_.c_str()) == resolvedStamp_);
    if (same && !still) {
      lastFolder_ = folder;
      folderSettled_ = std::max(folder.modified, folder.changed) < before;
    }
  } else if (same) {
    const Stamp exact = StampOf(exactPath_.c_str());
    same = exact == exact_;
    if (same && !exact.exists) {
      // The exact name is still absent: the same folder entries resolve to the same file.
      same = StampOf(folderPath_.c_str()) == folder_ &&
             (resolved_.empty() || StampOf(resolved_.c_str()) == resolvedStamp_);
    }
  }
  if (!same) Refresh();
  return values_[index];
}

void WatchedSettings::StopWatch() {
  for (int* fd : {&watch_, &folderHeld_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  lost_ = false;
}

bool WatchedSettings::Watch() {
  const Stamp folder = StampOf(folderPath_.c_str());
  if (!folder.exists) return false;
  if (watch_ >= 0 && folder.device == watchedFolder_.device && folder.inode == watchedFolder_.inode) {
    DrainEvents();  // what happened before this read is in what it finds
    if (!lost_) return true;
  }
  StopWatch();
  // The folder is held open while watched: its inode number cannot pass to a
  // folder made in its place, so the number tells whether it is still the one.
  folderHeld_ = ::open(folderPath_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  struct stat held {};
  if (folderHeld_ < 0 || watch_ < 0 || inotify_add_watch(watch_, folderPath_.c_str(), kChanges) < 0 ||
      ::fstat(folderHeld_, &held) != 0) {
    StopWatch();
    return false;
  }
  watchedFolder_ = {true, held.st_dev, held.st_ino, 0, 0, 0};
  // The path may have led to another folder for the watch than for the open.
  const Stamp now = StampOf(folderPath_.c_str());
  if (now.device == held.st_dev && now.inode == held.st_ino) return true;
  StopWatch();
  return false;
}

bool WatchedSettings::DrainEvents() {
  bool named = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(watch_, buffer, sizeof buffer);
    if (got <= 0) break;  // EAGAIN: nothing more
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & IN_Q_OVERFLOW) {
        named = true;  // events were dropped: any could have named the file
      } else if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        lost_ = true;  // the watch ends with its folder
        named = true;
      } else if (event->len > 0 && strcasecmp(event->name, name_.c_str()) == 0) {
        named = true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return named;
}

void WatchedSettings::Refresh() {
  folderSettled_ = false;  // the next call reads the watch's events
  const int64_t before = CoarseNowNs() - TickNs();
  exact_ = StampOf(exactPath_.c_str());
  // While the exact name is absent, a watch of the folder (started before the
  // lookup, so that no later change goes unseen) replaces the stamps.
  watching_ = !exact_.exists && Watch();
  folder_ = exact_.exists ? Stamp{} : StampOf(folderPath_.c_str());
  const plat::Profile profile(file_);
  resolved_.clear();
  resolvedStamp_ = {};
  if (!exact_.exists) {
    resolvedStamp_ = StampOf(profile.Path().c_str());
    if (resolvedStamp_.exists) resolved_ = profile.Path().string();
  }
  values_.clear();
  for (const Key& key : keys_) values_.push_back(profile.GetInt(section_, key.name, key.defaultValue));
  // What was read stands only if nothing could have changed unseen since.
  if (watching_) {
    trusted_ = StampOf(exactPath_.c_str()) == exact_;
    return;
  }
  const Stamp& file = exact_.exists ? exact_ : resolvedStamp_;
  trusted_ = (!file.exists || std::max(file.modified, file.changed) < before) &&
             (exact_.exists || std::max(folder_.modified, folder_.changed) < before) &&
             StampOf(exactPath_.c_str()) == exact_;
}

}  // namespace ridge
