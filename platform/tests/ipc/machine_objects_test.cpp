// The machine's object table as other processes may leave it: damaged counts,
// truncated or overwritten files, a lock that its holder never releases; and
// who reaches the machine's objects at all. Each case runs the object probe,
// a program of its own, on a runtime root of the case's own.
#include <fcntl.h>
#include <linux/futex.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../test_folder.h"
#include "ipc_directory.h"
#include "ipc_test_util.h"
#include "written_table.h"
#include "plat/runtime.h"
#include "plat/sync.h"

namespace plat::ipc {
namespace {

namespace fs = std::filesystem;
using plat::testing::JoinChild;
using plat::testing::RunChild;
using plat::testing::Signal;
using plat::testing::UniqueName;

struct ProbeRun {
  int exit = -1;  // 128 + signal when killed
  std::string output;
};

// Starts the probe with `args` on the runtime root `root`; its standard output
// comes through `*out`, its standard input from `*in` (both pipes), when given.
pid_t StartProbe(const fs::path& root, const std::vector<std::string>& args, int* out, int* in = nullptr,
                 const fs::path& settings = {}) {
  int output[2], input[2];
  if (pipe(output) != 0 || pipe(input) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(output[1], 1);
    dup2(input[0], 0);
    close(output[0]), close(output[1]), close(input[0]), close(input[1]);
    setenv("FPSUITE_RUNTIME", root.c_str(), 1);
    if (!settings.empty()) setenv("FPSUITE_ROOT", settings.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(PLATTEST_OBJECT_PROBE)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(output[1]);
  close(input[0]);
  *out = output[0];
  if (in) *in = input[1];
  else close(input[1]);
  return pid;
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

ProbeRun RunProbe(const fs::path& root, const std::vector<std::string>& args, const fs::path& settings = {}) {
  int out = -1;
  const pid_t pid = StartProbe(root, args, &out, nullptr, settings);
  ProbeRun run;
  run.output = ReadLine(out);
  close(out);
  run.exit = JoinChild(pid);
  return run;
}

std::vector<uint8_t> ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> bytes(fs::file_size(file));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

void WriteFile(const fs::path& file, const std::vector<uint8_t>& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

template <class T>
void Put(std::vector<uint8_t>& bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

void Garble(std::vector<uint8_t>& bytes, size_t from) {
  std::mt19937 random(7);
  for (size_t i = from; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(random());
}

constexpr size_t kObjectsUsed = offsetof(DirectoryTable, objectsUsed);
constexpr size_t kHoldersUsed = offsetof(DirectoryTable, holdersUsed);
constexpr size_t kFirstHolder = offsetof(DirectoryTable, holders);
constexpr size_t kFirstObject = offsetof(DirectoryTable, objects);

// Each damage a test of its own (each runs the probe three times).
struct DamageCase {
  const char* label;
  std::function<void(std::vector<uint8_t>&)> damage;
};
static_assert(kObjectsUsed == 68 && kHoldersUsed == 72);
const DamageCase kDamageCases[] = {
    {"objects count far beyond the table", [](auto& b) { Put<uint32_t>(b, kObjectsUsed, 0xFFFFFFF0); }},
    {"objects count one beyond the table", [](auto& b) { Put<uint32_t>(b, kObjectsUsed, kMaxObjects + 1); }},
    {"holders count far beyond the table", [](auto& b) { Put<uint32_t>(b, kHoldersUsed, 0xFFFFFFF0); }},
    {"holders count one beyond the table", [](auto& b) { Put<uint32_t>(b, kHoldersUsed, kMaxHolders + 1); }},
    {"a holder of an object beyond the table", [](auto& b) { Put(b, kFirstHolder, HolderEntry{0xFFFFFF00, 0, 1, 1}); }},
    {"a holder of a process beyond the table", [](auto& b) { Put(b, kFirstHolder, HolderEntry{0, 5000, 1, 1}); }},
    {"an object of no known kind", [](auto& b) { b[kFirstObject + offsetof(ObjectEntry, kind)] = 0xEE; }},
    {"an object with negative handles",
     [](auto& b) { Put<int32_t>(b, kFirstObject + offsetof(ObjectEntry, handles), -5); }},
    {"the lock overwritten", [](auto& b) { std::memset(b.data() + offsetof(TableHeader, lock), 0x7F, 40); }},
    {"truncated to half", [](auto& b) { b.resize(b.size() / 2); }},
    {"truncated inside the header", [](auto& b) { b.resize(20); }},
    {"garbage after the header", [](auto& b) { Garble(b, sizeof(TableHeader)); }},
    {"garbage throughout", [](auto& b) { Garble(b, 0); }},
};

// "an object of no known kind" -> "AnObjectOfNoKnownKind".
std::string TestName(const ::testing::TestParamInfo<DamageCase>& info) {
  std::string name;
  bool upper = true;
  for (const char* c = info.param.label; *c; ++c) {
    if (*c == ' ') {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
    upper = false;
  }
  return name;
}

class ADamagedTable : public ::testing::TestWithParam<DamageCase> {};

TEST_P(ADamagedTable, IsRebuiltNeverACrash) {
  const DamageCase& c = GetParam();
  const fs::path root = plat::testing::UniqueFolder();
  ASSERT_EQ(RunProbe(root, {"use", "first"}).output, "ok");
  const fs::path file = root / "global" / "objects";
  std::vector<uint8_t> bytes = ReadFile(file);
  ASSERT_EQ(bytes.size(), sizeof(DirectoryTable));
  c.damage(bytes);
  WriteFile(file, bytes);
  for (int run = 0; run < 2; ++run) {
    const ProbeRun after = RunProbe(root, {"use", "again"});
    EXPECT_EQ(after.exit, 0) << "run " << run << ": " << after.output;
    EXPECT_EQ(after.output, "ok") << "run " << run;
  }
}

INSTANTIATE_TEST_SUITE_P(MachineTable, ADamagedTable, ::testing::ValuesIn(kDamageCases), TestName);

TEST(MachineTable, CountsDamagedWhileInUseAreRepaired) {
  const std::string name = "Global\\" + UniqueName("inuse");
  Event first = Event::Create(name + "-first", true, false);
  ASSERT_TRUE(first.Valid());
  const int fd = open((runtime::GlobalFolder() / "objects").c_str(), O_RDWR);
  void* p = mmap(nullptr, sizeof(DirectoryTable), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(p, MAP_FAILED);
  auto* table = static_cast<DirectoryTable*>(p);
  table->objectsUsed = 0xFFFFFFF0;
  table->holdersUsed = 0xFFFFFFF0;
  {
    Event second = Event::Create(name + "-second", true, false);
    EXPECT_TRUE(second.Valid());
    Event again = Event::Open(name + "-first");
    EXPECT_TRUE(again.Valid()) << "the objects below the damaged count are still found";
    EXPECT_TRUE(again.Set());
    EXPECT_EQ(Wait(first, 0), WaitStatus::Signaled);
  }
  EXPECT_LE(table->objectsUsed, kMaxObjects);
  EXPECT_LE(table->holdersUsed, kMaxHolders);
  table->holdersUsed = kMaxHolders + 3;
  first.Close();
  EXPECT_FALSE(Event::Open(name + "-first").Valid()) << "the last handle's close still ends the object";
  munmap(p, sizeof(DirectoryTable));
}

// Whatever high-water marks are written into the table while processes use it
// (none, lower or higher than the slots in use, at or past the table's end),
// the next locked step rebuilds them from the entries: every object in use is
// found, a new object or handle takes no slot in use, and an object lives
// exactly as long as a process holds it.
TEST(MachineTable, HighWaterMarksWrittenByAnyoneAreRebuiltFromTheEntries) {
  struct Rule {
    const char* label;
    uint32_t (*mark)(uint32_t actual, uint32_t capacity);
  };
  const Rule rules[] = {
      {"0", [](uint32_t, uint32_t) { return 0u; }},
      {"one lower", [](uint32_t a, uint32_t) { return a - 1; }},
      {"half", [](uint32_t a, uint32_t) { return a / 2; }},
      {"higher", [](uint32_t a, uint32_t) { return a + 3; }},
      {"the table's end", [](uint32_t, uint32_t c) { return c; }},
      {"past the end", [](uint32_t, uint32_t) { return 0xFFFFFFF0u; }},
  };
  enum Which { kObjects = 1, kHolders = 2, kBoth = 3 };
  WrittenTable table;
  ASSERT_TRUE(table.Mapped());
  int round = 0;
  for (const Rule& rule : rules) {
    for (Which which : {kObjects, kHolders, kBoth}) {
      const std::string what = std::string(rule.label) + (which == kObjects   ? " (objects)"
                                                         : which == kHolders ? " (holders)"
                                                                             : " (both)");
      const std::string name = "Global\\" + UniqueName("mark") + "-" + std::to_string(round++);
      Event mine = Event::Create(name + "-mine", true, false);
      Event shared = Event::Create(name + "-shared", true, false);
      ASSERT_TRUE(mine.Valid() && shared.Valid()) << what;
      HolderProcess holder(name + "-shared");
      const uint32_t objects = table->objectsUsed, holders = table->holdersUsed;
      if (which & kObjects) table->objectsUsed = rule.mark(objects, kMaxObjects);
      if (which & kHolders) table->holdersUsed = rule.mark(holders, kMaxHolders);

      Event again = Event::Open(name + "-mine");
      EXPECT_TRUE(again.Valid()) << what << ": an object in use is found";
      EXPECT_GE(table->objectsUsed, objects) << what;
      EXPECT_GE(table->holdersUsed, holders) << what;
      EXPECT_LE(table->objectsUsed, kMaxObjects) << what;
      EXPECT_LE(table->holdersUsed, kMaxHolders) << what;
      EXPECT_TRUE(again.Set());
      EXPECT_EQ(Wait(mine, 0), WaitStatus::Signaled) << what << ": the same object";

      bool existed = true;
      Event fresh = Event::Create(name + "-fresh", true, false, &existed);
      EXPECT_TRUE(fresh.Valid() && !existed) << what;
      EXPECT_TRUE(fresh.Set());
      EXPECT_EQ(Wait(shared, 0), WaitStatus::TimedOut) << what << ": the new object took no slot in use";
      EXPECT_EQ(Wait(mine, 0), WaitStatus::Signaled) << what;

      shared.Close();
      EXPECT_TRUE(Event::Open(name + "-shared").Valid()) << what << ": it lives while the other process holds it";
      mine.Close();
      again.Close();
      fresh.Close();
      for (const char* gone : {"-mine", "-fresh"})
        EXPECT_FALSE(Event::Open(name + gone).Valid()) << what << ": the last handle's close ends " << gone;
      EXPECT_EQ(holder.End(), 0) << what;
      EXPECT_FALSE(Event::Open(name + "-shared").Valid()) << what << ": it ends with the last process holding it";
    }
  }
}

// An object's handle count is written as any member of the group may: the
// object still lives exactly while a process holds a handle on it.
TEST(MachineTable, AnObjectLivesWhileHeldWhateverItsHandleCountSays) {
  WrittenTable table;
  ASSERT_TRUE(table.Mapped());
  int round = 0;
  for (const int32_t handles : {0, 1, -5, 1000}) {
    const std::string what = "handles " + std::to_string(handles);
    const std::string name = "Global\\" + UniqueName("handles") + "-" + std::to_string(round++);
    Event mine = Event::Create(name, true, false);
    ASSERT_TRUE(mine.Valid()) << what;
    HolderProcess holder(name);
    table->objects[mine.slot()].handles = handles;
    Event::Open(name).Close();
    mine.Close();
    EXPECT_TRUE(Event::Open(name).Valid()) << what << ": it lives while the other process holds it";
    EXPECT_EQ(holder.End(), 0) << what;
    EXPECT_FALSE(Event::Open(name).Valid()) << what << ": it ends with the last process holding it";
  }
}

// Everything in an object's entry is written as any member of the group may,
// here the field where waiters once counted themselves: a thread that waits
// without a time limit still wakes when the object is signalled.
TEST(MachineTable, AWaiterWithoutALimitWakesWhateverTheEntryIsWrittenWith) {
  WrittenTable table;
  ASSERT_TRUE(table.Mapped());
  struct Kind {
    const char* label;
    std::function<KernelObject*(const std::string&)> make;
    std::function<void(KernelObject*)> signal;
  };
  Event event;
  Semaphore semaphore;
  const Kind kinds[] = {
      {"event", [&](const std::string& n) { return &(event = Event::Create(n, false, false)); },
       [](KernelObject* o) { static_cast<Event*>(o)->Set(); }},
      {"semaphore", [&](const std::string& n) { return &(semaphore = Semaphore::Create(n, 0, 1)); },
       [](KernelObject* o) { static_cast<Semaphore*>(o)->Release(1); }},
  };
  for (const Kind& kind : kinds) {
    KernelObject* object = kind.make("Global\\" + UniqueName(kind.label));
    ASSERT_TRUE(object->Valid()) << kind.label;
    std::atomic<bool> woken{false};
    auto waiter = std::async(std::launch::async, [&] {
      const WaitStatus status = Wait(*object, kInfinite);
      woken = true;
      return status;
    });
    // The writer zeroes the entry's former waiter count over and over, before
    // and after the waiter goes to sleep.
    std::thread writer([&] {
      auto* word = reinterpret_cast<std::atomic<uint32_t>*>(reinterpret_cast<char*>(&table->objects[object->slot()]) + 4);
      while (!woken) word->store(0), std::this_thread::yield();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the waiter most likely sleeps now
    kind.signal(object);
    const bool answered = waiter.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // A waiter left asleep is released (by signalling until it takes one), so the test ends either way.
    while (!answered && !woken) {
      kind.signal(object);
      syscall(SYS_futex, &table->objects[object->slot()].seq, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    writer.join();
    EXPECT_TRUE(answered) << kind.label << ": the waiter slept on after the object was signalled";
    EXPECT_EQ(waiter.get(), WaitStatus::Signaled) << kind.label;
  }
}

// Processes that use the table keep it: one started after the counts were
// damaged finds the same table (repaired where it lies), so it still meets
// the objects of the processes that were there before.
TEST(MachineTable, CountsDamagedWhileInUseAreRepairedForTheNextProcessInTheSameTable) {
  const fs::path root = plat::testing::UniqueFolder();
  const std::string name = UniqueName("kept");
  int out = -1, in = -1;
  const pid_t server = StartProbe(root, {"serve", name}, &out, &in);
  const std::string socket = ReadLine(out);
  ASSERT_FALSE(socket.empty());
  const fs::path file = root / "global" / "objects";
  struct stat before{};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  const int fd = open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const uint32_t far = 0xFFFFFFF0;
  EXPECT_EQ(pwrite(fd, &far, 4, kObjectsUsed), 4);
  EXPECT_EQ(pwrite(fd, &far, 4, kHoldersUsed), 4);
  close(fd);
  const ProbeRun reach = RunProbe(root, {"reach", name, socket});
  struct stat after{};
  EXPECT_EQ(stat(file.c_str(), &after), 0);
  close(in);
  close(out);
  EXPECT_EQ(JoinChild(server), 0);
  // The table's objects, that is (the queue's socket is no object of it).
  EXPECT_EQ(reach.output.substr(0, reach.output.find(" socket:")), "event:ok mapping:ok lock:ok");
  EXPECT_EQ(after.st_ino, before.st_ino) << "the table file was not replaced";
}

// A member zeroes the entry at the start of the table and writes 0 as the
// mark of used objects, a boundary that looks sound: a process started
// afterwards still finds the objects above it, and its new objects take no
// slot in use.
TEST(MachineTable, AZeroedFirstEntryWithAMarkOfZeroHidesNoOtherObject) {
  const fs::path root = plat::testing::UniqueFolder();
  const std::string name = UniqueName("zeroed");
  int out = -1, in = -1;
  const pid_t server = StartProbe(root, {"serve", name}, &out, &in);  // its event takes the first slot
  const std::string socket = ReadLine(out);
  ASSERT_FALSE(socket.empty());
  const int fd = open((root / "global" / "objects").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t> zeros(sizeof(ObjectEntry), 0);
  EXPECT_EQ(pwrite(fd, zeros.data(), zeros.size(), kFirstObject), static_cast<ssize_t>(zeros.size()));
  EXPECT_EQ(pwrite(fd, zeros.data(), 4, kObjectsUsed), 4);
  close(fd);
  // The table's objects, that is (the queue's socket is no object of it).
  auto objects = [&] {
    const std::string reached = RunProbe(root, {"reach", name, socket}).output;
    return reached.substr(0, reached.find(" socket:"));
  };
  EXPECT_EQ(objects(), "event:refused mapping:ok lock:ok") << "only the zeroed object is gone";
  EXPECT_EQ(RunProbe(root, {"use", "after"}).output, "ok");
  EXPECT_EQ(objects(), "event:refused mapping:ok lock:ok") << "the new objects took no slot in use";
  close(in);
  close(out);
  EXPECT_EQ(JoinChild(server), 0);
}

// The entry of a process in the table is changed by another member (its pid
// or its start): the process takes it back at its next step and keeps its
// handles, which other processes then do not take for a dead process's.
TEST(MachineTable, AProcessWhoseEntryIsChangedKeepsItsHandles) {
  struct Change {
    const char* label;
    void (*apply)(ProcessEntry& p, int32_t deadPid);
  };
  const Change changes[] = {
      {"pid of a process that ended", [](ProcessEntry& p, int32_t dead) { p.pid = dead; }},
      {"another start", [](ProcessEntry& p, int32_t) { ++p.start; }},
  };
  const pid_t dead = RunChild([] { return 0; });
  JoinChild(dead);
  for (const Change& c : changes) {
    SCOPED_TRACE(c.label);
    const fs::path root = plat::testing::UniqueFolder(c.label[0] == 'p' ? ".pid" : ".start");
    const std::string name = UniqueName("mine");
    int out = -1, in = -1;
    const pid_t keeper = StartProbe(root, {"keep", name}, &out, &in);
    ASSERT_EQ(ReadLine(out), "ready");
    const int fd = open((root / "global" / "objects").c_str(), O_RDWR);
    void* p = mmap(nullptr, sizeof(DirectoryTable), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(p, MAP_FAILED);
    ProcessEntry* entry = nullptr;
    for (ProcessEntry& e : static_cast<DirectoryTable*>(p)->processes)
      if (e.used && e.pid == keeper) entry = &e;
    ASSERT_NE(entry, nullptr);
    c.apply(*entry, dead);
    munmap(p, sizeof(DirectoryTable));
    ASSERT_EQ(write(in, "\n", 1), 1);
    EXPECT_EQ(ReadLine(out), "intact:1 signaled:0") << "the process's step";
    const std::string reached = RunProbe(root, {"reach", name, "none"}).output;  // sweeps, then sets the event
    EXPECT_EQ(reached.substr(0, reached.find(" mapping:")), "event:ok") << "another process finds the object";
    ASSERT_EQ(write(in, "\n", 1), 1);
    EXPECT_EQ(ReadLine(out), "intact:1 signaled:1") << "the object the other process set";
    close(in);
    close(out);
    EXPECT_EQ(JoinChild(keeper), 0);
  }
}

// Random stores into the header and the used entries while processes make,
// open, signal, wait on and end objects: no process dies of a signal, every
// wait returns (each has a time limit, and the processes end), and once the
// stores stop the table serves the processes again.
TEST(MachineTable, RandomStoresWhileProcessesUseItKillAndSilenceNone) {
  const fs::path root = plat::testing::UniqueFolder();
  ASSERT_EQ(RunProbe(root, {"use", "first"}).output, "ok");
  const int fd = open((root / "global" / "objects").c_str(), O_RDWR);
  void* p = mmap(nullptr, sizeof(DirectoryTable), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(p, MAP_FAILED);
  auto* bytes = static_cast<uint8_t*>(p);
  auto* table = static_cast<DirectoryTable*>(p);
  constexpr int kProcesses = 3;
  struct Churner {
    pid_t pid;
    int out, in;
  };
  std::vector<Churner> churners;
  for (int i = 0; i < kProcesses; ++i) {
    Churner c{};
    c.pid = StartProbe(root, {"churn", UniqueName("churn") + std::to_string(i)}, &c.out, &c.in);
    churners.push_back(c);
  }
  for (const Churner& c : churners) EXPECT_EQ(ReadLine(c.out), "ready") << "the process made its objects";
  std::mt19937_64 random(42);
  auto storeAt = [&](size_t offset) {
    const uint64_t value = random();
    std::memcpy(bytes + offset, &value, std::min<size_t>(size_t{1} << (random() % 4), sizeof(DirectoryTable) - offset));
  };
  // The entries in use, found anew now and then (the marks are written too).
  std::vector<size_t> used;
  auto findUsed = [&] {
    used.clear();
    for (uint32_t i = 0; i < kMaxProcesses; ++i)
      if (table->processes[i].used) used.push_back(offsetof(DirectoryTable, processes) + i * sizeof(ProcessEntry));
    for (uint32_t i = 0; i < kMaxHolders; ++i)
      if (table->holders[i].used == kHolderHeld) used.push_back(kFirstHolder + i * sizeof(HolderEntry));
    for (uint32_t i = 0; i < kMaxObjects; ++i)
      if (table->objects[i].kind != 0) used.push_back(kFirstObject + i * sizeof(ObjectEntry));
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  for (uint64_t n = 0; std::chrono::steady_clock::now() < end; ++n) {
    if (n % 256 == 0) findUsed();
    if (random() % 4 == 0 || used.empty()) {
      storeAt(random() % offsetof(DirectoryTable, processes));  // header, lock and marks
    } else {
      const size_t entry = used[random() % used.size()];
      const size_t size = entry >= kFirstObject ? sizeof(ObjectEntry) : entry >= kFirstHolder ? sizeof(HolderEntry) : sizeof(ProcessEntry);
      storeAt(entry + random() % size);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(10));
  }
  munmap(p, sizeof(DirectoryTable));
  for (const Churner& c : churners) close(c.in);
  // A generous guard against a wait that never returns.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < kProcesses; ++i) {
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(churners[i].pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < guard)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (ended == 0) {
      kill(churners[i].pid, SIGKILL);
      waitpid(churners[i].pid, &status, 0);
      ADD_FAILURE() << "process " << i << ": a wait never returned";
    } else {
      EXPECT_TRUE(WIFEXITED(status)) << "process " << i << " killed by signal " << WTERMSIG(status);
      EXPECT_EQ(ReadLine(churners[i].out), "ok") << "process " << i << ": the table serves it again";
    }
    close(churners[i].out);
  }
}

// A process of the group takes every lock of the table's file and the
// table's own, and never lets go: a process that maps the table anew takes it
// over within the bound and goes on.
TEST(MachineTable, AHolderThatNeverLetsGoKeepsNobodyOut) {
  const fs::path root = plat::testing::UniqueFolder();
  ASSERT_EQ(RunProbe(root, {"use", "first"}).output, "ok");
  const fs::path file = root / "global" / "objects";
  Signal locked;
  const pid_t holder = RunChild([&] {
    const int fd = open(file.c_str(), O_RDWR);
    void* p = mmap(nullptr, sizeof(TableHeader), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    struct flock claim{};
    claim.l_type = F_WRLCK;
    claim.l_len = 1;
    if (p == MAP_FAILED || flock(fd, LOCK_EX) != 0 || fcntl(fd, F_OFD_SETLK, &claim) != 0) return locked.Notify(), 1;
    TableLock lock(static_cast<TableHeader*>(p));
    locked.Notify();
    pause();
    return 0;
  });
  ASSERT_TRUE(locked.Await());
  EXPECT_EQ(RunProbe(root, {"use", "fresh"}).output, "ok") << "a process that maps the table anew";
  kill(holder, SIGKILL);
  EXPECT_EQ(JoinChild(holder), 128 + SIGKILL) << "the holder took every lock and kept them";
}

TEST(MachineObjects, OnlyUsersOfTheFolderGroupReachThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
  // A root every user can traverse, with a path short enough for a socket
  // address; the machine's objects in it belong to the group of their creator
  // (root's group 0).
  char folder[] = "/tmp/fpsuite-owners-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const fs::path root = folder;
  chmod(root.c_str(), 0755);
  int out = -1, in = -1;
  const pid_t server = StartProbe(root, {"serve", "guarded"}, &out, &in);
  const std::string socket = ReadLine(out);
  ASSERT_EQ(socket.rfind(root.string(), 0), 0u) << socket;

  struct Expect {
    const char* path;
    unsigned mode;
  };
  const Expect modes[] = {{"global", 01770}, {"global/objects", 0660}, {"global/locks", 01770}};
  for (const Expect& e : modes) {
    struct stat st{};
    ASSERT_EQ(stat((root / e.path).c_str(), &st), 0) << e.path;
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
  }
  struct Case {
    const char* label;
    const char* user;
    const char* expected;
  };
  const Case cases[] = {
      {"another user of the group", "65534:0", "event:ok mapping:ok lock:ok socket:refused"},
      {"another user outside the group", "65534:65534", "event:refused mapping:refused lock:refused socket:refused"},
  };
  for (const Case& c : cases) {
    const ProbeRun run = RunProbe(root, {"--as", c.user, "reach", "guarded", socket});
    EXPECT_EQ(run.exit, 0) << c.label;
    EXPECT_EQ(run.output, c.expected) << c.label;
  }
  EXPECT_EQ(RunProbe(root, {"reach", "guarded", socket}).output, "event:ok mapping:ok lock:ok socket:ok")
      << "the owner reaches everything";
  close(in);
  EXPECT_EQ(JoinChild(server), 0);
  close(out);
  fs::remove_all(root);
}

// A machine folder (or its folder of locks) that another user made is theirs
// to empty and refill, and one that is a link leads wherever its maker chose:
// the machine's objects are not used, the reason names the folder, and the
// folder a link leads to is left as it was.
TEST(MachineObjects, AMachineFolderOfAnotherUserOrALinkIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  struct Case {
    const char* label;
    const char* folder;  // given to another user, or made a link to a private folder
    bool link;
    bool refused;
  };
  const Case cases[] = {
      {"global of another user", "global", false, true},
      {"locks of another user", "global/locks", false, true},
      {"global a link", "global", true, true},
      {"global of root", nullptr, false, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path root = plat::testing::UniqueFolder("." + std::to_string(round++));
    const fs::path kept = root / "private";
    fs::create_directories(kept);
    chmod(kept.c_str(), 0700);
    if (c.link) {
      ASSERT_EQ(symlink(kept.c_str(), (root / c.folder).c_str()), 0);
    } else {
      fs::create_directories(root / "global" / "locks");
      if (c.folder) ASSERT_EQ(chown((root / c.folder).c_str(), 65534, 65534), 0);
    }
    const ProbeRun run = RunProbe(root, {"use", "squatted"});
    EXPECT_EQ(run.exit, c.refused ? 2 : 0) << run.output;
    struct stat st{};
    EXPECT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "the folder a link leads to keeps its mode";
    EXPECT_TRUE(fs::is_empty(kept)) << "and gets no file";
    const pid_t checker = RunChild([&] {
      setenv("FPSUITE_RUNTIME", root.c_str(), 1);
      std::string why;
      const bool usable = runtime::CheckGlobalFolder(&why);
      if (usable != !c.refused) return 1;
      return usable || why.find((root / c.folder).string()) != std::string::npos ? 0 : 2;
    });
    EXPECT_EQ(JoinChild(checker), 0) << "refused as expected, with the folder named";
  }
}

TEST(MachineObjects, ASessionFolderMadeByAnotherUserIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
  char folder[] = "/tmp/fpsuite-squat-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const fs::path root = fs::path(folder) / "run", settings = fs::path(folder) / "home";
  chmod(folder, 0755);
  fs::create_directories(root);
  fs::create_directories(settings);
  chmod(root.c_str(), 01777);
  ASSERT_EQ(chown(settings.c_str(), 65534, 65534), 0);
  const fs::path squatted = root / "session-65534";
  fs::create_directories(squatted);
  chmod(squatted.c_str(), 0777);

  const ProbeRun run = RunProbe(root, {"--as", "65534:65534", "use", "squat"}, settings);
  EXPECT_EQ(run.output, "ok");
  EXPECT_TRUE(fs::is_empty(squatted)) << "nothing of the user's session goes into another user's folder";
  EXPECT_TRUE(fs::exists(settings / "runtime" / "session-65534" / "objects"));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace plat::ipc
