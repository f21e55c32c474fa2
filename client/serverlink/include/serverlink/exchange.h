// One exchange with the identification server over TCP or the LOCAL block.
//
// An exchange never hangs: every TCP receive and every LOCAL wait is bounded
// by the parameters' waits (on the process clock) and then answers "-411". A
// closed connection or an empty greeting or reply is a transport failure. The
// reply is fresh for every exchange: a failure never hands on an old reply.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "serverlink/link_parameters.h"

namespace serverlink {

enum class ExchangeKind {
  Request,         // the request frame alone (maintenance, check ID, skip-templates flag)
  Templates,       // L header + left bytes, R header + right bytes, the request frame
  Confirmed,       // as Templates, after two empty confirmation frames each answered by the server
  Identification,  // the identification header + the capture bytes, no request frame
};

struct ExchangeRequest {
  ExchangeKind kind = ExchangeKind::Request;
  std::string text;                 // the request text (not used by Identification over TCP)
  std::span<const uint8_t> left;    // left template; Identification: the capture
  std::span<const uint8_t> right;   // right template
  int32_t minutiaCount = 0;         // the broker's headers and LOCAL block
  std::string location;             // Identification: location id (client) or prefix (broker)
};

enum class LinkFailure {
  None,
  BadRequest,           // a text or template that does not fit; nothing was sent
  ServerName,           // the host name does not resolve
  SocketCreate,
  Connect,
  GreetingReceive,      // error, closed connection or empty greeting
  ConfirmationSend,
  ConfirmationReceive,
  LeftHeaderSend,       // the L header or the left bytes
  RightHeaderSend,
  RequestSend,
  IdentificationSend,   // the identification header or the capture bytes
  ReplyReceive,         // error, closed connection or empty reply
  Timeout,              // a receive or the done event waited too long: reply "-411"
  MappingMissing,       // the LOCAL block cannot be reached
  FreeTimeout,          // the free mutex was not obtained in time: reply "-411"
};

struct ExchangeResult {
  LinkFailure failure = LinkFailure::None;
  std::string reply;
  bool Ok() const { return failure == LinkFailure::None; }
};

inline constexpr char kTimeoutReply[] = "-411";

// The client error code a failure is reported with (101..105), 0 for none.
int ErrorCode(LinkFailure failure);
// The text sent with that code.
const char* ErrorText(LinkFailure failure);
// The message-box text of a failure; `verification` picks the request-send text
// of the verification exchanges ("Actual Verification Request Send Failed.").
const char* BoxText(LinkFailure failure, bool verification = false);

// TCP: connect to host:port, take the greeting, send the frames of the kind,
// read the reply. Sends never raise SIGPIPE.
ExchangeResult TcpExchange(std::string_view host, uint16_t port, const LinkParameters& params,
                           const ExchangeRequest& request);

}  // namespace serverlink
