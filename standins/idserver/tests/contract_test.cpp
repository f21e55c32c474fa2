/*
 * Drives Contract::Handle directly with request texts and templates and checks each reply string
 * and the request log. SameBytesMatcher serves as both matchers: two templates match when their
 * bytes are equal, the score is the byte count, and its public fields let tests count comparisons,
 * set the search threshold and block inside a comparison. ContractTest gives each test a Store at
 * DbPath(), a log written to a temporary file that Log() reads back, and a Contract built by Make,
 * which must run before Ask. The tests run conversations of steps, each naming its request,
 * templates and expected answer.
 */
#include "contract.h"

#include "temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace idserver {
namespace {

// A test double: templates match when their bytes are equal; it cannot read
// templates that start with two bytes 0xEE.
class SameBytesMatcher : public TemplateMatcher {
 public:
  explicit SameBytesMatcher(TemplateKind kind) : kind_(kind) {}
  TemplateKind Kind() const override { return kind_; }
  std::string Description() const override { return "same bytes"; }
  bool Available() const override { return true; }
  std::shared_ptr<const PreparedTemplate> Prepare(const Template& t) override {
    // nullptr is how it reports a template it cannot read: the other kind, fewer than two bytes,
    // or a start of 0xEE 0xEE.
    if (t.kind != kind_ || t.bytes.size() < 2 || (t.bytes[0] == 0xEE && t.bytes[1] == 0xEE)) return nullptr;
    auto p = std::make_shared<Bytes>();
    p->bytes = t.bytes;
    return p;
  }
  MatchOutcome Compare(const PreparedTemplate& a, const PreparedTemplate& b) override {
    ++comparisons;
    // The casts hold only for templates this matcher prepared itself.
    const auto &x = static_cast<const Bytes&>(a).bytes, &y = static_cast<const Bytes&>(b).bytes;
    if (onCompare) onCompare(x);
    // The score is the byte count, so two equal 40-byte templates score 40, the value the search
    // rule test sets required against.
    return {x == y, static_cast<int>(x.size())};
  }
  // Runs on whichever thread compares, with the probe's bytes; it is not guarded, so it must be
  // set before any request starts.
  std::function<void(const std::vector<uint8_t>& probe)> onCompare;  // set before requests run
  // The search rule: `required` once a search makes more than one comparison.
  int SearchThreshold(size_t n) const override {
    // Keeps only the n of the latest call.
    searched = n;
    // A search of one comparison passes any score, so a lone match is named whatever required is.
    return n > 1 ? required : 0;
  }
  using TemplateMatcher::Compare;
  std::atomic<int> comparisons{0};
  int required = 0;
  mutable std::atomic<size_t> searched{0};

 private:
  struct Bytes : PreparedTemplate {
    std::vector<uint8_t> bytes;
  };
  TemplateKind kind_;
};

// Forty bytes of 0xEE: the leading pair makes Prepare refuse it.
Template Unreadable() { return Template{TemplateKind::Engine, std::vector<uint8_t>(40, 0xEE), 0}; }

// Byte i is seed*7+i modulo 256, so seed 1 starts 7, 8, 9 and seed 2 starts 14, 15, 16; different
// seeds or lengths never give equal bytes.
Template Engine(uint8_t seed, size_t n = 40) {
  Template t{TemplateKind::Engine, std::vector<uint8_t>(n), 0};
  for (size_t i = 0; i < n; ++i) t.bytes[i] = static_cast<uint8_t>(seed * 7 + i);
  return t;
}

// One request of a conversation and the answer it must get.
struct Step {
  const char* name;
  std::string text;
  // An empty template means the request carries none for that side.
  std::optional<Template> left, right;
  std::string reply;
};

class ContractTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    // std::tmpfile removes the file when it is closed.
    logFile_ = std::tmpfile();
    log_ = std::make_unique<RequestLog>(logFile_);
  }
  void TearDown() override {
    // The contract goes first, since it was given the log that writes to logFile_.
    contract_.reset();
    std::fclose(logFile_);
    TempFolderTest::TearDown();
  }
  // The contract owns the engine matcher; engine_ keeps a raw pointer so tests can set required
  // and onCompare afterwards.
  void Make(bool withEngine = true, bool databaseDown = false) {
    std::unique_ptr<TemplateMatcher> engine;
    if (withEngine)
      engine.reset(engine_ = new SameBytesMatcher(TemplateKind::Engine));
    else
      engine = MakeUnavailableMatcher(TemplateKind::Engine, "engine not built in");
    contract_ = std::make_unique<Contract>(std::make_unique<Store>(DbPath()), std::move(engine),
                                           std::make_unique<SameBytesMatcher>(TemplateKind::Minutia), *log_,
                                           databaseDown);
  }
  // "test" is the source that starts each log line, as the log checks below expect.
  std::string Ask(const std::string& text, std::optional<Template> l = {}, std::optional<Template> r = {}) {
    return contract_->Handle(ServerRequest{"test", text, std::move(l), std::move(r)});
  }
  template <size_t N>
  void Run(const Step (&steps)[N]) {
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      EXPECT_EQ(Ask(s.text, s.left, s.right), s.reply);
    }
  }
  // Flushes and rewinds first, so each call returns every line written so far, earlier requests
  // included.
  std::string Log() {
    std::fflush(logFile_);
    std::rewind(logFile_);
    std::string all;
    char buf[512];
    while (std::fgets(buf, sizeof(buf), logFile_)) all += buf;
    return all;
  }
  SameBytesMatcher* engine_ = nullptr;  // owned by the contract
  std::FILE* logFile_ = nullptr;
  std::unique_ptr<RequestLog> log_;
  std::unique_ptr<Contract> contract_;
};

