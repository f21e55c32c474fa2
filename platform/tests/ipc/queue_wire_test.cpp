// What a queue does with packets that are not its messages: another process of
// the user may write anything to a queue's socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ipc_queue.h"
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

}  // namespace
}  // namespace plat
