// Helpers of the tests that write the machine's object table as any member of
// the runtime folder's group may: the table mapped once more, and a process
// that holds a handle until it is told to end.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "ipc_directory.h"
#include "ipc_test_util.h"
#include "object_table_layout.h"
#include "plat/runtime.h"
#include "plat/sync.h"

namespace plat::ipc {

// The offsets other modules' tests write at are those of the table's structs.
namespace pinned = plat::testing::table_layout;
static_assert(offsetof(TableHeader, magic) == pinned::kMagic && offsetof(TableHeader, version) == pinned::kVersion &&
              offsetof(TableHeader, size) == pinned::kSize && offsetof(TableHeader, lock) == pinned::kLock);
static_assert(kMaxObjects == pinned::kMaxObjects && kMaxHolders == pinned::kMaxHolders &&
              kMaxProcesses == pinned::kMaxProcesses);
static_assert(sizeof(ProcessEntry) == pinned::kProcessBytes && sizeof(HolderEntry) == pinned::kHolderBytes &&
              sizeof(ObjectEntry) == pinned::kObjectBytes);
static_assert(offsetof(DirectoryTable, processes) == pinned::kProcesses &&
              offsetof(DirectoryTable, holders) == pinned::kHolders &&
              offsetof(DirectoryTable, objects) == pinned::kObjects);
static_assert(offsetof(ProcessEntry, used) == pinned::kProcessUsed && offsetof(HolderEntry, used) == pinned::kHolderUsed);
static_assert(offsetof(ObjectEntry, generation) == pinned::kGeneration && offsetof(ObjectEntry, kind) == pinned::kKind &&
              offsetof(ObjectEntry, name) == pinned::kName);
static_assert(kHolderHeld == pinned::kHolderHeld && kHolderFreed == pinned::kHolderFreed);
static_assert(static_cast<uint8_t>(Kind::Mutex) == pinned::kFirstKind &&
              static_cast<uint8_t>(Kind::Section) == pinned::kLastKind);

using plat::testing::JoinChild;
using plat::testing::RunChild;
using plat::testing::Signal;
using plat::testing::UniqueName;

// The machine's table of this process, mapped once more to write it as any
// member of the group may.
class WrittenTable {
 public:
  WrittenTable() {
    Event made = Event::Create("Global\\" + UniqueName("table"), true, false);  // the table exists
    const int fd = open((runtime::GlobalFolder() / "objects").c_str(), O_RDWR);
    void* p = mmap(nullptr, sizeof(DirectoryTable), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    table_ = p == MAP_FAILED ? nullptr : static_cast<DirectoryTable*>(p);
  }
  ~WrittenTable() {
    if (table_) munmap(table_, sizeof(DirectoryTable));
  }
  DirectoryTable* operator->() { return table_; }
  DirectoryTable& operator*() { return *table_; }
  bool Mapped() const { return table_ != nullptr; }

 private:
  DirectoryTable* table_;
};

// A child process that holds a handle on `name` until it is told to end.
class HolderProcess {
 public:
  explicit HolderProcess(const std::string& name) {
    Signal holding;
    pid_ = RunChild([&] {
      Event held = Event::Open(name);
      if (!held.Valid()) return 1;
      holding.Notify();
      end_.Close();  // the parent's close is the end
      char c;
      return read(end_.Read(), &c, 1) >= 0 ? 0 : 2;
    });
    holding.Await();
  }
  int End() {
    end_.Close();
    return JoinChild(pid_);
  }

 private:
  struct Pipe {
    Pipe() {
      if (pipe(fds) != 0) fds[0] = fds[1] = -1;
    }
    ~Pipe() { Close(), close(fds[0]); }
    int Read() const { return fds[0]; }
    void Close() {
      if (fds[1] >= 0) close(fds[1]);
      fds[1] = -1;
    }
    int fds[2];
  } end_;
  pid_t pid_ = -1;
};

}  // namespace plat::ipc