TEST_F(ContractTest, EnrolCheckVerifyIdentifyAcrossTheContract) {
  Make();
  const std::string enrol77 = "E||||77||||1L.jpg<>1||||1R.jpg<>3";
  // The check reply is the two finger digits: enrolment with 1 and 3 gives "13", and the update to
  // 0 and 4 gives "04". identify_cross finds 77 through the right template alone.
  const Step steps[] = {
      {"check_unknown", "VI||||77", {}, {}, "-1"},
      {"enrol", enrol77, Engine(1), Engine(2), "SUCCESS"},
      {"check_known", "VI||||77", {}, {}, "13"},
      {"enrol_same_id", enrol77, Engine(5), Engine(6), "-100"},
      {"enrol_same_finger", "E||||78||||1L.jpg<>0||||1R.jpg<>2", Engine(9), Engine(2), "-1000"},
      {"enrol_without_templates", "E||||79||||1L.jpg<>0||||1R.jpg<>2", {}, {}, "-1"},
      {"enrol_bad_finger", "E||||79||||1L.jpg<>x||||1R.jpg<>2", Engine(3), Engine(4), "-1"},
      {"identify_left", "I||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500", Engine(1), Engine(1), "77"},
      {"identify_cross", "I||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500", Engine(8), Engine(2), "77"},
      {"identify_none", "I||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500", Engine(8), Engine(8), "-1"},
      {"identification_frame", "A||||40||||7", Engine(2), Engine(2), "77"},
      {"local_identify", "I||||7L.jpg<>2<>3<>500||||blank", Engine(1), Engine(1), "77"},
      {"verify", "V||||77||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500", Engine(2), Engine(2), "77"},
      {"verify_wrong_finger", "V||||77||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500", Engine(4), Engine(4),
       "Verification Failed!!!"},
      {"verify_unknown", "V||||12||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500", Engine(2), Engine(2), "-1"},
      {"verify_other_kind", "V||||77||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500",
       Template{TemplateKind::Minutia, Engine(2).bytes, 6}, Template{TemplateKind::Minutia, Engine(2).bytes, 6},
       "Verification Failed!!!"},
      {"update_unknown", "U||||12||||1L.jpg<>0||||1R.jpg<>0", Engine(4), Engine(5), "-1"},
      {"update", "U||||77||||1L.jpg<>0||||1R.jpg<>4", Engine(4), Engine(5), "SUCCESS"},
      {"check_updated", "VI||||77", {}, {}, "04"},
      {"identify_updated", "I||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500", Engine(5), Engine(5), "77"},
      {"unknown_request", "ZZ||||1", {}, {}, "-1"},
  };
  Run(steps);
  // One log line per request, with the answer and without template bytes.
  std::string log = Log();
  // One line for each of the 22 steps, refused ones included.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<long>(std::size(steps)));
  // The log gives template sizes as 40/40, not their bytes.
  EXPECT_NE(log.find("test E||||78||||1L.jpg<>0||||1R.jpg<>2 [engine templates 40/40] -> -1000"), std::string::npos);
  EXPECT_NE(log.find("already registered as 77"), std::string::npos);
}

