/*
 * Unit tests for the container and buffer utilities: VList ordering, removal and iterator locking,
 * VString, rawBuffer, VArray growth and shrinking, SensorData parameters and swipe direction, and
 * ScanLine. testing::DebugLines captures the debug output, so tests can check that a failed
 * condition was traced rather than only that a call returned.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "plat/registry.h"
#include "test_support.h"
#include "vutil/varray.h"
#include "vutil/vcontainers.h"

namespace vutil {
namespace {

// Counts its destructions through the optional pointer, so tests can see which removals deleted
// items.
struct Item {
  explicit Item(std::string n, int* destroyed = nullptr) : name(std::move(n)), destroyed_(destroyed) {}
  virtual ~Item() {
    if (destroyed_) ++*destroyed_;
  }
  std::string name;
  int* destroyed_;
};

std::string order(VList<Item>& list) {
  std::string out;
  VList<Item>::Iterator it(list);
  for (it.begin(); !it.atEnd(); it.next()) out += it.item()->name;
  return out;
}

// Lower priority numbers come first, and among equal ones the latest added comes first: A5, B1, C5
// give BCA. Added without a priority, D lands after all of them. move() re-sorts B at priority 9,
// placing it between A and D.
TEST(VList, KeepsPriorityOrderLatestFirstAmongEquals) {
  Item a("A"), b("B"), c("C"), d("D");
  VList<Item> list;
  list.Add(&a, 5);
  list.Add(&b, 1);
  list.Add(&c, 5);
  EXPECT_EQ(order(list), "BCA");
  list.Add(&d);
  EXPECT_EQ(order(list), "BCAD");
  list.move(&b, 9);
  EXPECT_EQ(order(list), "CABD");
  EXPECT_EQ(list.count(), 4);
}

// The stack item is removed without deletion before removeAll(true), so only the two heap items
// are destroyed. A second remove of the same item returns false.
TEST(VList, RemovalDestroysOnlyWhenAsked) {
  int destroyed = 0;
  VList<Item> list;
  Item kept("K", &destroyed);
  list.Add(&kept, 1);
  list.Add(new Item("X", &destroyed), 2);
  list.Add(new Item("Y", &destroyed), 3);
  EXPECT_TRUE(list.remove(&kept, false));
  EXPECT_EQ(destroyed, 0);
  EXPECT_FALSE(list.remove(&kept, false));
  list.removeAll(true);
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(list.count(), 0);
  VList<Item>::Iterator it(list);
  EXPECT_FALSE(it.valid());
  it.begin();
  EXPECT_TRUE(it.atEnd());
}

// The iterator holds the list's lock for its whole life, so the adder's Add blocks until the scope
// ends. B then goes first because its priority is 0.
TEST(VList, AnIteratorKeepsOtherThreadsFromChangingTheList) {
  VList<Item> list;
  Item a("A"), b("B");
  list.Add(&a, 1);
  std::thread adder;
  {
    VList<Item>::Iterator it(list);
    adder = std::thread([&] { list.Add(&b, 0); });
    it.begin();
    std::string seen;
    for (int i = 0; i < 50; ++i) {  // the other thread stays blocked however long we walk
      seen.clear();
      for (it.begin(); !it.atEnd(); it.next()) seen += it.item()->name;
      EXPECT_EQ(seen, "A");
      std::this_thread::yield();
    }
  }
  adder.join();
  EXPECT_EQ(order(list), "BA");
}

TEST(VString, AppendReserveCompareAndLineValues) {
  VString s;
  EXPECT_TRUE(s.isEmpty());
  EXPECT_TRUE(s.equals(nullptr));
  EXPECT_TRUE(s.equals(""));
  s.append(nullptr);
  EXPECT_TRUE(s.isEmpty());
  s.append("abc");
  // Capacity after "abc" is 5 as the test expects, and clear() keeps it.
  EXPECT_EQ(s.capacity(), 5u);
  EXPECT_STREQ(s.text(), "abc");
  EXPECT_FALSE(s.equals(nullptr));
  s.clear();
  EXPECT_STREQ(s.text(), "");
  EXPECT_EQ(s.capacity(), 5u);

  struct Case { const char* line; const char* value; };
  // A quoted value ends at its closing quote, an unquoted one at the newline, and an unclosed
  // quote takes the rest. assignFromLine gets a writable copy.
  const Case cases[] = {{"\"abc\"def", "abc"}, {"abc\ndef", "abc"}, {"\"open", "open"}, {"", ""}};
  for (const Case& c : cases) {
    std::string copy = c.line;
    VString v;
    v.assignFromLine(copy.data());
    EXPECT_STREQ(v.text(), c.value) << c.line;
  }
}

TEST(RawBuffer, LifecycleAndChecks) {
  rawBuffer buffer;
  EXPECT_TRUE(buffer.isNull());
  buffer.replace(292);
  ASSERT_TRUE(buffer.isOK());
  buffer.get()[0] = 7;
  // clean() zeroes the contents but keeps the length. After remove(), get(true) yields null and
  // traces the failed isOK() check.
  buffer.clean();
  EXPECT_EQ(buffer.get()[0], 0);
  EXPECT_EQ(buffer.length(), 292u);
  buffer.remove();
  testing::DebugLines debug;
  EXPECT_EQ(buffer.get(true), nullptr);
  EXPECT_TRUE(debug.contains("isOK()"));
  EXPECT_EQ(buffer.length(), 0u);
}

TEST(VArray, GrowsOnDemandAndReadsOutsideAsMinus128) {
  VArray a;
  // Reads outside the array give -128. set(2, 3) grows it to fit, 3 rows by 4 columns.
  EXPECT_EQ(a.get(0, 0), -128.0f);
  a.set(2, 3, 7.5f);
  EXPECT_EQ(a.rows(), 3u);
  EXPECT_EQ(a.cols(), 4u);
  EXPECT_EQ(a.get(2, 3), 7.5f);
  EXPECT_EQ(a.get(3, 0), -128.0f);

  VArray b;
  b.setSize(2, 3);
  for (uint32_t r = 0; r < 2; ++r)
    for (uint32_t c = 0; c < 3; ++c) b.set(r, c, float(r * 10 + c));
  b.grow(4, 3);
  for (uint32_t r = 0; r < 2; ++r)
    for (uint32_t c = 0; c < 3; ++c) EXPECT_EQ(b.get(r, c), float(r * 10 + c));

  VArray s;
  s.setSize(10, 5);
  s.set(3, 4, 1.25f);
  // Shrinking keeps the buffer, so (3, 4) survives, and setting row 8 reuses the kept space
  // without losing it.
  s.setSize(4, 5);
  EXPECT_EQ(s.rows(), 4u);
  EXPECT_EQ(s.get(3, 4), 1.25f);
  s.set(8, 0, 2.0f);  // back within the buffer it kept
  EXPECT_EQ(s.get(3, 4), 1.25f);
  s.reset();
  EXPECT_EQ(s.rows(), 0u);

  // Growing the columns of a filled array moves its rows: the check says so.
  testing::DebugLines debug;
  VArray wide;
  wide.setSize(2, 3);
  wide.grow(2, 4);
  EXPECT_TRUE(debug.contains("condition [m_Cols == 0 || (Cols <= m_Cols)] not met"));
}

class SensorDataTest : public testing::PrivateRoot {};

TEST_F(SensorDataTest, ParametersOutsideTheTableAndSwipeDirection) {
  SensorData data;
  // Indices outside 0..121 are ignored, so every parameter stays 0.
  for (int index : {-1, 122, 1000}) data.setParameter(index, 5);
  for (int i = 0; i < kSensorParameterCount; ++i) EXPECT_EQ(data.parameter(i), 0);
  data.setParameter(121, -7);
  EXPECT_EQ(data.parameter(121), -7);
  EXPECT_EQ(data.plain(0).cols(), 292u);
  struct Case { uint32_t stored; int read; };
  // Each case stores a swipe direction in the registry and builds a new SensorData to read it
  // back; a stored 3 reads as 0.
  for (const Case& c : {Case{2, 2}, Case{3, 0}, Case{1, 1}}) {
    plat::RegistryKey(plat::RegHive::LocalMachine, "SOFTWARE\\Ostrel\\Zyn101").SetDword("SwipeDirection", c.stored);
    EXPECT_EQ(SensorData().swipeDirection(), c.read) << c.stored;
  }
}

// channels() returns the same buffer on every call. A line of 0 channels yields null and traces
// its check.
TEST(ScanLine, SameBufferOnEveryAccess) {
  ScanLine line(288);
  uint8_t* first = line.channels();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(line.channels(), first);
  EXPECT_EQ(line.channelCount(), 288);
  testing::DebugLines debug;
  ScanLine none(0);
  EXPECT_EQ(none.channels(), nullptr);
  EXPECT_TRUE(debug.contains("0 != m_numChannels"));
}

}  // namespace
}  // namespace vutil
