// Settings files of both libraries that are read again while a program runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <cstring>
#include <vector>

#include "common/scramble.h"
#include "fvc_images.h"
#include "ridgext.h"
#include "ridgematch.h"
#include "settings_dir.h"
#include "synthetic_templates.h"

namespace {

using ridge::testing::SettingsDir;

TEST(RidgextSettings, ThresholdsAreReadAgainOnRequest) {
  SettingsDir dir;
  dir.Write("ridgext.ini", "[DEVIATION]\nTHRESHOLD=40\nthreshold_kus=20\n");
  int values[3] = {-1, -1, -1};
  ASSERT_EQ(0, ridgextChangeDevThreshold(&values[0], &values[1], &values[2]));
  EXPECT_EQ(values[0], 40);
  EXPECT_EQ(values[1], 20);
  EXPECT_EQ(values[2], 12);
}

TEST(RidgematchSettings, LevelThresholdsComeFromTheSettings) {
  SettingsDir dir;
  dir.Write("ridgematch.ini", "[SECURITY]\nLEVEL3=12345\n");
  int out[13];
  ridgematchVerifyResult(out);
  EXPECT_EQ(out[10], 123);
  EXPECT_EQ(out[9], 2);
}

int Level3Threshold() {
  int out[13];
  ridgematchVerifyResult(out);
  return out[10];
}

// Writes, rewrites, removes and renames the file (exact name and another
// case) in `dir`, checking each change at the very next call; `settle` waits
// between some of them past the time after which a read of an unchanged file
// is trusted.
void ExpectChangesShowAtTheNextCall(SettingsDir& dir, const std::function<void()>& settle) {
  dir.Write("ridgematch.ini", "[SECURITY]\nLEVEL3=12345\n");
  EXPECT_EQ(Level3Threshold(), 123);
  settle();
  EXPECT_EQ(Level3Threshold(), 123);
  EXPECT_EQ(Level3Threshold(), 123);
  dir.Write("ridgematch.ini", "[SECURITY]\nLEVEL3=54321\n");  // same size
  EXPECT_EQ(Level3Threshold(), 543);
  settle();
  EXPECT_EQ(Level3Threshold(), 543);
  std::filesystem::remove("ridgematch.ini");
  EXPECT_EQ(Level3Threshold(), 7);
  dir.Write("RidgeMatch.INI", "[SECURITY]\nLEVEL3=22200\n");
  EXPECT_EQ(Level3Threshold(), 222);
  settle();
  EXPECT_EQ(Level3Threshold(), 222);
  dir.Write("RidgeMatch.INI", "[SECURITY]\nLEVEL3=33300\n");
  EXPECT_EQ(Level3Threshold(), 333);
  dir.Write("ridgematch.ini", "[SECURITY]\nLEVEL3=44400\n");
  EXPECT_EQ(Level3Threshold(), 444);  // the exact name wins
  std::filesystem::remove("ridgematch.ini");
  EXPECT_EQ(Level3Threshold(), 333);
  std::filesystem::rename("RidgeMatch.INI", "ridgeMATCH.ini");
  EXPECT_EQ(Level3Threshold(), 333);
  dir.Write("ridgeMATCH.ini", "[SECURITY]\nLEVEL3=11100\n");
  EXPECT_EQ(Level3Threshold(), 111);
  std::filesystem::rename("ridgeMATCH.ini", "other.ini");
  EXPECT_EQ(Level3Threshold(), 7);
  std::filesystem::remove("other.ini");
  // No file of the name: a folder looked at again once settled, then given the file.
  settle();
  EXPECT_EQ(Level3Threshold(), 7);
  EXPECT_EQ(Level3Threshold(), 7);
  dir.Write("RIDGEMATCH.INI", "[SECURITY]\nLEVEL3=12100\n");
  EXPECT_EQ(Level3Threshold(), 121);
  std::filesystem::remove("RIDGEMATCH.INI");
  EXPECT_EQ(Level3Threshold(), 7);
  // A folder changed just before a call: a second change within the same
  // clock tick leaves the folder's times as that call found them.
  dir.Write("other.ini", "x");
  EXPECT_EQ(Level3Threshold(), 7);
  dir.Write("Ridgematch.ini", "[SECURITY]\nLEVEL3=13100\n");
  EXPECT_EQ(Level3Threshold(), 131);
  std::filesystem::remove("Ridgematch.ini");
  std::filesystem::remove("other.ini");
}

// The level thresholds are taken from the file at every use: each change,
// removal or a file found without regard to case shows at the next call, also
// once the file has settled and is parsed again only on a change of its stamp.
TEST(RidgematchSettings, ChangesToTheFileShowAtTheNextCall) {
  SettingsDir dir;
  ExpectChangesShowAtTheNextCall(dir, [] { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); });
}

// The same while another thread adds and removes other files in the folder
// all the time (their changes must not hide those of the settings file).
TEST(RidgematchSettings, ChangesShowAtTheNextCallInABusyFolder) {
  SettingsDir dir;
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int k = 0; !stop.load(); ++k) {
      dir.Write("work" + std::to_string(k % 4), "x");
      std::error_code ignored;
      std::filesystem::remove("work" + std::to_string((k + 2) % 4), ignored);
    }
  });
  ExpectChangesShowAtTheNextCall(dir, [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); });
  stop = true;
  churn.join();
}

// A new working folder is looked at anew: its file, or none, counts at once,
// also for a folder that took the place of the one left.
TEST(RidgematchSettings, AnotherWorkingFolderCountsAtTheNextCall) {
  auto outer = std::make_unique<SettingsDir>();
  outer->Write("RIDGEMATCH.ini", "[SECURITY]\nLEVEL3=12300\n");
  EXPECT_EQ(Level3Threshold(), 123);
  {
    SettingsDir inner;
    EXPECT_EQ(Level3Threshold(), 7);
    inner.Write("ridgematch.INI", "[SECURITY]\nLEVEL3=45600\n");
    EXPECT_EQ(Level3Threshold(), 456);
  }
  EXPECT_EQ(Level3Threshold(), 123);
  outer.reset();  // the folder goes away under the watch
  SettingsDir again;
  EXPECT_EQ(Level3Threshold(), 7);
  again.Write("RidgeMatch.ini", "[SECURITY]\nLEVEL3=78900\n");
  EXPECT_EQ(Level3Threshold(), 789);
}

}  // namespace