// Enrolment refuses what an answer could not give back whole: IDs longer than
// a TCP answer, finger numbers that are not one digit of 0 to 4.
TEST_F(ContractTest, RefusesIdsAndFingersThatAnswersCannotCarry) {
  Make();
  // An ID of 100 characters fits an answer and is accepted; 101 is refused.
  const std::string longest(100, 'x'), tooLong(101, 'y'), identify = "I||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500";
  // This local Step shadows the file's one: a seed replaces the two templates.
  struct Step {
    const char* name;
    std::string text;
    uint8_t seed;  // templates of the request; 0: none
    std::string reply;
  } steps[] = {
      {"id_of_150", "E||||" + std::string(150, 'z') + "||||1L.jpg<>1||||1R.jpg<>1", 1, "-1"},
      {"id_of_101", "E||||" + tooLong + "||||1L.jpg<>1||||1R.jpg<>1", 1, "-1"},
      {"identify_after_refusals", identify, 1, "-1"},
      {"id_of_100", "E||||" + longest + "||||1L.jpg<>1||||1R.jpg<>1", 1, "SUCCESS"},
      {"identify_whole_id", identify, 1, longest},
      {"change_to_101", "C||||" + longest + "||||" + tooLong, 0, "CF"},
      {"fingers_12", "E||||a||||1L.jpg<>12||||1R.jpg<>12", 2, "-1"},
      {"finger_5", "E||||a||||1L.jpg<>5||||1R.jpg<>0", 2, "-1"},
      {"finger_right_5", "E||||a||||1L.jpg<>0||||1R.jpg<>5", 2, "-1"},
      {"finger_long_zero_run", "E||||a||||1L.jpg<>0000000000012||||1R.jpg<>0", 2, "-1"},
      {"update_fingers_12", "U||||" + longest + "||||1L.jpg<>12||||1R.jpg<>12", 1, "-1"},
      {"fingers_0_4", "E||||a||||1L.jpg<>0||||1R.jpg<>4", 2, "SUCCESS"},
      {"check", "VI||||a", 0, "04"},
      {"check_long", "VI||||" + longest, 0, "11"},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    std::optional<Template> t;
    // The same template goes on both sides; seed 0 sends none.
    if (s.seed) t = Engine(s.seed);
    EXPECT_EQ(Ask(s.text, t, t), s.reply);
  }
  EXPECT_NE(Log().find("finger numbers must be 0 to 4"), std::string::npos);
}

// Callers' text reaches the log escaped: a line break cannot forge a line,
// garbage lands as readable escapes, one line per request.
TEST_F(ContractTest, RequestTextIsLoggedEscaped) {
  Make();
  struct Case {
    const char* name;
    std::string text;
    std::string logged;
  } cases[] = {
      {"line_feed", "VI||||7\n2031-01-01T00:00:00.000Z admin login", "VI||||7\\n2031-01-01T00:00:00.000Z admin login"},
      {"carriage_return", "VI||||7\r\nX", "VI||||7\\r\\nX"},
      {"garbage", std::string("\x01\xff\x00\x7f\t", 5), "\\x01\\xff\\x00\\x7f\\t"},
      {"backslash", "VI||||a\\nb", "VI||||a\\\\nb"},
  };
  // The answers do not matter here, only the logged text.
  for (const Case& c : cases) Ask(c.text);
  const std::string log = Log();
  // The count still equals the cases although some texts contain line breaks, because each break
  // is written escaped.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<long>(std::size(cases))) << log;
  for (const Case& c : cases) EXPECT_NE(log.find("test " + c.logged + " -> "), std::string::npos) << c.name << "\n" << log;
}

