// The table of reading windows shared between processes, in a program of its
// own: these tests fill and clear the whole table, which would disturb the
// other tests' windows under a shared settings root.
#include <gtest/gtest.h>

#include <algorithm>

#include "api_support.h"
#include "hollissdk.h"
#include "session.h"
#include "shared_registry.h"

namespace hollis {
namespace {

int SlotsHolding(const SharedTable& table, uint32_t window) {
  return int(std::count(std::begin(table.windows), std::end(table.windows), window));
}

TEST(SharedWindowTable, RegistersOnceFillsUpAndNoticesAClearingByAnotherProcess) {
  Window first, second;
  Session s(HOBIO_SENSOR_DUMMY, 0);
  ASSERT_NE(s.handle, nullptr);
  // A read started and stopped registers its window; the table as it then stands.
  auto registerWindow = [&](plat::Hwnd window) {
    EXPECT_EQ(HoBioSDK_StartRead(s.handle, window, -1), 0);
    HoBioSDK_StopRead(s.handle);
    return s.Record()->registryView;
  };
  SharedTable* table = registerWindow(first.hwnd);
  ASSERT_NE(table, nullptr);
  const int32_t count = table->count;
  EXPECT_EQ(table->windows[s.Record()->registryIndex], first.hwnd);

  // The same window again: nothing is registered.
  table = registerWindow(first.hwnd);
  EXPECT_EQ(table->count, count);
  EXPECT_EQ(SlotsHolding(*table, first.hwnd), 1);

  // 128 other windows hold every slot: the next window clears the table and takes slot 0.
  for (int i = 0; i < kSharedSlots; ++i) table->windows[i] = 0x7F000000u + uint32_t(i);
  table = registerWindow(second.hwnd);
  EXPECT_EQ(table->count, 1);
  EXPECT_EQ(table->windows[0], second.hwnd);
  EXPECT_EQ(SlotsHolding(*table, 0), kSharedSlots - 1);
  EXPECT_EQ(s.Record()->registryIndex, 0);

  // Another process cleared the table since: the same window registers anew.
  table->windows[0] = 0;
  table->count = 5;
  table = registerWindow(second.hwnd);
  EXPECT_EQ(table->windows[0], second.hwnd);
  EXPECT_EQ(table->count, 6);
}

}  // namespace
}  // namespace hollis
