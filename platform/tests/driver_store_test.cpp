/*
 * Tests DriverStore, which keeps device records and numbered INF packages under the FPSUITE_ROOT
 * folder. The fixture points that variable at a fresh folder per test before any store call. The
 * tests cover replacing and removing records by instance id, refusing fields holding tab or
 * line-break characters, and skipping unreadable lines of present-devices.txt. They also check
 * that registered INF copies take the next free oemN.inf name, even under concurrent processes and
 * threads.
 */
#include "plat/driver_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plat/paths.h"

namespace plat {
namespace {

namespace fs = std::filesystem;

// Each test under a settings root of its own, so tests may run side by side.
class DriverStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read once through a static, before the first SetUp overwrites the variable. Otherwise each
    // later test would nest its root inside the previous test's root.
    static const std::string base = std::getenv("FPSUITE_ROOT");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Test name plus process id keeps two processes running the same test apart. remove_all clears
    // what an earlier run with the same id left.
    root_ = fs::path(base) / "runs" / (std::string(info->name()) + "." + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    setenv("FPSUITE_ROOT", root_.c_str(), 1);
  }
  static void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  fs::path root_;
};

TEST_F(DriverStoreTest, DevicesAreAddedReplacedAndRemoved) {
  EXPECT_TRUE(DriverStore::Devices().empty());
  // A second AddDevice with an existing instance id replaces the whole record in its place. The
  // device stays first and loses its second hardware id, and its inf name becomes oem2.inf.
  ASSERT_TRUE(DriverStore::AddDevice({"USB\\VID_061A&PID_0200\\1", {"USB\\VID_061A&PID_0200", "USB\\Class_FF"}, "oem1.inf"}));
  ASSERT_TRUE(DriverStore::AddDevice({"PCMCIA\\X\\2", {}, ""}));
  ASSERT_TRUE(DriverStore::AddDevice({"USB\\VID_061A&PID_0200\\1", {"USB\\VID_061A&PID_0200"}, "oem2.inf"}));
  auto devices = DriverStore::Devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].infName, "oem2.inf");
  EXPECT_EQ(devices[0].hardwareIds, std::vector<std::string>{"USB\\VID_061A&PID_0200"});
  EXPECT_EQ(devices[1].instanceId, "PCMCIA\\X\\2");
  EXPECT_TRUE(devices[1].infName.empty());
  EXPECT_TRUE(DriverStore::RemoveDevice("PCMCIA\\X\\2"));
  // Removing an id that is no longer present returns false.
  EXPECT_FALSE(DriverStore::RemoveDevice("PCMCIA\\X\\2"));
  EXPECT_EQ(DriverStore::Devices().size(), 1u);
}

TEST_F(DriverStoreTest, BadRecordsAreRefusedAndDamagedLinesSkipped) {
  EXPECT_FALSE(DriverStore::AddDevice({"", {}, ""}));
  EXPECT_FALSE(DriverStore::AddDevice({"A\tB", {}, ""}));
  EXPECT_FALSE(DriverStore::AddDevice({"A", {"B\nC"}, ""}));
  EXPECT_FALSE(DriverStore::AddDevice({"A", {}, "x\r.inf"}));
  EXPECT_TRUE(DriverStore::Devices().empty());
  // Of these lines, only "GOOD\\1" with its tab-separated fields survives. The line without a tab,
  // the line of empty fields and the non-UTF-8 bytes are all dropped rather than failing the whole
  // read.
  Write(root_ / "devices" / "present-devices.txt", "no tab here\n\t\t\nGOOD\\1\toem1.inf\tGOOD\n\xff\xfe\n");
  const auto devices = DriverStore::Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].instanceId, "GOOD\\1");
}

TEST_F(DriverStoreTest, RegisterInfTakesTheNextFreeName) {
  Write(root_ / "src" / "a.inf", "[Version]\nCatalogFile=a.cat\n");
  // With oem0.inf taken, the first copy gets oem1.inf and the second oem2.inf, even though both
  // come from the same source.
  Write(DriverStore::InfFolder() / "oem0.inf", "taken");
  std::string error;
  EXPECT_EQ(DriverStore::RegisterInf(root_ / "src" / "a.inf", root_ / "src", &error), "oem1.inf") << error;
  EXPECT_EQ(DriverStore::RegisterInf(root_ / "src" / "a.inf", root_ / "src"), "oem2.inf");
  std::ifstream in(DriverStore::InfFolder() / "oem1.inf");
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "[Version]");
  int code = 0;
  // Failures return an empty name and fill the optional message and errno outputs, here naming the
  // missing file and giving ENOENT.
  EXPECT_EQ(DriverStore::RegisterInf(root_ / "src" / "missing.inf", root_ / "src", &error, &code), "");
  EXPECT_NE(error.find("missing.inf"), std::string::npos);
  EXPECT_EQ(code, ENOENT);
  EXPECT_EQ(DriverStore::RegisterInf(root_ / "src" / "a.inf", root_ / "nofolder", &error), "");
  EXPECT_NE(error.find("nofolder"), std::string::npos);
}

// Several processes, each with several threads, changing the store at once lose nothing.
TEST_F(DriverStoreTest, ConcurrentChangesFromProcessesAndThreadsAreAllKept) {
  // 4 processes × 4 threads × 10 gives 160 distinct ids and 160 registrations, and each must be
  // kept.
  constexpr int kProcesses = 4, kThreads = 4, kEach = 10;
  Write(root_ / "src" / "a.inf", "x");
  auto work = [&](int process) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([=, this] {
        for (int i = 0; i < kEach; ++i) {
          const std::string id = "USB\\P" + std::to_string(process) + "T" + std::to_string(t) + "\\" + std::to_string(i);
          DriverStore::AddDevice({id, {"USB\\P"}, ""});
          DriverStore::RegisterInf(root_ / "src" / "a.inf", root_ / "src");
        }
      });
    for (std::thread& thread : threads) thread.join();
  };
  std::vector<pid_t> children;
  for (int p = 1; p < kProcesses; ++p) {
    // Forking happens before any worker thread exists, in the parent as well, so no child inherits
    // a thread stopped mid-operation.
    const pid_t child = ::fork();
    if (child == 0) {
      work(p);
      ::_exit(0);
    }
    children.push_back(child);
  }
  work(0);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> ids;
  for (const DeviceRecord& device : DriverStore::Devices()) ids.insert(device.instanceId);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kProcesses * kThreads * kEach));
  std::size_t packages = 0;
  // The root is fresh, so each regular file counted must be a distinct oemN.inf that some
  // RegisterInf claimed.
  for (const auto& entry : fs::directory_iterator(DriverStore::InfFolder())) packages += entry.is_regular_file();
  EXPECT_EQ(packages, static_cast<std::size_t>(kProcesses * kThreads * kEach));
}

}  // namespace
}  // namespace plat