// A template the engine cannot read is refused on enrolment and on update, so
// no person is stored that could never be matched or that slips past the
// duplicate check by an update.
TEST_F(ContractTest, TemplatesTheEngineCannotReadAreRefused) {
  Make();
  const Step steps[] = {
      {"enrol_left_unreadable", "E||||1||||1L.jpg<>1||||1R.jpg<>1", Unreadable(), Engine(2), "-1"},
      {"enrol_right_unreadable", "E||||1||||1L.jpg<>1||||1R.jpg<>1", Engine(1), Unreadable(), "-1"},
      {"nobody_stored", "VI||||1", {}, {}, "-1"},
      {"enrol_other", "E||||2||||1L.jpg<>1||||1R.jpg<>1", Engine(3), Engine(4), "SUCCESS"},
      {"update_unreadable", "U||||2||||1L.jpg<>1||||1R.jpg<>1", Unreadable(), Unreadable(), "-1"},
      {"identify_kept", "I||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500", Engine(3), Engine(3), "2"},
      {"identify_unreadable", "I||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500", Unreadable(), Unreadable(), "-1"},
      {"minutia_without_minutiae", "E||||3||||1L.jpg<>1||||1R.jpg<>1", Template{TemplateKind::Minutia, {}, 0},
       Template{TemplateKind::Minutia, {}, 0}, "-1"},
  };
  Run(steps);
  EXPECT_NE(Log().find("an engine template that the engine cannot read"), std::string::npos) << Log();

  // A person stored with such a template by another party is never named.
  {
    // A second Store on the same file inserts directly, past the contract's checks; its scope
    // closes it before the reload.
    Store other(DbPath());
    other.Insert(Person{"old", 0, 0, Unreadable(), Engine(5)});
  }
  // "RS" answers the reload, which counts one of the two stored persons as unreadable.
  EXPECT_EQ(Ask("CACHE||||CACHE"), "RS");
  EXPECT_NE(Log().find("1 of 2 persons hold a template the engine cannot read"), std::string::npos) << Log();
  EXPECT_EQ(Ask("I||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500", Engine(5), Engine(5)), "-1");
}

TEST_F(ContractTest, DeleteChangeAndTheCache) {
  Make();
  Ask("E||||1||||1L.jpg<>1||||1R.jpg<>1", Engine(1), Engine(2));
  Ask("E||||2||||1L.jpg<>1||||1R.jpg<>1", Engine(3), Engine(4));
  // "CFNE" when the new ID is taken, "CF" for a missing old ID or an empty new one, "CS" on
  // success.
  EXPECT_EQ(Ask("C||||1||||2"), "CFNE");
  EXPECT_EQ(Ask("C||||9||||3"), "CF");
  EXPECT_EQ(Ask("C||||1||||"), "CF");
  EXPECT_EQ(Ask("C||||1||||5"), "CS");
  EXPECT_EQ(Ask("I||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500", Engine(1), Engine(1)), "5");
  EXPECT_EQ(Ask("D||||5"), "DS");
  EXPECT_EQ(Ask("D||||5"), "DF");
  EXPECT_EQ(Ask("I||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500", Engine(1), Engine(1)), "-1");

  // A person written by another party reaches identification after "CACHE";
  // the server's own writes change the gallery by their one person, without
  // reading the store again.
  {
    Store other(DbPath());
    other.Insert(Person{"42", 0, 0, Engine(7), Engine(8)});
  }
  // Before any reload the outside insert is unseen.
  EXPECT_EQ(Ask("I||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500", Engine(7), Engine(7)), "-1");
  EXPECT_EQ(Ask("E||||43||||1L.jpg<>1||||1R.jpg<>1", Engine(10), Engine(11)), "SUCCESS");
  EXPECT_EQ(Ask("C||||2||||44"), "CS");
  EXPECT_EQ(Ask("D||||44"), "DS");
  // The contract's own enrol, rename and delete did not reload the store, so 42 is still unseen
  // until "CACHE".
  EXPECT_EQ(Ask("I||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500", Engine(7), Engine(7)), "-1");
  EXPECT_EQ(Ask("I||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500", Engine(10), Engine(10)), "43");
  EXPECT_EQ(Ask("CACHE||||CACHE"), "RS");
  EXPECT_EQ(Ask("I||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500", Engine(7), Engine(7)), "42");
}

