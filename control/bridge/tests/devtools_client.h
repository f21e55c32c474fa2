// Drives a page in Chromium through its DevTools protocol: a WebSocket client
// (text frames, masked as a client must send them) on 127.0.0.1 and one
// JSON command at a time, the events Chromium sends in between skipped.
// Every read has a generous deadline, so a browser that stops answering fails
// the test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "json_values.h"

namespace palvexbridge::testing {

class DevToolsClient {
 public:
  DevToolsClient() = default;
  ~DevToolsClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  DevToolsClient(const DevToolsClient&) = delete;
  DevToolsClient& operator=(const DevToolsClient&) = delete;

  // Opens the WebSocket at ws://127.0.0.1:`port``path`; false with `error` set when it fails.
  bool Connect(int port, const std::string& path, std::string* error) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      *error = "cannot connect to the DevTools port";
      return false;
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: cGFsdmV4YnJpZGdlIHRlc3Q=\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!SendAll(request)) {
      *error = "cannot send the WebSocket handshake";
      return false;
    }
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (!ReadExactly(&c, 1)) {
        *error = "no answer to the WebSocket handshake";
        return false;
      }
      head += c;
    }
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
      *error = "the WebSocket handshake was refused: " + head.substr(0, head.find('\r'));
      return false;
    }
    return true;
  }

  // Sends one command and returns its "result", or a JSON object with "error".
  Json Call(const std::string& method, Json params = Json::object()) {
    const int id = ++lastId_;
    if (!SendText(Json{{"id", id}, {"method", method}, {"params", std::move(params)}}.dump()))
      return Json{{"error", "cannot send " + method}};
    for (;;) {
      const std::optional<std::string> text = ReadMessage();
      if (!text) return Json{{"error", "no answer to " + method}};
      Json message = Json::parse(*text, nullptr, false);
      if (!message.is_object() || message.value("id", -1) != id) continue;  // an event, or not JSON
      if (message.contains("error")) return Json{{"error", method + ": " + message["error"].dump()}};
      return message.value("result", Json::object());
    }
  }

  // The value of a JavaScript expression in the page (awaited when it is a promise).
  Json Evaluate(const std::string& expression) {
    const Json r = Call("Runtime.evaluate",
                        {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (r.contains("error")) return r;
    if (r.contains("exceptionDetails")) return Json{{"error", r["exceptionDetails"].dump()}};
    return r["result"].value("value", Json());
  }

 private:
  static constexpr auto kReadDeadline = std::chrono::seconds(120);

  bool SendAll(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // One text frame, masked.
  bool SendText(const std::string& text) {
    std::string frame(1, '\x81');
    const uint64_t size = text.size();
    if (size < 126) {
      frame += static_cast<char>(0x80 | size);
    } else if (size < 65536) {
      frame += static_cast<char>(0x80 | 126);
      for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xFF);
    } else {
      frame += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xFF);
    }
    char mask[4];
    for (char& m : mask) m = static_cast<char>(random_() & 0xFF);
    frame.append(mask, 4);
    for (size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
    return SendAll(frame);
  }

  bool ReadExactly(char* out, size_t size) {
    const auto deadline = std::chrono::steady_clock::now() + kReadDeadline;
    for (size_t got = 0; got < size;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t n = ::recv(fd_, out + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

  // The next whole message (continuation frames joined); nothing when the
  // connection closes or stays silent past the deadline.
  std::optional<std::string> ReadMessage() {
    std::string message;
    for (;;) {
      unsigned char head[2];
      if (!ReadExactly(reinterpret_cast<char*>(head), 2)) return std::nullopt;
      const int opcode = head[0] & 0x0F;
      uint64_t size = head[1] & 0x7F;
      if (size >= 126) {
        unsigned char extended[8];
        const size_t n = size == 126 ? 2 : 8;
        if (!ReadExactly(reinterpret_cast<char*>(extended), n)) return std::nullopt;
        size = 0;
        for (size_t i = 0; i < n; ++i) size = size << 8 | extended[i];
      }
      if (size > (64u << 20)) return std::nullopt;
      std::string payload(size, '\0');
      if (size > 0 && !ReadExactly(payload.data(), size)) return std::nullopt;
      if (opcode == 8) return std::nullopt;  // close
      if (opcode >= 8) continue;            // ping or pong (Chromium sends none unasked)
      if (opcode == 0 || opcode == 1 || opcode == 2) message += payload;
      if (head[0] & 0x80) return message;
    }
  }

  int fd_ = -1;
  int lastId_ = 0;
  std::minstd_rand random_{std::random_device{}()};
};

}  // namespace palvexbridge::testing
