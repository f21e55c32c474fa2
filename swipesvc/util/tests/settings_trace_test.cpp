/*
 * Tests persistent settings and the trace against the fixture's private registry root. Settings
 * are built, read, converted from text and assigned through PersistentSetting, then checked
 * against the stored values through RegistryKey. Each trace test writes VTrace values, builds a
 * new global trace, writes lines, and then calls deleteGlobal() before reading the file so the
 * trace's lines are in it. Expected lines are compared either literally or as regular expressions
 * built from escaped() and assertion(), with pointers written as %p prints them.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "plat/paths.h"
#include "plat/registry.h"
#include "test_support.h"
#include "vutil/persistent_setting.h"
#include "vutil/vcontainers.h"
#include "vutil/vshared.h"
#include "vutil/vthreads.h"
#include "vutil/vtrace.h"
#include "plat/clock.h"
#include "ipc_test_util.h"

#include <thread>

namespace vutil {
namespace {

using Settings = testing::PrivateRoot;

// Every setting key lies under kSettingsRoot in the LocalMachine hive, and `sub` is appended
// directly, so key("zynNAV") names that setting group's key.
plat::RegistryKey key(const std::string& sub) {
  return plat::RegistryKey(plat::RegHive::LocalMachine, std::string(kSettingsRoot) + sub);
}

TEST_F(Settings, DefaultsActWithoutWritingAnything) {
  struct Case { const char* key; const char* name; int32_t def; };
  // 0xFFFFFFFF cast to int32_t is -1, which is the value number() must return for this default.
  const Case cases[] = {{"VTrace", "channelFlags", static_cast<int32_t>(0xFFFFFFFF)},
                        {"zynNAV", "VerticalSensitivity", 250},
                        {"zynsvc", "TTAPollInterval", 200}};
  for (const Case& c : cases) {
    PersistentSetting setting(c.key, c.name, c.def);
    EXPECT_EQ(setting.number(), c.def) << c.name;
    // A setting whose value is absent falls back to its default and must not create the key.
    EXPECT_FALSE(key(c.key).Exists()) << c.key;
  }
  PersistentSetting text("Zyn101", "Config", "");
  EXPECT_EQ(text.text(), "");
  EXPECT_FALSE(key("Zyn101").Exists());
}

// A number setting whose value is text has been read (the default does not
// act) but holds no number: it reads 0, whatever the text says.
TEST_F(Settings, RegistryValuesOverrideAndNumbersStoredAsTextReadZero) {
  // Each of these texts reads as 0, whether or not it looks numeric, because the stored value is
  // text while the setting was built with a number default.
  const char* const texts[] = {"42", " 17 ", "-3", "4294967295", "abc", "", "12abc", "99999999999"};
  for (const char* text : texts) {
    ASSERT_EQ(key("zynNAV").SetString("tapInterval", text), plat::RegStatus::Ok);
    PersistentSetting setting("zynNAV", "tapInterval", 100);
    EXPECT_EQ(setting.number(), 0) << '"' << text << '"';
    EXPECT_FALSE(setting.flag()) << '"' << text << '"';
    EXPECT_EQ(setting.text(), "0") << '"' << text << '"';
    EXPECT_EQ(setting.type(), PersistentSetting::kNumber) << '"' << text << '"';
    // reread() still reports success, since the value exists and only its type does not fit, and
    // type() stays kNumber, as the int default set it.
    EXPECT_TRUE(setting.reread()) << '"' << text << '"';
    std::string stored;
    key("zynNAV").GetString("tapInterval", stored);
    EXPECT_EQ(stored, text) << "nothing written";
  }
  key("zynNAV").SetDword("tapInterval", 55);
  // The name differs from the stored value's name only in case and still finds it, so the lookup
  // ignores case.
  EXPECT_EQ(PersistentSetting("zynNAV", "TAPINTERVAL", 100).number(), 55);
  key("Zyn101").SetDword("Config", 9);
  // This is the reverse mismatch: a DWORD under a setting built with a text default reads as empty
  // text, not "9".
  EXPECT_EQ(PersistentSetting("Zyn101", "Config", "").text(), "");
}

// A text setting read as a number takes the text's leading decimal number, as
// strtol reads it into 32 bits.
TEST_F(Settings, TextReadAsANumberTakesItsLeadingDecimalNumber) {
  struct Case { const char* text; int32_t number; };
  // Parsing is base 10 only, so "0x1f" stops at the x and gives 0. Leading whitespace and one sign
  // are taken, but "- 5" has no digits after its sign. Values past the 32-bit range clamp instead
  // of wrapping, so "4294967295" gives 2147483647, not -1.
  const Case cases[] = {{"42", 42},      {" 17 ", 17},    {"\t+8", 8},          {"-3", -3},
                        {"12abc", 12},   {"abc", 0},      {"", 0},              {"0x1f", 0},
                        {"4294967295", 2147483647},       {"99999999999", 2147483647},
                        {"-99999999999", -2147483647 - 1}, {"- 5", 0},
                        // Each end of the 32-bit range and one step past it.
                        {"2147483647", 2147483647},       {"2147483648", 2147483647},
                        {"-2147483648", -2147483647 - 1}, {"-2147483649", -2147483647 - 1},
                        {"000000000000000000042", 42},    {"\r\n 9", 9},
                        {"123456789012345678901234567890", 2147483647}};
  for (const Case& c : cases) {
    ASSERT_EQ(key("Zyn101").SetString("Config", c.text), plat::RegStatus::Ok);
    PersistentSetting setting("Zyn101", "Config", "");
    EXPECT_EQ(setting.number(), c.number) << '"' << c.text << '"';
    // text() returns the stored text unchanged, because the conversion affects only number().
    EXPECT_EQ(setting.text(), c.text);
  }
}

TEST_F(Settings, AssignmentWritesADword) {
  PersistentSetting setting("zynNAV", "doubleClickInterval", 200);
  // The stored type is checked as well as the value, so a number written as text would fail here.
  setting.assign(333);
  plat::RegType type;
  ASSERT_EQ(key("zynNAV").GetType("doubleClickInterval", type), plat::RegStatus::Ok);
  EXPECT_EQ(type, plat::RegType::Dword);
  uint32_t value = 0;
  key("zynNAV").GetDword("doubleClickInterval", value);
  EXPECT_EQ(value, 333u);
  PersistentSetting text("Zyn101", "manualCalFile", "");
  // A text setting's assign writes the string itself, backslash included.
  text.assign(std::string("C:\\cal.txt"));
  std::string stored;
  key("Zyn101").GetString("manualCalFile", stored);
  EXPECT_EQ(stored, "C:\\cal.txt");
}

TEST_F(Settings, RefreshFollowsTheRegistryOnlyWhenAsked) {
  key("zyn201").SetDword("AltLinePeriod", 50);
  // The fourth argument chooses refreshing: 1 makes number() follow later registry writes, while 0
  // keeps the value read at construction.
  PersistentSetting followed("zyn201", "AltLinePeriod", 50, 1);
  PersistentSetting once("zyn201", "AltLinePeriod", 50, 0);
  key("zyn201").SetDword("AltLinePeriod", 70);
  EXPECT_EQ(followed.number(), 70);
  EXPECT_EQ(once.number(), 50);
  // reread() pulls the newer value into a setting that does not follow the registry on its own.
  EXPECT_TRUE(once.reread());
  EXPECT_EQ(once.number(), 70);
}

class Trace : public testing::PrivateRoot {
 protected:
  void SetUp() override {
    PrivateRoot::SetUp();
    file_ = root_ / "trace.out";
    // The filename is set before any start(), so every trace object built in the test writes to
    // this test's own file.
    key("VTrace").SetString("filename", file_.string());
  }
  void TearDown() override {
    // The trace is deleted before the root goes away, so its file is closed and its shared objects
    // are dropped before the next test.
    deleteGlobal();
    PrivateRoot::TearDown();
  }
  // Registry values persist within a test, so a later start() with fewer values keeps the earlier
  // ones; for example, enabled stays 1.
  void start(std::initializer_list<std::pair<const char*, uint32_t>> values) {
    for (auto& [name, value] : values) key("VTrace").SetDword(name, value);
    // The old trace is deleted so the new one reads the values just written. traceBuildBanner then
    // builds the trace, writing banner lines only when verbose is set.
    deleteGlobal();
    traceBuildBanner();
  }
  std::vector<std::string> lines(const std::filesystem::path& path) {
    // A missing file gives a failed stream and no lines, which the tests rely on when nothing
    // should have been written.
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The trace file holds one line for each pattern of `expected`, each
  // matching its own.
  void expectLinesMatch(const std::vector<std::string>& expected) {
    const auto written = lines(file_);
    // The count is checked fatally first, so the loop never indexes past either vector.
    ASSERT_EQ(written.size(), expected.size());
    // regex_match must cover the whole line, so the patterns need no anchors.
    for (size_t i = 0; i < written.size(); ++i)
      EXPECT_TRUE(std::regex_match(written[i], std::regex(expected[i]))) << written[i] << "\n  expected " << expected[i];
  }
  std::filesystem::path file_;
};

TEST_F(Trace, ChannelsEnabledAndVerboseDecideWhatIsWritten) {
  struct Case { uint32_t enabled, channels, verbose; uint32_t mask; bool verboseLine; bool written; };
  // With enabled 0 nothing is written, even with every channel and verbose on. kChSensor passes
  // channelFlags 0x100 while kChAssert does not, and adding kError does not let a blocked channel
  // through. A verbose line also needs verbose 1.
  const Case cases[] = {
      {0, 0xFFFFFFFF, 1, kChSensor, false, false},
      {1, 0x100, 0, kChSensor, false, true},
      {1, 0x100, 0, kChSensor | kError, false, true},
      {1, 0x100, 0, kChAssert | kError, false, false},
      {1, 0x100, 0, kChSensor, true, false},
      {1, 0x100, 1, kChSensor, true, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    // The file is removed first, so `found` sees only this case's line and not lines from earlier
    // cases.
    std::filesystem::remove(file_);
    start({{"enabled", c.enabled}, {"channelFlags", c.channels}, {"verbose", c.verbose},
           {"timestamptype", 0}});
    traceIf(c.mask, "line " + std::to_string(i), c.verboseLine);
    // The trace is deleted before reading so that its line has reached the file.
    deleteGlobal();
    const auto written = lines(file_);
    const bool found = std::find(written.begin(), written.end(), "line " + std::to_string(i)) != written.end();
    EXPECT_EQ(found, c.written) << "case " << i;
    ++i;
  }
}

TEST_F(Trace, TimeStampsCarryProcessNameSecondsDeltaAndIds) {
  start({{"enabled", 1}, {"timestamptype", 2}});
  traceIf(kChService, "stamped");
  deleteGlobal();
  const auto written = lines(file_);
  ASSERT_EQ(written.size(), 1u);
  // A type 2 line holds a 32-character field, the date and time, seconds seven wide with six
  // decimals, a ten-wide delta, process and thread ids of eight digits each, and then the text.
  const std::regex form(R"(^.{32}\|\d\d/\d\d/\d\d \d\d:\d\d:\d\d\|[ 0-9]{7}\.\d{6} sec\|[ 0-9]{10}\|P:\d{8}\|T:\d{8}\|stamped$)");
  EXPECT_TRUE(std::regex_match(written[0], form)) << written[0];
  // The file is kept, so the type 1 line is appended and read as the last line, and enabled is
  // still 1 from the first start.
  start({{"timestamptype", 1}});
  traceIf(kChService, "ticks");
  deleteGlobal();
  // Type 1 replaces the seconds, delta and ids with two ten-wide tick fields.
  const std::regex ticks(R"(^.{32}\|\d\d/\d\d/\d\d \d\d:\d\d:\d\d\|[ 0-9]{10}\|[ 0-9]{10}\|ticks$)");
  EXPECT_TRUE(std::regex_match(lines(file_).back(), ticks)) << lines(file_).back();
}

TEST_F(Trace, AFullFileContinuesInTheNextNumberedFile) {
  {
    // The .1 file already holds 1200 bytes, over the limit of 1000 set below.
    std::ofstream full(file_.string() + ".1");
    full << std::string(1200, 'x');
  }
  start({{"enabled", 1}, {"timestamptype", 0}, {"maxFileSize", 1000}});
  const std::string text(100, 'a');
  // Eleven lines of 100 characters are written. Ten land in the first file, which then holds at
  // least 1000 bytes, so the eleventh moves on; .1 is over the limit, so it goes to .2.
  for (int i = 0; i < 11; ++i) traceIf(kChService, text);
  deleteGlobal();
  EXPECT_EQ(lines(file_).size(), 10u);
  // One line here means the 1200 x's, which have no newline, gained nothing.
  EXPECT_EQ(lines(file_.string() + ".1").size(), 1u);  // already full: skipped
  EXPECT_EQ(lines(file_.string() + ".2").size(), 1u);
}

TEST_F(Trace, HexDumpWritesTwentyBytesALine) {
  start({{"enabled", 1}, {"timestamptype", 0}});
  uint8_t bytes[45];
  for (int i = 0; i < 45; ++i) bytes[i] = static_cast<uint8_t>(i);
  // 45 bytes give a header and three lines of up to twenty bytes. The last line holds bytes 40 to
  // 44, is labelled 00040-00059, and starts at byte 40, which is 0x28.
  hexDump(kChBulkDump, "bytes", bytes, 45);
  // A null pointer with a nonzero length writes one no-data line instead of reading.
  hexDump(kChBulkDump, "none", nullptr, 4);
  hexDump(kChBulkDump, "empty", bytes, 0);
  hexDump(kChBulkDump, "negative", bytes, -3);  // a header and no bytes
  deleteGlobal();
  const auto written = lines(file_);
  // Seven lines are expected: four for the 45 bytes, one each for the null and empty dumps, and
  // one header for the negative length.
  ASSERT_EQ(written.size(), 7u);
  EXPECT_EQ(written[0], "bytes (len=45): ");
  EXPECT_NE(written[1].find(": 00000-00019: 00 01 02"), std::string::npos) << written[1];
  EXPECT_NE(written[3].find(": 00040-00059: 28 29 2a 2b 2c"), std::string::npos) << written[3];
  EXPECT_EQ(written[4], "hexDump (none): no data");
  EXPECT_EQ(written[5], "hexDump(empty): zero length");
  EXPECT_EQ(written[6], "negative (len=-3): ");
}

TEST_F(Trace, BannerOnlyWhenVerboseAndAssertionsNeverStop) {
  start({{"enabled", 1}, {"timestamptype", 0}, {"verbose", 0}});
  // V_ASSERT writes its line and returns, so the test keeps running past the false condition.
  V_ASSERT(1 == 2);
  deleteGlobal();
  auto written = lines(file_);
  ASSERT_EQ(written.size(), 1u);
  // With verbose 0 there is no banner, so the assertion is the only line.
  EXPECT_NE(written[0].find("[* Assert *] condition [1 == 2] not met, file"), std::string::npos);
  std::filesystem::remove(file_);
  // Only verbose changes here, so traceBuildBanner now writes its four lines: a row of 59 '='
  // first and the build version second.
  start({{"verbose", 1}});
  deleteGlobal();
  written = lines(file_);
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[0], std::string(59, '='));
  EXPECT_EQ(written[1], "Build Version: " FP_VERSION);
}

// printf of a pointer, as the lock lines print handles.
std::string pointerText(const void* p) {
  char text[32];
  // The patterns below expect (nil) for a null pointer and 0x followed by hex digits otherwise,
  // the same text the traced objects print for their handles.
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

std::string escaped(const std::string& text) {
  // Each regex metacharacter is put back after a backslash ($& is the whole match), so the text
  // matches literally; for example, "f(x)" becomes "f\(x\)".
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The line of a failed assertion of `condition`, as a pattern.
std::string assertion(const std::string& condition) {
  // The file name and line number are left open, since they depend on where the assertion sits.
  return R"(\[\* Assert \*\] condition \[)" + escaped(condition) + R"(\] not met, file .* line \d+)";
}

// A scoped lock without a section, or locked twice, says which condition
// failed and goes on.
TEST_F(Trace, ScopedLockAssertionsNameTheirConditions) {
  // Only the assertion channel is on and verbose is 0, so the file holds exactly the failed
  // conditions.
  start({{"enabled", 1}, {"timestamptype", 0}, {"verbose", 0}, {"channelFlags", kChAssert}});
  { VSingleLock none(nullptr, true); }
  VCriticalSection section;
  // The lock is taken at construction, so the explicit lock() below is a second acquisition. It
  // asserts ! m_bAcquired and still returns true.
  VSingleLock twice(&section, true);
  EXPECT_TRUE(twice.lock());
  deleteGlobal();
  // The null-object lock gives the first two lines: pObject at construction and m_pObject when it
  // tries to lock.
  expectLinesMatch({assertion("pObject != NULL"), assertion("m_pObject != NULL"), assertion("! m_bAcquired")});
}

// Each lock operation writes its line, naming the object and its handle; a
// release by a thread that does not hold the mutex writes nothing.
TEST_F(Trace, LockOperationsTraceTheirHandles) {
  start({{"enabled", 1}, {"timestamptype", 0}, {"verbose", 1}, {"channelFlags", kChSync | kChNamed}});
  const std::string name = "locktexts" + std::to_string(getpid());
  const std::string tid = std::to_string(currentThreadId());
  // Entries are pushed in the order the operations run. Each one is an escaped literal unless a
  // pattern is pushed directly.
  std::vector<std::string> expected;  // patterns, in order
  auto expect = [&](const std::string& text) { expected.push_back(escaped(text)); };
  plat::VirtualClock clock;
  plat::ScopedClock scoped(clock);
  {
    VMutex mutex(name.c_str(), nullptr, false);
    const std::string h = pointerText(mutex.object().object());
    expect("VMutex(" + name + ")::VMutex - actually *created* Mutex, handle " + h);
    {
      // Opening the same name again reaches the existing object, and this wrapper's destructor at
      // the end of the block writes the CloseHandle line.
      VMutex same(name.c_str(), nullptr, false);
      expect("VMutex(" + name + ")::VMutex - CreateMutex returned handle m_hObject " +
             pointerText(same.object().object()) + " to existing object");
      expect("VSynchro::~VSynchro - CloseHandle on " + pointerText(same.object().object()) +
             " handle, m_hObjectCreateThreadID " + tid + " m_thisCreateThreadID " + tid);
    }
    ASSERT_TRUE(mutex.acquire());
    // A plain acquire waits with a timeout of 4294967295, the largest 32-bit value.
    expect("VSynchro(" + name + ")::acquire > attempt to acquire lock on m_hObject " + h + ", timeout=4294967295");
    // The elapsed time is matched as any digits, not as a fixed value.
    expected.push_back(escaped("VSynchro(" + name + ")::acquire < acquired lock on m_hObject " + h +
                               ", elapsed time ") + R"(\d+ ms)");
    expect("VMutex(" + name + ")::acquire - m_hObject " + h + " lock count set to 1, m_lockingThreadID=" + tid);
    ASSERT_TRUE(mutex.acquire());
    expect("VMutex(" + name + ")::acquire - m_hObject " + h + " lock count incremented to 2, m_lockingThreadID=" + tid);
    // The release from another thread writes nothing and leaves the count at 2, as the decrement
    // to 1 below shows.
    std::thread([&] { mutex.release(); }).join();
    mutex.release();
    expect("VMutex(" + name + ")::release - m_hObject " + h + " NOT released, lock count decremented to 1");
    mutex.release();
    expect("VMutex(" + name + ")::release - releasing m_hObject " + h);
    expect("VMutex(" + name + ")::release - m_hObject " + h + " released, m_lockingThreadID was " + tid);
    ASSERT_TRUE(mutex.acquire());
    // The acquire after the full release repeats the first acquire's three lines. Four lines came
    // after those (increment, not released, releasing, released), so the three sit from end-7 to
    // end-4.
    const std::vector<std::string> taken(expected.end() - 7, expected.end() - 4);
    expected.insert(expected.end(), taken.begin(), taken.end());
    // The mutex is destroyed while still held with a lock count of 1, which writes the
    // premature-destruction line before the handle is closed.
    expect("VMutex::~VMutex(" + name + ") - PREMATURE DESTRUCTION DETECTED m_hObject " + h + " m_lockCount 1");
    expect("VSynchro::~VSynchro - CloseHandle on " + h + " handle, m_hObjectCreateThreadID " + tid +
           " m_thisCreateThreadID " + tid);
  }
  {
    // The initial count is 0 and the maximum 1, so the 5 ms lock below must time out.
    VCountingSemaphore semaphore(0, 1);
    const std::string h = pointerText(semaphore.object().object());
    // An unnamed object prints (null) where its name would go.
    expect("VCountingSemaphore((null))::VCountingSemaphore - actually *created* Semaphore, handle " + h);
    VLocker locker(&semaphore);
    EXPECT_FALSE(locker.lock(5));
    expect("VSynchro((null))::acquire > attempt to acquire lock on m_hObject " + h + ", timeout=5");
    // The time at which the wait gave up is left open, while the requested 5 ms is literal.
    expected.push_back(escaped("***** VSynchro((null))::acquire - timed out at ") + R"(\d+)" +
                       escaped(" ms (5 timeoutMS), m_hObject " + h));
    expect("VLocker - failed to aquire lock");
    semaphore.release(1);
    expect("VCountingSemaphore((null))::release - Semaphore m_hObject " + h + " released");
    expect("VSynchro::~VSynchro - CloseHandle on " + h + " handle, m_hObjectCreateThreadID " + tid +
           " m_thisCreateThreadID " + tid);
  }
  const std::string eventName = "Global\\" + name + "event";
  plat::Event event = createNamedEvent(eventName);
  expect("createNamedEvent: CreateEvent( " + eventName + " ) actually *created* the event with handle " +
         pointerText(event.object()));
  // Creating the same name a second time gets the existing object and says so.
  plat::Event again = createNamedEvent(eventName);
  expect("createNamedEvent: CreateEvent( " + eventName + " ) returned handle " + pointerText(again.object()) +
         " to existing object");
  // The trace is deleted while both events are still open, so no closing line for them is
  // expected.
  deleteGlobal();
  expectLinesMatch(expected);
}

// A mapping that cannot be made, its use and the deletion of shared memory,
// full or empty, trace what they found; a letter box's failed event gives its
// error number.
TEST_F(Trace, SharedMemoryFailuresAndDeletionAreTraced) {
  start({{"enabled", 1}, {"timestamptype", 0}, {"verbose", 1}, {"channelFlags", kChBuffer | kChNamed | kChAssert}});
  const std::string name = "Global\\memtexts" + std::to_string(getpid());
  std::vector<std::string> expected;
  {
    // A size of 0 cannot be mapped: creation fails with InvalidArgument and traces one assertion
    // and two failure lines.
    VSharedMemory empty(0, name + "a");
    const std::string self = pointerText(&empty);
    expected.push_back(assertion("hMapping != NULL"));
    expected.push_back(escaped("VSharedMemory - failed to create file mapping if 0 bytes called " + name +
                               "a_zynSharedMemory, error " +
                               std::to_string(static_cast<long>(plat::ObjectError::InvalidArgument))));
    expected.push_back(escaped("VSharedMemory - failed to create 0 bytes called " + name + "a"));
    uint8_t byte = 0;
    // Reading from the failed mapping returns false and asserts on the missing mapping.
    EXPECT_FALSE(empty.read(&byte, 1));
    expected.push_back(assertion("NULL != m_hMapping"));
    // Delete traces the empty state, then asserts on each of the three missing parts in this
    // order.
    expected.push_back(escaped("VSharedMemory::Delete(" + name + "a), m_hMapping=(nil), m_p=(nil), m_pMuxtex=(nil), this=" + self));
    for (const char* missing : {"NULL != m_hMapping", "NULL != m_p", "NULL != m_pMutex"})
      expected.push_back(assertion(missing));
    // The name is cleared before the view and the mapping go.
    expected.push_back(escaped("VSharedMemory::Delete(), NULL m_p, this=" + self));
    expected.push_back(escaped("VSharedMemory::Delete(), NULL m_hMapping, this=" + self));
  }
  {
    VSharedMemory full(16, name + "b");
    ASSERT_TRUE(full.valid());
    // A working 16-byte mapping traces only its Delete line. The mapping and view addresses are
    // unknown and matched as hex, while the mutex and object addresses are printed exactly.
    expected.push_back(escaped("VSharedMemory::Delete(" + name + "b), m_hMapping=") + R"(0x[0-9a-f]+, m_p=0x[0-9a-f]+)" +
                       escaped(", m_pMuxtex=" + pointerText(full.mutex()) + ", this=" + pointerText(&full)));
  }
  deleteGlobal();
  // Wrapping the check means a fatal count mismatch stops the test before the letter-box part.
  ASSERT_NO_FATAL_FAILURE(expectLinesMatch(expected));

  std::filesystem::remove(file_);
  // Only the named-object channel is set here, while enabled and verbose keep their earlier
  // values.
  start({{"channelFlags", kChNamed}});
  { VLetterBox box("bad\\box", 4, 2); }
  deleteGlobal();
  const auto written = lines(file_);
  // The backslash in the box's name makes its event name invalid. The expected text is seven zeros
  // followed by the error in decimal, which fills the line's eight-digit field only while the
  // number is a single digit.
  const std::string failed = "VLetterBox: Failed to create event Global\\VLetterBox_Event_bad\\box, error 0x0000000" +
                             std::to_string(static_cast<long>(plat::ObjectError::InvalidName));
  EXPECT_NE(std::find(written.begin(), written.end(), failed), written.end()) << failed;
}

// A write the registry refuses leaves the assigned value in memory and writes
// no trace line.
TEST_F(Trace, AFailedSettingWriteIsIgnored) {
  start({{"enabled", 1}, {"timestamptype", 0}, {"verbose", 0}});
  const std::string tooLong(20000, 'v');
  // The registry refuses a 20000-character value name, so assign's write fails.
  PersistentSetting setting("zynNAV", tooLong, 100);
  setting.assign(7);
  // The value in memory still changes, even though nothing was stored.
  EXPECT_EQ(setting.number(), 7);
  deleteGlobal();
  EXPECT_TRUE(lines(file_).empty()) << lines(file_).front();
}

// Deleting the trace lets go of its tick counters: a counter of that name made
// afterwards is new and takes its initial value.
TEST_F(Trace, DeletingTheTraceLetsGoOfItsTickCounters) {
  start({{"enabled", 1}, {"timestamptype", 2}});
  traceIf(kChService, "stamped");
  deleteGlobal();
  // Type 2 time stamps use these two system-wide counters. If deletion had kept them, these opens
  // would read their running values instead of the initial 5 and 6.
  EXPECT_EQ(SystemWideLONG("VTraceLastTick", 5).value(), 5u);
  EXPECT_EQ(SystemWideLONG("VTraceTotalTicks", 6).value(), 6u);
}

// Without a trace object a dump has no channel to go to: nothing is written.
TEST_F(Trace, HexDumpWithoutATraceObjectWritesNothing) {
  // No trace object exists, so the dumps below reach neither the file nor the debug output that
  // DebugLines captures.
  deleteGlobal();
  testing::DebugLines debug;
  const uint8_t bytes[4] = {1, 2, 3, 4};
  hexDump(kChBulkDump, "bytes", bytes, 4);
  hexDump(kChBulkDump, "none", nullptr, 4);
  EXPECT_FALSE(debug.contains("bytes (len=4)"));
  EXPECT_FALSE(debug.contains("00000-00019"));
  EXPECT_FALSE(debug.contains("no data"));
}

// Objects that cannot be made say so with their error number, and a mutex
// whose owner ended holding it is taken with the abandoned line.
TEST_F(Trace, FailedLocksAndAbandonedMutexesAreTraced) {
  start({{"enabled", 1}, {"timestamptype", 0}, {"verbose", 0}, {"channelFlags", kChSync | kChNamed}});
  // Each name below has a backslash after its first part, which the platform refuses with
  // InvalidName.
  const std::string invalid = std::to_string(static_cast<unsigned long>(plat::ObjectError::InvalidName));
  std::vector<std::string> expected;
  { VMutex bad("bad\\mutex", nullptr, false); }
  expected.push_back(escaped("VMutex(bad\\mutex)::VMutex - CreateMutex failed m_hObject (nil), error = " + invalid));
  { VCountingSemaphore bad(0, 1, "bad\\semaphore", nullptr, false); }
  expected.push_back(escaped("VCountingSemaphore(bad\\semaphore)::VCountingSemaphore - CreateSemaphore failed m_hObject (nil), error = " + invalid));
  createNamedEvent("Global\\bad\\event");
  expected.push_back(escaped("createNamedEvent: ***** failed to create Global\\bad\\event event, error " + invalid));

  const std::string name = "abandoned" + std::to_string(getpid());
  VMutex mutex(name.c_str(), nullptr, false);
  const pid_t child = plat::testing::RunChild([&] {
    // The child acquires the mutex and ends without releasing it, which leaves the mutex abandoned
    // for this process.
    auto* held = new VMutex(name.c_str(), nullptr, false);  // never destroyed: the process ends holding it
    return held->acquire() ? 0 : 1;
  });
  ASSERT_EQ(plat::testing::JoinChild(child), 0);
  // This acquire succeeds on the abandoned mutex and writes the WAIT_ABANDONED line. With verbose
  // 0, it writes no other acquire lines.
  ASSERT_TRUE(mutex.acquire());
  // This thread made both the object and the wrapper, so both thread ids in the line are the same.
  const std::string tid = std::to_string(currentThreadId());
  expected.push_back(escaped("***** WAIT_ABANDONED on handle " + pointerText(mutex.object().object()) +
                             ", m_thisCreateThreadID: " + tid + " m_hObjectCreateThreadID " + tid + " name " + name +
                             " this " + pointerText(&mutex) +
                             " - The specified object is a mutex object that was not released by the thread that "
                             "owned the mutex object before the owning thread terminated. Ownership of the mutex "
                             "object is granted to the calling thread, and the mutex is set to nonsignaled."));
  mutex.release();
  deleteGlobal();
  expectLinesMatch(expected);
}

TEST_F(Trace, WithoutATraceObjectOnlyPlainLinesReachTheDebugOutput) {
  testing::DebugLines debug;
  // With no trace, a plain line goes to the debug output, and a verbose line is dropped unless the
  // fourth argument forces it.
  traceIf(kChService, "plain line");
  traceIf(kChService, "verbose line", true);
  traceIf(kChService, "forced line", true, true);
  EXPECT_TRUE(debug.contains("plain line"));
  EXPECT_FALSE(debug.contains("verbose line"));
  EXPECT_TRUE(debug.contains("forced line"));
  // Writing these lines did not create a trace object.
  EXPECT_TRUE(traceIsOff());
}

// Each step of a print buffer's life is traced on the buffer channel, verbose
// only; a step with nothing to free traces no deletion.
TEST_F(Trace, RawBufferTracesEachStep) {
  // This pattern matches a pointer as %p prints it, null or not.
  const std::string p = R"((0x[0-9a-f]+|\(nil\)))";
  struct Case {
    const char* step;
    void (*run)(rawBuffer&);
    std::vector<std::string> lines;  // patterns, "this" and pointers left open
  };
  // The steps run in order on one buffer, so each depends on the one before. The second replace
  // frees the first buffer, and once the buffer is removed there is nothing left to free.
  const Case cases[] = {
      {"first replace", [](rawBuffer& b) { b.replace(16); },
       {"rawBuffer::replace - length 16",
        "rawBuffer::set - m_ptr=" + p + R"( \(not deleted\), length 16, new ptr=)" + p}},
      {"clean", [](rawBuffer& b) { b.clean(); }, {"rawBuffer::clean buffer @ " + p}},
      {"get", [](rawBuffer& b) { b.get(); }, {R"(rawBuffer::get\(\) returning )" + p}},
      {"second replace", [](rawBuffer& b) { b.replace(8); },
       {"rawBuffer::replace - length 8", "rawBuffer::remove - delete " + p,
        "rawBuffer::set - m_ptr=" + p + R"( \(not deleted\), length 8, new ptr=)" + p}},
      {"remove", [](rawBuffer& b) { b.remove(); }, {"rawBuffer::remove - delete " + p}},
      {"remove again", [](rawBuffer& b) { b.remove(); }, {}},
      {"get when removed", [](rawBuffer& b) { b.get(); }, {R"(rawBuffer::get\(\) returning \(nil\))"}},
  };
  // With verbose 1 every line is checked, and with verbose 0 the same steps must write nothing.
  for (uint32_t verbose : {1u, 0u}) {
    std::filesystem::remove(file_);
    start({{"enabled", 1}, {"timestamptype", 0}, {"verbose", verbose}, {"channelFlags", kChBuffer}});
    rawBuffer buffer;
    // ends[k] is the number of expected lines after step k, here 2, 3, 4, 7, 8, 8, 9. It is used
    // to name the step that wrote a failing line.
    std::vector<size_t> ends;
    std::vector<std::string> expected;
    for (const Case& c : cases) {
      c.run(buffer);
      // Each line begins with "this" and a pointer, both left open.
      for (const std::string& line : c.lines) expected.push_back("this " + p + " " + line);
      ends.push_back(expected.size());
    }
    deleteGlobal();
    const auto written = lines(file_);
    if (!verbose) {
      EXPECT_TRUE(written.empty()) << written.front();
      continue;
    }
    ASSERT_EQ(written.size(), expected.size());
    size_t step = 0;
    // A line belongs to the first step whose end exceeds its index. With ends 2, 3, 4, 7, the line
    // at index 4 belongs to the second replace.
    for (size_t i = 0; i < written.size(); ++i) {
      while (ends[step] <= i) ++step;
      EXPECT_TRUE(std::regex_match(written[i], std::regex(expected[i]))) << cases[step].step << ": " << written[i];
    }
  }
}

}  // namespace
}  // namespace vutil