// Requests from many threads at once: searches over a changing gallery and
// verifications beside them all get the answers they get one at a time.
TEST_F(ContractTest, RequestsFromManyThreadsAtOnceGetTheirOwnAnswers) {
  Make();
  constexpr int kPersons = 40, kThreads = 8;
  const std::string identify = "I||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500";
  for (int i = 0; i < kPersons; ++i)
    ASSERT_EQ(Ask("E||||p" + std::to_string(i) + "||||1L.jpg<>1||||1R.jpg<>2", Engine(uint8_t(i), 60),
                  Engine(uint8_t(i), 61)),
              "SUCCESS");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kPersons; ++k) {
        // Each thread starts at its own offset of 5 times its number, so threads ask about
        // different persons at the same time.
        const int i = (k + t * 5) % kPersons;
        const std::string id = "p" + std::to_string(i);
        if (t % 2) {
          // Odd threads identify with 61-byte templates, which equal only person i's right
          // template.
          wrong += Ask(identify, Engine(uint8_t(i), 61), Engine(uint8_t(i), 61)) != id;
        } else {
          // Even threads verify with person i's 60-byte left template.
          wrong += Ask("V||||" + id + "||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500", Engine(uint8_t(i), 60),
                       Engine(uint8_t(i), 60)) != id;
          // A writer beside them: persons who come and go never disturb the others.
          const std::string extra = "x" + std::to_string(t) + "-" + std::to_string(k);
          // Seeds 100 and up with lengths 62 and 63 equal no gallery template; each thread enrols
          // the same pair every round, so a round's enrolment succeeds only if the previous delete
          // took effect.
          wrong += Ask("E||||" + extra + "||||1L.jpg<>1||||1R.jpg<>2", Engine(uint8_t(100 + t), 62),
                       Engine(uint8_t(100 + t), 63)) != "SUCCESS";
          wrong += Ask("D||||" + extra) != "DS";
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  // Every extra was deleted, so the first thread's extra template finds nobody.
  EXPECT_EQ(Ask(identify, Engine(uint8_t(100), 62), Engine(uint8_t(100), 62)), "-1");
}

// A search names its best person only when the score clears what the matcher
// asks of a search of that many comparisons; verification stays one to one.
TEST_F(ContractTest, SearchesNameABestPersonOnlyAboveTheSearchRule) {
  Make();
  // Person p gets Engine(p) on the left and Engine(p + 10) on the right, so the probe Engine(2)
  // equals only person 2's left template, with score 40.
  for (uint8_t p = 1; p <= 3; ++p)
    ASSERT_EQ(Ask("E||||" + std::to_string(p) + "||||1L.jpg<>1||||1R.jpg<>2", Engine(p), Engine(p + 10)), "SUCCESS");
  const std::string identify = "I||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500";
  struct Case {
    const char* name;
    int required;
    std::string text;
    std::string reply;
  } cases[] = {
      {"below_the_rule", 41, identify, "-1"},
      {"at_the_rule", 40, identify, "2"},
      {"verify_is_one_to_one", 41, "V||||2||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500", "2"},
      {"duplicate_below_the_rule", 41, "E||||9||||1L.jpg<>1||||1R.jpg<>2", "SUCCESS"},
      {"duplicate_at_the_rule", 40, "E||||8||||1L.jpg<>1||||1R.jpg<>2", "-1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets the threshold before its request; the enrolment cases show the duplicate
    // check follows the same search rule, so person 9 is enrolled with Engine(2) on both sides.
    engine_->required = c.required;
    EXPECT_EQ(Ask(c.text, Engine(2), Engine(2)), c.reply);
  }
  EXPECT_NE(Log().find("-> -1 ("), std::string::npos);
  EXPECT_NE(Log().find("best 40 below 41 for 6 comparisons"), std::string::npos) << Log();
  engine_->required = 0;
  // With required 0 the left probe Engine(2) still finds person 2.
  EXPECT_EQ(Ask(identify, Engine(2), Engine(3)), "2");
  // Two probe templates against three persons of two templates and one of a template for both.
  EXPECT_EQ(engine_->searched, 3u * 2 * 2 + 2);
}

// While a search is held up inside its comparisons, verifications, checks and
// writes beside it still get their answers.
TEST_F(ContractTest, NothingWaitsForASearch) {
  Make();
  ASSERT_EQ(Ask("E||||1||||1L.jpg<>1||||1R.jpg<>2", Engine(1), Engine(2)), "SUCCESS");
  const Template held = Engine(9);
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, released = false;
  // Only comparisons whose probe is the held template block, so other requests' comparisons pass
  // straight through.
  engine_->onCompare = [&](const std::vector<uint8_t>& probe) {
    if (probe != held.bytes) return;
    std::unique_lock<std::mutex> lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  };
  const std::string identify = "I||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500";
  auto search = std::async(std::launch::async, [&] { return Ask(identify, held, held); });
  {
    std::unique_lock<std::mutex> lock(m);
    // Waits until the search is inside a comparison before the other requests start.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; }));
  }
  const Step beside[] = {
      {"verify", "V||||1||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500", Engine(2), Engine(2), "1"},
      {"check", "VI||||1", {}, {}, "12"},
      {"enrol", "E||||2||||1L.jpg<>0||||1R.jpg<>3", Engine(3), Engine(4), "SUCCESS"},
      {"update", "U||||2||||1L.jpg<>0||||1R.jpg<>4", Engine(3), Engine(4), "SUCCESS"},
      {"change", "C||||2||||3", {}, {}, "CS"},
      {"delete", "D||||3", {}, {}, "DS"},
  };
  auto others = std::async(std::launch::async, [&] { Run(beside); });
  // A contract that made the others wait for the search fails here after 60 seconds instead of
  // hanging, since the search is released just after.
  const bool answered = others.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "requests waited for the search";
  {
    std::lock_guard<std::mutex> lock(m);
    released = true;
  }
  cv.notify_all();
  // Engine(9) equals no stored template.
  EXPECT_EQ(search.get(), "-1");
  others.get();
}

TEST_F(ContractTest, MinutiaTemplatesMatchOnlyMinutiaTemplates) {
  Make();
  // A 500-byte block with 27 minutiae, as a minutia template carries.
  Template m{TemplateKind::Minutia, std::vector<uint8_t>(500, 3), 27};
  EXPECT_EQ(Ask("E||||b1||||1L.jpg<>1||||1R.jpg<>1", m, m), "SUCCESS");
  EXPECT_EQ(Ask("A||||500||||27||||1", m, m), "b1");
  // The same bytes marked as engine templates match nothing, since minutia persons go only to the
  // minutia matcher.
  EXPECT_EQ(Ask("A||||500||||27||||1", Template{TemplateKind::Engine, m.bytes, 0},
                Template{TemplateKind::Engine, m.bytes, 0}),
            "-1");
  EXPECT_EQ(Ask("V||||b1||||b1L.jpg<>2<>3<>500||||b1R.jpg<>2<>3<>500", m, m), "b1");
}

TEST_F(ContractTest, WithoutAnEngineEveryComparisonIsAnHonestNoMatch) {
  Make(false);
  // Enrolment still succeeds without an engine; only comparisons fail.
  EXPECT_EQ(Ask("E||||1||||1L.jpg<>1||||1R.jpg<>1", Engine(1), Engine(2)), "SUCCESS");
  EXPECT_EQ(Ask("I||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500", Engine(1), Engine(1)), "-1");
  EXPECT_EQ(Ask("V||||1||||1L.jpg<>2<>3<>500||||1R.jpg<>2<>3<>500", Engine(1), Engine(1)),
            "Verification Failed!!!");
  const std::string log = Log();
  EXPECT_NE(log.find("[engine templates 40/40] -> -1 ("), std::string::npos) << log;
  EXPECT_NE(log.find("ms); engine not built in"), std::string::npos) << log;
  // Writes each matcher's description to the log, read back just after.
  contract_->LogMatchers();
  EXPECT_NE(Log().find("engine templates: engine not built in"), std::string::npos);
}

TEST_F(ContractTest, DatabaseDownAnswersMinusZero) {
  Make(true, true);
  for (const char* text : {"VI||||1", "CACHE||||CACHE", "D||||1"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Ask(text), "-0");
  }
  // A Contract given no store at all also answers "-0".
  contract_ = std::make_unique<Contract>(nullptr, MakeUnavailableMatcher(TemplateKind::Engine, "x"),
                                         MakeUnavailableMatcher(TemplateKind::Minutia, "y"), *log_);
  EXPECT_EQ(Ask("VI||||1"), "-0");
}

}  // namespace
}  // namespace idserver
