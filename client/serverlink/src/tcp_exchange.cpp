// The TCP route: connect, greeting and session key, the frames of the exchange
// kind with raw template bytes after their headers, one reply.
#include <string>

#include "plat/clock.h"
#include "serverlink/exchange.h"
#include "serverlink/frames.h"
#include "serverlink/requests.h"
#include "serverlink/socket.h"
#include "request_check.h"

namespace serverlink {
namespace {

// Holds one TCP connection for one exchange. `p_` is a reference, so the LinkParameters passed in
// must outlive the session. The single `crypt_`, built from `p.cipherKey`, scrambles every
// outgoing frame and unscrambles every incoming text.
class TcpSession {
 public:
  TcpSession(const LinkParameters& p) : p_(p), crypt_(p.cipherKey) {}

  // Must run before any SendFrame. `sessionKey_` stays empty until the greeting has been read.
  // Connect uses `receiveWaitMs` as its wait, and each connect status maps to its own failure.
  LinkFailure Open(std::string_view host, uint16_t port) {
    Socket::ConnectStatus status;
    socket_ = Socket::Connect(host, port, p_.receiveWaitMs, &status);
    switch (status) {
      case Socket::ConnectStatus::Ok:
        break;
      case Socket::ConnectStatus::BadName:
        return LinkFailure::ServerName;
      case Socket::ConnectStatus::NoSocket:
        return LinkFailure::SocketCreate;
      case Socket::ConnectStatus::Failed:
        return LinkFailure::Connect;
    }
    std::string greeting;
    // The first text the server sends is the greeting. It is unscrambled with `greetingKey`, not
    // with the session key it yields.
    LinkFailure f = ReceiveText(p_.greetingKey, LinkFailure::GreetingReceive, greeting);
    if (f != LinkFailure::None) return f;
    sessionKey_ = SessionKey(greeting, p_.greetingKey);
    return LinkFailure::None;
  }

  // A text frame, sent after the frame pause; then `raw` bytes at once.
  LinkFailure SendFrame(std::string_view text, std::span<const uint8_t> raw, LinkFailure onFailure) {
    std::string frame = BuildFrame(crypt_, sessionKey_, text);
    // The pause comes before every frame, including the first one after the greeting and each
    // empty confirmation frame.
    plat::Sleep(p_.framePauseMs);
    if (socket_.SendAll(frame, p_.receiveWaitMs) != IoStatus::Ok) return onFailure;
    // The raw template bytes follow their header with no pause and without BuildFrame. Only the
    // header text is framed.
    if (!raw.empty() && socket_.SendAll(raw.data(), raw.size(), p_.receiveWaitMs) != IoStatus::Ok) return onFailure;
    return LinkFailure::None;
  }

  // One text of at most 100 bytes; an empty one (closed connection) is a failure.
  LinkFailure ReceiveText(std::string_view key, LinkFailure onFailure, std::string& text) {
    // The buffer is one byte longer than `kGreetingSize` and zero-filled, so the received bytes
    // are always followed by a NUL. Only one ReceiveSome call is made, so a text is whatever
    // arrives in that single read.
    char buffer[kGreetingSize + 1] = {};
    size_t got = 0;
    IoStatus s = socket_.ReceiveSome(buffer, kGreetingSize, &got, p_.receiveWaitMs);
    // Timeout is kept apart from `onFailure` so that TcpExchange can recognise it and substitute
    // `kTimeoutReply`.
    if (s == IoStatus::Timeout) return LinkFailure::Timeout;
    // A successful read of zero bytes means the peer closed the connection.
    if (s != IoStatus::Ok || got == 0) return onFailure;
    text = UnscrambleText(crypt_, key, buffer, got);
    return LinkFailure::None;
  }

  const std::string& SessionKeyText() const { return sessionKey_; }

 private:
  const LinkParameters& p_;
  ARACrypt crypt_;
  Socket socket_;
  std::string sessionKey_;
};

// The fallthroughs fix the frame order per kind. Confirmed sends two empty-frame/reply rounds,
// then the L and R headers with their bytes, then the text. Templates starts at the headers.
// Request sends only the text. Identification sends its one header with the left bytes and no text
// frame.
LinkFailure SendFrames(TcpSession& s, const LinkParameters& p, const ExchangeRequest& r) {
  LinkFailure f = LinkFailure::None;
  const auto size = [](std::span<const uint8_t> b) { return static_cast<uint32_t>(b.size()); };
  switch (r.kind) {
    case ExchangeKind::Identification:
      return s.SendFrame(IdentificationHeader(size(r.left), r.minutiaCount, r.location, p.headersWithCount),
                         r.left, LinkFailure::IdentificationSend);
    case ExchangeKind::Confirmed:
      // Example for Confirmed: empty, receive, empty, receive, L header plus left, R header plus
      // right, text. That is five frames and two discarded receives before TcpExchange reads the
      // reply.
      for (int i = 0; i < 2; ++i) {
        if ((f = s.SendFrame("", {}, LinkFailure::ConfirmationSend)) != LinkFailure::None) return f;
        std::string ignored;
        f = s.ReceiveText(s.SessionKeyText(), LinkFailure::ConfirmationReceive, ignored);
        if (f != LinkFailure::None) return f;
      }
      [[fallthrough]];
    case ExchangeKind::Templates:
      f = s.SendFrame(TemplateHeader('L', size(r.left), r.minutiaCount, p.headersWithCount), r.left,
                      LinkFailure::LeftHeaderSend);
      if (f != LinkFailure::None) return f;
      f = s.SendFrame(TemplateHeader('R', size(r.right), r.minutiaCount, p.headersWithCount), r.right,
                      LinkFailure::RightHeaderSend);
      if (f != LinkFailure::None) return f;
      [[fallthrough]];
    case ExchangeKind::Request:
      return s.SendFrame(r.text, {}, LinkFailure::RequestSend);
  }
  // Reached only when `r.kind` matches none of the cases.
  return LinkFailure::None;
}

}  // namespace

ExchangeResult TcpExchange(std::string_view host, uint16_t port, const LinkParameters& params,
                           const ExchangeRequest& request) {
  ExchangeResult result;
  // The request is checked before anything is connected, so a refused request never opens a
  // socket.
  if ((result.failure = CheckRequest(request, params.requestCapacity)) != LinkFailure::None) return result;
  TcpSession session(params);
  // The && short-circuits, so frames are sent only after Open succeeds and the reply is read only
  // after both succeed.
  if ((result.failure = session.Open(host, port)) == LinkFailure::None &&
      (result.failure = SendFrames(session, params, request)) == LinkFailure::None) {
    std::string reply;
    result.failure = session.ReceiveText(session.SessionKeyText(), LinkFailure::ReplyReceive, reply);
    if (result.failure == LinkFailure::None) result.reply = reply.substr(0, params.replyCapacity);
  }
  // A timeout at any stage (greeting, confirmation or reply) leaves `failure` as Timeout and sets
  // the reply text to `kTimeoutReply`.
  if (result.failure == LinkFailure::Timeout) result.reply = kTimeoutReply;
  return result;
}

}  // namespace serverlink
