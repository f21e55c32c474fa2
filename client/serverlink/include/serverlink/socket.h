// A TCP stream socket with bounded waits on the process clock, for both ends of
// the server link. Sends go out in full and never raise SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace serverlink {

enum class IoStatus { Ok, Closed, Error, Timeout };

class Socket {
 public:
  static constexpr uint32_t kDefaultSendWaitMs = 90000;
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  enum class ConnectStatus { Ok, BadName, NoSocket, Failed };
  // Resolves `host` (a name or a dotted address, IPv4) and connects within `waitMs`.
  static Socket Connect(std::string_view host, uint16_t port, uint32_t waitMs, ConnectStatus* status);

  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  void Close();

  // Waits at most `waitMs` whenever the peer's window is full.
  IoStatus SendAll(const void* data, size_t size, uint32_t waitMs = kDefaultSendWaitMs);
  IoStatus SendAll(std::string_view text, uint32_t waitMs = kDefaultSendWaitMs) {
    return SendAll(text.data(), text.size(), waitMs);
  }
  // One receive of at most `max` bytes once data is there (Closed for 0 bytes).
  IoStatus ReceiveSome(void* buffer, size_t max, size_t* got, uint32_t waitMs);
  // Exactly `size` bytes, each receive waiting at most `waitMs`.
  IoStatus ReceiveExact(void* buffer, size_t size, uint32_t waitMs);

 private:
  int fd_ = -1;
};

// Waits until `fd` is readable (or writable), at most `waitMs` on the process
// clock; a virtual clock is advanced by the time waited.
IoStatus WaitReady(int fd, bool forWrite, uint32_t waitMs);

}  // namespace serverlink
