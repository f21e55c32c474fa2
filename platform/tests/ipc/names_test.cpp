#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "../test_folder.h"
#include "ipc_test_util.h"
#include "store_files.h"
#include "plat/runtime.h"
#include "plat/shared_memory.h"
#include "plat/sync.h"

namespace plat {
namespace {

using testing::UniqueName;

// One row of the table run through Event::Create: the name to try and the ObjectError that Create
// must report for it.
struct NameCase {
  const char* label;
  std::string name;
  ObjectError error;
};

TEST(ObjectNames, RulesOfNamespacesAndLength) {
  std::string stem = UniqueName("n");
  const NameCase cases[] = {
      {"bare", stem + "a", ObjectError::None},
      {"global", "Global\\" + stem + "b", ObjectError::None},
      {"prefix without case", "gLoBaL\\" + stem + "c", ObjectError::None},
      {"local", "Local\\" + stem + "d", ObjectError::None},
      {"unknown namespace", "Session\\" + stem, ObjectError::InvalidName},
      {"second backslash", "Global\\a\\b", ObjectError::InvalidName},
      {"empty after prefix", "Local\\", ObjectError::InvalidName},
      {"longest", "Global\\" + std::string(kMaxObjectName - 7 - stem.size(), 'x') + stem,
       ObjectError::None},
      {"too long", std::string(kMaxObjectName + 1, 'y'), ObjectError::NameTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts at SystemError, which no case expects, so the check below proves Create also writes
    // None when it succeeds.
    ObjectError error = ObjectError::SystemError;
    Event event = Event::Create(c.name, true, false, nullptr, &error);
    EXPECT_EQ(error, c.error) << ToString(error);
    EXPECT_EQ(event.Valid(), c.error == ObjectError::None);
  }
}

TEST(ObjectNames, LocalPrefixAndBareNameAreOneObject) {
  std::string name = UniqueName("same");
  bool existed = true;
  Event bare = Event::Create(name, true, false, &existed);
  ASSERT_TRUE(bare.Valid());
  EXPECT_FALSE(existed);
  // Creating an existing object still yields a valid handle and sets existed to true, which shows
  // the bare name and the Local one are the same object.
  Event local = Event::Create("Local\\" + name, true, false, &existed);
  ASSERT_TRUE(local.Valid());
  EXPECT_TRUE(existed);
  Event global = Event::Create("Global\\" + name, true, false, &existed);
  EXPECT_FALSE(existed) << "Global is a namespace of its own";
  // A Set through the bare handle shows on the Local handle but not on the Global one.
  ASSERT_TRUE(bare.Set());
  EXPECT_EQ(Wait(local, 0), WaitStatus::Signaled);
  EXPECT_EQ(Wait(global, 0), WaitStatus::TimedOut);
}

TEST(ObjectNames, NamesCompareWithCase) {
  std::string name = UniqueName("Case");
  bool existed = true;
  Event upper = Event::Create(name + "X", true, false, &existed);
  Event lower = Event::Create(name + "x", true, false, &existed);
  // Only the second Create's result is checked: a name differing in one letter's case is a new
  // object.
  EXPECT_FALSE(existed);
}

TEST(ObjectNames, KindsShareOneNamespace) {
  std::string name = UniqueName("kind");
  Mutex mutex = Mutex::Create(name);
  ASSERT_TRUE(mutex.Valid());
  ObjectError error = ObjectError::None;
  // The Mutex holds the name, so an Event create, a Semaphore open or a SharedMemory create under
  // it fails with WrongKind.
  EXPECT_FALSE(Event::Create(name, true, false, nullptr, &error).Valid());
  EXPECT_EQ(error, ObjectError::WrongKind);
  EXPECT_FALSE(Semaphore::Open(name, &error).Valid());
  EXPECT_EQ(error, ObjectError::WrongKind);
  EXPECT_FALSE(SharedMemory::Create(name, 16, nullptr, &error).Valid());
  EXPECT_EQ(error, ObjectError::WrongKind);
}

TEST(ObjectNames, OpenFindsOnlyLiveObjects) {
  std::string name = UniqueName("open");
  ObjectError error = ObjectError::None;
  EXPECT_FALSE(Event::Open(name, &error).Valid());
  EXPECT_EQ(error, ObjectError::NotFound);
  // Open refuses the empty name with InvalidName, whereas Create takes it as an unnamed object.
  EXPECT_FALSE(Event::Open("", &error).Valid());
  EXPECT_EQ(error, ObjectError::InvalidName);
  {
    // Both handles close at the end of this block, after which Open no longer finds the name.
    Event event = Event::Create(name, false, false);
    Event opened = Event::Open(name, &error);
    EXPECT_TRUE(opened.Valid());
  }
  EXPECT_FALSE(Event::Open(name, &error).Valid()) << "gone with its last handle";
  EXPECT_EQ(error, ObjectError::NotFound);
}

TEST(ObjectNames, UnnamedObjectsAreDistinct) {
  Event a = Event::Create("", true, false);
  Event b = Event::Create("", true, false);
  ASSERT_TRUE(a.Valid() && b.Valid());
  a.Set();
  EXPECT_EQ(Wait(a, 0), WaitStatus::Signaled);
  EXPECT_EQ(Wait(b, 0), WaitStatus::TimedOut);
  // The duplicate is a second handle to the same object, so it still sees the signal after a is
  // closed.
  Event copy = a.Duplicate();
  a.Close();
  EXPECT_EQ(Wait(copy, 0), WaitStatus::Signaled) << "a duplicate keeps the object";
}

// A service keeps a thousand-odd notification events beside its other objects:
// the namespace must hold far more than that, each still found by its name, and
// a freed slot must serve again.
TEST(ObjectNames, ANamespaceHoldsThousandsOfObjects) {
  // The loop stops at the first failing Create and reports its index and error.
  constexpr int kCount = 3000;
  std::string stem = UniqueName("many");
  std::vector<Event> events;
  events.reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    ObjectError error = ObjectError::None;
    events.push_back(Event::Create("Global\\" + stem + std::to_string(i), true, false, nullptr, &error));
    ASSERT_TRUE(events.back().Valid()) << i << ": " << ToString(error);
  }
  ASSERT_TRUE(events[2999].Set());
  Event opened = Event::Open("Global\\" + stem + "2999");
  ASSERT_TRUE(opened.Valid());
  EXPECT_EQ(Wait(opened, 0), WaitStatus::Signaled);
  EXPECT_EQ(Wait(events[17], 0), WaitStatus::TimedOut);

  // Closing the only handle of number 10 frees its name: Open reports NotFound and a new Create
  // under the same name succeeds.
  events[10].Close();
  ObjectError error = ObjectError::None;
  EXPECT_FALSE(Event::Open("Global\\" + stem + "10", &error).Valid());
  EXPECT_EQ(error, ObjectError::NotFound);
  Event again = Event::Create("Global\\" + stem + "10", true, false);
  EXPECT_TRUE(again.Valid());
}

// A process that is given no root meets the installed service's objects in the
// machine's runtime folder when there is one; one given a root keeps to it.
TEST(RuntimeFolders, TheMachineRootIsTheServicesFolderUnlessARootIsGiven) {
  // The fallback for the case with no variables depends on whether the machine folder exists on
  // this host, so the expectation is chosen at run time.
  const bool machineFolder = std::filesystem::is_directory(runtime::kMachineFolder);
  struct Case {
    const char* label;
    std::optional<std::string> runtime, root;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"runtime root given", "/x/run", "/x/root", "/x/run"},
      {"settings root given", std::nullopt, "/x/root", "/x/root/runtime"},
      {"nothing given", std::nullopt, std::nullopt,
       machineFolder ? std::filesystem::path(runtime::kMachineFolder) : "/x/home/.local/share/fpsuite/runtime"},
  };
  for (const Case& c : cases) {
    // Each case sets the two FPSUITE variables as listed, fixes HOME to /x/home and gives
    // XDG_DATA_HOME no value, so the home fallback resolves to the path in the table.
    testing::ScopedEnv runtimeVar("FPSUITE_RUNTIME", c.runtime), rootVar("FPSUITE_ROOT", c.root),
        home("HOME", "/x/home"), xdg("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(runtime::MachineRoot(), c.expected) << c.label;
    if (c.runtime || c.root) EXPECT_EQ(runtime::MachineRoot(), runtime::Root()) << c.label;
  }
}

// The trusted users' folder: its group reads it and writes the state files
// in it; only they make names there. The session's: its user's alone.
TEST(RuntimeFolders, GlobalIsOpenToItsGroupAndTheSessionPrivate) {
  const std::string name = UniqueName("perm");
  SharedMemory global = SharedMemory::Create("Global\\" + name, 8);
  SharedMemory local = SharedMemory::Create(name, 8);
  ASSERT_TRUE(global.Valid() && local.Valid());
  auto root = runtime::Root();
  const std::filesystem::path settings = std::getenv("FPSUITE_ROOT");
  // rfind at position 0 returns 0 only when the root starts with the FPSUITE_ROOT path followed by
  // a slash.
  EXPECT_EQ(root.string().rfind(settings.string() + "/", 0), 0u) << root << ": tests never meet the user's objects";
  EXPECT_EQ(root, std::filesystem::path(std::getenv("FPSUITE_RUNTIME"))) << "the variable chooses the runtime root";
  struct Expect {
    std::filesystem::path path;
    unsigned mode;
  };
  // 02750 is the setgid bit plus owner rwx and group read and search; state files get 0660 in the
  // global folder and 0600 in the session one.
  const Expect expected[] = {
      {runtime::GlobalFolder(), 02750},
      {plat::testing::StateFile(runtime::GlobalFolder(), name), 0660},
      {runtime::SessionFolder(), 0700},
      {plat::testing::StateFile(runtime::SessionFolder(), name), 0600},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.path.string());
    struct stat st{};
    ASSERT_EQ(stat(e.path.c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits of st_mode and keeps the permission, setuid,
    // setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, e.mode);
  }
}

}  // namespace
}  // namespace plat
