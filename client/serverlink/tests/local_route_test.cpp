/*
 * Runs LocalRoute against a LocalServerEndpoint in a child process. The two share a memory block
 * and named objects: an exec event, a done event and a free mutex. Named gives every object a name
 * unique to the test, so runs cannot see each other's objects. The tests check the client and
 * broker block layouts byte by byte, the timeouts that give "-411" with code 104, a free mutex
 * abandoned by a dead process, a stray done event, a missing block (code 105), refused requests,
 * and the bounds on what the endpoint reads.
 */
#include "serverlink/local_route.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "ipc_test_util.h"  // the platform's helpers for tests across processes
#include "pattern_bytes.h"
#include "serverlink/layouts.h"

namespace serverlink {
namespace {

using plat::testing::JoinChild;
using plat::testing::RunChild;
using Pipe = plat::testing::Signal;

// The route's names made private to this test and process.
LinkParameters Named(LinkParameters p) {
  // One suffix is appended to every name; `openMappingName` only gets it when it is set.
  const std::string s = plat::testing::UniqueName("");
  p.mappingName += s;
  if (!p.openMappingName.empty()) p.openMappingName += s;
  p.execName += s;
  p.doneName += s;
  p.freeName += s;
  return p;
}

using fp_testing::PatternBytes;

// A server process that answers `count` requests with a digest of what it read.
pid_t ServeDigests(const LinkParameters& p, int count, Pipe& ready) {
  // `ready` is notified only after the endpoint is valid, so the parent never exchanges before the
  // objects exist. The child returns 2 or 3 on failure, and JoinChild expects 0.
  return RunChild([p, count, &ready] {
    LocalServerEndpoint server(p);
    if (!server.Valid()) return 2;
    ready.Notify();
    for (int i = 0; i < count; ++i) {
      if (plat::Wait(server.ExecEvent(), 10000) != plat::WaitStatus::Signaled) return 3;
      LocalRequest r = server.Read();
      // This checks that the route wrote its own process id into the block. The child's parent is
      // the test process.
      bool parent = r.processId == static_cast<uint32_t>(getppid());
      // The digest is the text's first character, the left and right sizes, the minutia count and
      // the origin, for example "E/300/250/0/parent".
      server.Answer(r.text.substr(0, 1) + "/" + std::to_string(r.left.size()) + "/" + std::to_string(r.right.size()) +
                    "/" + std::to_string(r.minutiaCount) + (parent ? "/parent" : "/other"));
    }
    return 0;
  });
}

// Reads four bytes in host order with memcpy, so the offset needs no alignment.
uint32_t U32(const uint8_t* v, size_t offset) {
  uint32_t x;
  std::memcpy(&x, v + offset, 4);
  return x;
}

TEST(LocalRoute, ClientAndBrokerFormsAcrossTwoProcesses) {
  const auto left = PatternBytes(300, 1), right = PatternBytes(250, 9), block = PatternBytes(500, 5);
  struct Case {
    const char* name;
    LinkParameters params;
    ExchangeRequest request;
    std::string reply;
    std::string text;  // at offset 4 before the reply (the broker's reply overwrites it)
    uint32_t leftSize, rightSize, count;
  };
  // Identification sends only the left template, yet its right size is 300: the right field is
  // filled from the left, as the check further down also assumes. The broker cases leave `text`
  // empty because the broker's reply overwrites offset 4.
  Case cases[] = {
      {"client_templates", LinkParameters::Client(), {ExchangeKind::Templates, "E||||1||||1L.jpg<>1||||1R.jpg<>2", left, right, 0, ""},
       "E/300/250/0/parent", "E||||1||||1L.jpg<>1||||1R.jpg<>2", 300, 250, 0},
      {"client_templates_without_prints", LinkParameters::Client(), {ExchangeKind::Templates, "V||||1", {}, {}, 0, ""},
       "V/0/0/0/parent", "V||||1", 0, 0, 0},
      {"client_identification", LinkParameters::Client(), {ExchangeKind::Identification, "", left, {}, 0, "7"},
       "I/300/300/0/parent", "I||||7L.jpg<>2<>3<>500||||blank", 300, 300, 0},
      {"broker_verification", LinkParameters::Broker(),
       {ExchangeKind::Templates, "V||||12||||12L.jpg<>2<>3<>500||||12R.jpg<>2<>3<>500", block, block, 27, ""},
       "V/500/500/27/parent", "", 500, 500, 27},
      {"broker_identification", LinkParameters::Broker(), {ExchangeKind::Identification, "", block, {}, 27, "1"},
       "I/500/500/27/parent", "", 500, 500, 27},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkParameters p = Named(c.params);
    // A long done wait keeps slow scheduling of the child from turning into a timeout.
    p.doneWaitMs = 10000;
    Pipe ready;
    pid_t server = ServeDigests(p, 1, ready);
    ASSERT_TRUE(ready.Await());
    LocalRoute route(p);
    ASSERT_TRUE(route.Ready());
    ExchangeResult r = route.Exchange(c.request);
    EXPECT_EQ(r.failure, LinkFailure::None);
    EXPECT_EQ(r.reply, c.reply);
    EXPECT_EQ(JoinChild(server), 0);

    // The block's bytes at their offsets.
    plat::SharedMemory m = plat::SharedMemory::Open(p.mappingName);
    // The layout checked below: pid at 0, text at 4 (512 bytes up to 516), left at 516 and right
    // at 1540 (1024 bytes each), then the sizes at 2564 and 2568.
    const auto* v = static_cast<const uint8_t*>(m.Map(p.blockSize));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(U32(v, 0), static_cast<uint32_t>(getpid()));
    if (!c.text.empty()) {
      EXPECT_STREQ(reinterpret_cast<const char*>(v + 4), c.text.c_str());
    }
    if (c.leftSize) {
      EXPECT_EQ(0, std::memcmp(v + 516, c.request.left.data(), c.leftSize));
    }
    if (c.rightSize) {
      EXPECT_EQ(0, std::memcmp(v + 1540, (c.request.right.empty() ? c.request.left : c.request.right).data(), c.rightSize));
    }
    EXPECT_EQ(U32(v, 2564), c.leftSize);
    EXPECT_EQ(U32(v, 2568), c.rightSize);
    // The broker form writes the count at both 2572 and 2576 and answers at offset 4; the client
    // form puts the reply at 2576.
    if (p.writesMinutiaCount) {
      EXPECT_EQ(U32(v, 2572), c.count);
      EXPECT_EQ(U32(v, 2576), c.count);
      EXPECT_STREQ(reinterpret_cast<const char*>(v + 4), c.reply.c_str());  // answered over the request
    } else {
      EXPECT_STREQ(reinterpret_cast<const char*>(v + 2576), c.reply.c_str());
    }
  }
}

// The server takes the request but never answers. After 300 ms the client gives Timeout, "-411"
// and code 104. The child's later Lock returning Signaled shows the client released the free mutex
// rather than abandoning it.
TEST(LocalRoute, AServerThatNeverSetsDoneGivesMinus411AndTheMutexIsReleased) {
  LinkParameters p = Named(LinkParameters::Client());
  p.doneWaitMs = 300;
  Pipe ready, answered;
  pid_t server = RunChild([&] {
    LocalServerEndpoint s(p);
    ready.Notify();
    if (plat::Wait(s.ExecEvent(), 10000) != plat::WaitStatus::Signaled) return 3;
    // `answered` is notified only after Exchange has returned, so the lock is tried after the
    // client is done.
    answered.Await();  // the client has timed out
    plat::Mutex freeMutex = plat::Mutex::Open(p.freeName);
    plat::WaitStatus st = freeMutex.Lock(2000);  // released, not abandoned
    return st == plat::WaitStatus::Signaled ? 0 : 4;
  });
  ASSERT_TRUE(ready.Await());
  LocalRoute route(p);
  ExchangeResult r = route.Exchange({ExchangeKind::Request, "CACHE||||CACHE", {}, {}, 0, ""});
  answered.Notify();
  EXPECT_EQ(r.failure, LinkFailure::Timeout);
  EXPECT_EQ(r.reply, "-411");
  EXPECT_EQ(ErrorCode(r.failure), 104);
  EXPECT_EQ(JoinChild(server), 0);
}

// A second child locks the free mutex and exits without releasing it. The route must still take it
// and complete the exchange.
TEST(LocalRoute, AFreeMutexAbandonedByADeadProcessCountsAsTaken) {
  LinkParameters p = Named(LinkParameters::Client());
  p.freeWaitMs = 5000;
  p.doneWaitMs = 10000;
  Pipe ready, held;
  pid_t server = ServeDigests(p, 1, ready);
  ASSERT_TRUE(ready.Await());
  pid_t holder = RunChild([&] {
    plat::Mutex m = plat::Mutex::Create(p.freeName);
    if (m.Lock(1000) != plat::WaitStatus::Signaled) return 5;
    held.Notify();
    _exit(0);  // dies holding the free mutex
  });
  ASSERT_TRUE(held.Await());
  EXPECT_EQ(JoinChild(holder), 0);
  LocalRoute route(p);
  ExchangeResult r = route.Exchange({ExchangeKind::Request, "D||||1", {}, {}, 0, ""});
  EXPECT_EQ(r.failure, LinkFailure::None);
  EXPECT_EQ(r.reply, "D/0/0/0/parent");
  EXPECT_EQ(JoinChild(server), 0);
  // Released after the exchange: another thread takes it at once, not abandoned.
  plat::WaitStatus after = plat::WaitStatus::Failed;
  std::thread([&] {
    plat::Mutex m = plat::Mutex::Open(p.freeName);
    // A zero wait succeeding shows the route released the mutex normally.
    after = m.Lock(0);
    m.Release();
  }).join();
  EXPECT_EQ(after, plat::WaitStatus::Signaled);
}

// The holder keeps the free mutex past the 200 ms `freeWaitMs`. The route must give FreeTimeout
// and "-411", and must not write the request.
TEST(LocalRoute, FreeMutexTimeOutWritesNothingAndNeverHandsOnAnOldReply) {
  LinkParameters p = Named(LinkParameters::Client());
  p.freeWaitMs = 200;
  Pipe held, release;
  pid_t holder = RunChild([&] {
    plat::Mutex m = plat::Mutex::Create(p.freeName);
    if (m.Lock(1000) != plat::WaitStatus::Signaled) return 5;
    held.Notify();
    release.Await();
    m.Release();
    return 0;
  });
  ASSERT_TRUE(held.Await());
  LocalRoute route(p);
  ExchangeResult r = route.Exchange({ExchangeKind::Request, "D||||1", {}, {}, 0, ""});
  // The holder is released only after Exchange returns, so the mutex stays taken for the whole
  // wait.
  release.Notify();
  EXPECT_EQ(r.failure, LinkFailure::FreeTimeout);
  EXPECT_EQ(r.reply, "-411");
  EXPECT_EQ(ErrorCode(r.failure), 104);
  plat::SharedMemory m = plat::SharedMemory::Open(p.mappingName);
  const auto* v = static_cast<const uint8_t*>(m.Map());
  // Byte 4 is the first text byte; zero there means the request was never written.
  EXPECT_EQ(v[4], 0);  // the request was not written
  EXPECT_EQ(JoinChild(holder), 0);
}

// A done event left set (a server's late answer to an exchange that timed out)
// does not end the next exchange before its own answer is written.
TEST(LocalRoute, AStaleDoneNeverEndsTheNextExchange) {
  LinkParameters p = Named(LinkParameters::Client());
  p.doneWaitMs = 10000;
  Pipe ready;
  pid_t server = RunChild([&] {
    LocalServerEndpoint s(p);
    plat::Event done = plat::Event::Open(p.doneName);
    ready.Notify();
    if (plat::Wait(s.ExecEvent(), 10000) != plat::WaitStatus::Signaled) return 3;
    s.Answer("first");
    // Set after the first answer has been written, to act as a late done from an earlier exchange.
    done.Set();  // a stray done left behind
    if (plat::Wait(s.ExecEvent(), 10000) != plat::WaitStatus::Signaled) return 3;
    // The second answer comes 100 ms later; an exchange ended by the stray done would get
    // something other than "second".
    plat::Sleep(100);
    s.Answer("second");
    return 0;
  });
  ASSERT_TRUE(ready.Await());
  LocalRoute route(p);
  EXPECT_EQ(route.Exchange({ExchangeKind::Request, "VI||||1", {}, {}, 0, ""}).reply, "first");
  // Gives the child time to set the stray done before the second request goes out.
  plat::Sleep(50);
  EXPECT_EQ(route.Exchange({ExchangeKind::Request, "VI||||2", {}, {}, 0, ""}).reply, "second");
  EXPECT_EQ(JoinChild(server), 0);
}

TEST(LocalRoute, AMissingBlockIsError105AndBadRequestsAreRefused) {
  LinkParameters p = Named(LinkParameters::Client());
  // A 100-byte mapping under the route's name cannot back the route's view. So Ready is false and
  // Exchange gives MappingMissing (code 105) with an empty reply.
  plat::SharedMemory small = plat::SharedMemory::Create(p.mappingName, 100);  // too small for the view
  ASSERT_TRUE(small.Valid());
  LocalRoute route(p);
  EXPECT_FALSE(route.Ready());
  ExchangeResult r = route.Exchange({ExchangeKind::Request, "D||||1", {}, {}, 0, ""});
  EXPECT_EQ(r.failure, LinkFailure::MappingMissing);
  EXPECT_EQ(ErrorCode(r.failure), 105);
  EXPECT_TRUE(r.reply.empty());

  LinkParameters q = Named(LinkParameters::Broker());
  // A separate name keeps the broker route off the 100-byte mapping created above.
  q.mappingName += "-b";
  LocalRoute broker(q);
  // One byte more than the 1024-byte template fields in the block layout.
  std::vector<uint8_t> huge(1025);
  EXPECT_EQ(broker.Exchange({ExchangeKind::Templates, "V||||1", huge, huge, 1, ""}).failure, LinkFailure::BadRequest);
  EXPECT_EQ(broker.Exchange({ExchangeKind::Request, std::string(300, 'x'), {}, {}, 0, ""}).failure,
            LinkFailure::BadRequest);
  EXPECT_EQ(broker.Exchange({ExchangeKind::Identification, "", huge, {}, 1, "a|b"}).failure, LinkFailure::BadRequest);
}

TEST(LocalServerEndpoint, SizesAndTextsFromTheBlockAreBounded) {
  LinkParameters p = Named(LinkParameters::Client());
  LocalServerEndpoint server(p);
  ASSERT_TRUE(server.Valid());
  plat::SharedMemory m = plat::SharedMemory::Open(p.mappingName);
  auto* block = static_cast<ServerExchangeBlock*>(m.Map(sizeof(ServerExchangeBlock)));
  ASSERT_NE(block, nullptr);
  // The request field is filled with no terminating NUL, so Read must stop at the field's 512
  // bytes.
  std::memset(block->head.request, 'x', sizeof(block->head.request));  // no NUL in the field
  // Sizes larger than the 1024-byte template fields are cut to 1024.
  block->head.leftSize = 0xFFFFFFFFu;
  block->head.rightSize = 1025;
  LocalRequest r = server.Read();
  EXPECT_EQ(r.text, std::string(512, 'x'));
  EXPECT_EQ(r.left.size(), 1024u);
  EXPECT_EQ(r.right.size(), 1024u);

  // A reply longer than its field is cut and stays NUL-terminated.
  server.Answer(std::string(400, 'r'));
  EXPECT_EQ(std::string(block->reply), std::string(299, 'r'));
}

}  // namespace
}  // namespace serverlink
