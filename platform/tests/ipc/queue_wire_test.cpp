// What a queue does with packets that are not its messages: another process of
// the user may write anything to a queue's socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ipc_queue.h"
#include "ipc_send_channel.h"
#include "ipc_test_util.h"
#include "plat/runtime.h"
#include "plat/window.h"

namespace plat {
namespace {

using testing::UniqueName;

int ConnectToOwnQueue() {
  std::string path = (runtime::SessionFolder() / ("queue-" + std::to_string(CurrentThreadId()))).string();
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct PacketCase {
  const char* label;
  std::vector<uint8_t> bytes;
};

ipc::WireMessage Wire(ipc::WireKind kind, Hwnd hwnd, uint32_t message, WParam wParam, LParam lParam) {
  ipc::WireMessage wire{};
  wire.magic = ipc::kWireMagic;
  wire.kind = static_cast<uint8_t>(kind);
  wire.hwnd = hwnd;
  wire.message = message;
  wire.wParam = wParam;
  wire.lParam = lParam;
  wire.senderPid = getpid();
  wire.senderTid = static_cast<int32_t>(CurrentThreadId());
  return wire;
}

std::vector<uint8_t> Bytes(const ipc::WireMessage& wire, size_t size) {
  std::vector<uint8_t> bytes(size, 0xEE);
  std::memcpy(bytes.data(), &wire, std::min(size, sizeof wire));
  return bytes;
}

TEST(QueueWire, MalformedPacketsAreDroppedAndValidOnesStillArrive) {
  int calls = 0;
  Hwnd hwnd = CreateWindow(WindowOptions{UniqueName("raw"), ""}, [&](Hwnd, uint32_t m, WParam, LParam) -> LResult {
    calls += m == WM_USER + 7;
    return 0;
  });
  ASSERT_NE(hwnd, 0u);
  int fd = ConnectToOwnQueue();
  if (fd < 0) GTEST_SKIP() << "socket path too long for a direct connection";

  ipc::WireMessage post = Wire(ipc::WireKind::Post, hwnd, WM_USER + 9, 1, 2);
  ipc::WireMessage badMagic = post;
  badMagic.magic = 0x12345678;
  ipc::WireMessage badKind = post;
  badKind.kind = 9;
  ipc::WireMessage strayReply = Wire(ipc::WireKind::Reply, hwnd, 0, 0, 0);
  strayReply.token = 424242;
  ipc::WireMessage sendFromNowhere = Wire(ipc::WireKind::Send, hwnd, WM_USER + 7, 0, 0);
  sendFromNowhere.senderTid = 0x7FFFFFF0;  // no such thread: the reply has nowhere to go
  ipc::WireMessage good = Wire(ipc::WireKind::Post, hwnd, WM_USER + 8, 3, 4);
  const PacketCase cases[] = {
      {"empty", {}},
      {"short", Bytes(post, 10)},
      {"one byte short", Bytes(post, sizeof post - 1)},
      {"long", Bytes(post, sizeof post + 36)},
      {"wrong magic", Bytes(badMagic, sizeof badMagic)},
      {"wrong kind", Bytes(badKind, sizeof badKind)},
      {"reply nobody waits for", Bytes(strayReply, sizeof strayReply)},
      {"send without a sender", Bytes(sendFromNowhere, sizeof sendFromNowhere)},
      {"valid", Bytes(good, sizeof good)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
  }

  std::vector<uint32_t> posted;
  Message m;
  for (int i = 0; i < 100 && posted.empty(); ++i) {
    WaitMessage(100);
    while (PeekMessage(&m)) posted.push_back(m.message);
  }
  EXPECT_EQ(posted, std::vector<uint32_t>{WM_USER + 8});
  EXPECT_EQ(calls, 1) << "the send is served even though its reply cannot be delivered";
  close(fd);
  // A sender that closes after an empty packet only loses what it sent.
  fd = ConnectToOwnQueue();
  ASSERT_EQ(send(fd, "", 0, 0), 0);
  close(fd);
  ASSERT_TRUE(PostMessage(hwnd, WM_USER + 8, 0, 0));
  EXPECT_TRUE(WaitMessage(10000));
  ASSERT_TRUE(PeekMessage(&m));
  EXPECT_EQ(m.message, WM_USER + 8);
  DestroyWindow(hwnd);
}

// Sends `wire` with descriptors passed along.
bool SendWithDescriptors(int fd, const ipc::WireMessage& wire, const std::vector<int>& passed) {
  if (passed.empty()) return send(fd, &wire, sizeof wire, 0) == sizeof wire;
  iovec io{const_cast<ipc::WireMessage*>(&wire), sizeof wire};
  std::vector<char> control(CMSG_SPACE(passed.size() * sizeof(int)));
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&msg);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(passed.size() * sizeof(int));
  std::memcpy(CMSG_DATA(header), passed.data(), passed.size() * sizeof(int));
  return sendmsg(fd, &msg, 0) == sizeof wire;
}

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// A memory file of `size` bytes, sealed against shrinking or not.
int MemoryFile(size_t size, bool sealed) {
  int fd = memfd_create("test-channel", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return -1;
  if (sealed && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) return -1;
  return fd;
}

TEST(QueueWire, AQueueTakesOnlyAWellFormedChannelOfferedWithASend) {
  // Another process of the user hands a queue descriptors with a send: the
  // queue maps the memory only when it is a sealed page, watches the doorbell
  // only when it is a pipe's reading end and rings an answer bell only when it
  // is a socket; anything else is closed, never kept.
  Hwnd hwnd = CreateWindow(WindowOptions{UniqueName("offers"), ""}, [](Hwnd, uint32_t, WParam, LParam) -> LResult {
    return 0;
  });
  ASSERT_NE(hwnd, 0u);
  int probe = ConnectToOwnQueue();
  if (probe < 0) GTEST_SKIP() << "socket path too long for a direct connection";
  close(probe);
  const size_t page = 4096;  // a channel's size
  int unsealed = MemoryFile(page, false), small = MemoryFile(64, true), sealed = MemoryFile(page, true);
  int good = MemoryFile(page, true);
  int event = eventfd(0, EFD_CLOEXEC);
  int bell[2], goodBell[2], answer[2], goodAnswer[2];
  ASSERT_EQ(pipe(bell), 0);
  ASSERT_EQ(pipe(goodBell), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, answer), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, goodAnswer), 0);
  ipc::WireMessage send = Wire(ipc::WireKind::Send, hwnd, WM_USER, 0, 0);
  ipc::WireMessage post = Wire(ipc::WireKind::Post, hwnd, WM_USER, 0, 0);
  struct OfferCase {
    const char* label;
    ipc::WireMessage wire;
    std::vector<int> passed;
    int memory;  // whose `adopted` word tells whether the queue took the channel
    bool taken;
  };
  const OfferCase cases[] = {
      {"unsealed memory", send, {unsealed, bell[0], answer[1]}, unsealed, false},
      {"memory smaller than a channel", send, {small, bell[0], answer[1]}, small, false},
      {"an event descriptor for the doorbell", send, {sealed, event, answer[1]}, sealed, false},
      {"the pipe's writing end", send, {sealed, bell[1], answer[1]}, sealed, false},
      {"a pipe for the answer bell", send, {sealed, bell[0], bell[1]}, sealed, false},
      {"memory alone", send, {sealed}, sealed, false},
      {"no answer bell", send, {sealed, bell[0]}, sealed, false},
      {"four descriptors", send, {sealed, bell[0], answer[1], answer[0]}, sealed, false},
      {"offered with a post", post, {sealed, bell[0], answer[1]}, sealed, false},
      {"well formed", send, {good, goodBell[0], goodAnswer[1]}, good, true},
  };
  std::vector<int> connections;  // open to the end: the queue closes none meanwhile
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto* shared = static_cast<ipc::SendChannel*>(mmap(nullptr, page, PROT_READ, MAP_SHARED, c.memory, 0));
    ASSERT_NE(shared, MAP_FAILED);
    int fd = ConnectToOwnQueue();
    ASSERT_GE(fd, 0);
    connections.push_back(fd);
    const size_t before = OpenDescriptors();
    ASSERT_TRUE(SendWithDescriptors(fd, c.wire, c.passed));
    // A post after the offer on the same connection: once it is here, the offer was read.
    ASSERT_TRUE(SendWithDescriptors(fd, Wire(ipc::WireKind::Post, hwnd, WM_USER + 5, 0, 0), {}));
    bool arrived = false;
    Message m;
    for (int i = 0; i < 200 && !arrived; ++i) {
      WaitMessage(50);
      while (PeekMessage(&m)) arrived |= m.message == WM_USER + 5;
    }
    ASSERT_TRUE(arrived);
    EXPECT_EQ(shared->adopted.load(), c.taken ? 1u : 0u);
    // The queue keeps the connection it accepted, and the two bells of a channel it took.
    EXPECT_EQ(OpenDescriptors(), before + 1 + (c.taken ? 2 : 0)) << "descriptors it did not take are closed";
    munmap(shared, page);
  }
  for (int fd : connections) close(fd);
  for (int fd : {unsealed, small, sealed, good, event, bell[0], bell[1], goodBell[0], goodBell[1], answer[0], answer[1],
                 goodAnswer[0], goodAnswer[1]})
    close(fd);
  DestroyWindow(hwnd);
}

}  // namespace
}  // namespace plat
