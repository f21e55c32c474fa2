#include "server_threads.h"

#include "client_log.h"
#include "client_messages.h"
#include "clientparts/leading_number.h"
#include "dialog_support.h"
#include "plat/profile.h"

namespace palvex {
namespace {

using serverlink::ExchangeKind;
using serverlink::LinkFailure;
using serverlink::Route;

// [Server] PORT as atoi reads it. A value that names no port (0, negative,
// above 65535) is refused rather than cut to 16 bits, which would connect to
// another port.
bool ParsePort(const std::string& text, uint16_t* port) {
  const long long value = clientparts::LeadingNumber(text);
  if (value < 1 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

std::string CutReply(std::string reply) {
  if (reply.size() > kMaxReplyText) reply.resize(kMaxReplyText);
  return reply;
}

}  // namespace

bool ConfirmationFramesWanted(std::string_view ip, std::string_view fingerImageLocation, bool skipTemplates) {
  return !skipTemplates && ip != "localhost" && fingerImageLocation == "274813";
}

int FailureCode(LinkFailure failure) {
  if (failure == LinkFailure::BadRequest) return CLIENT_E_BADREQUEST;
  return serverlink::ErrorCode(failure);
}

ServerLink::ServerLink(const CIniFile& ini, const ReplyChannel& replies, const std::atomic<bool>& messagesOff,
                       serverlink::LinkParameters params)
    : ini_(ini), replies_(replies), messagesOff_(messagesOff), params_(std::move(params)) {
  for (size_t i = 0; i < kServerKinds; ++i) {
    serverlink::LinkParameters local = params_;
    if (i == Index(ServerKind::Scan)) {
      local.freeWaitMs = params_.scanFreeWaitMs;
      local.openMappingName.clear();  // the scan exchange looks for no existing block
    }
    local_[i] = std::make_unique<serverlink::LocalRoute>(local);
  }
  for (auto& f : finished_) f = true;
}

ServerLink::~ServerLink() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

bool ServerLink::Busy(ServerKind kind) const { return !finished_[Index(kind)].load(); }

void ServerLink::Abandon(ServerKind kind) {
  if (Busy(kind)) abandoned_[Index(kind)] = true;
}

int ServerLink::Unfinished() const {
  int n = 0;
  for (const auto& f : finished_) n += f.load() ? 0 : 1;
  return n;
}

bool ServerLink::Start(ServerKind kind, plat::Hwnd dialog, const ReplyRoute& route) {
  const size_t i = Index(kind);
  if (!finished_[i].load()) return false;
  if (threads_[i].joinable()) threads_[i].join();  // finished: returns at once
  ServerExchange& record = records_[i];
  record.reply.clear();  // never hand on the previous exchange's answer
  record.error = 0;
  record.running = true;
  abandoned_[i] = false;
  finished_[i] = false;
  threads_[i] = std::thread([this, kind, dialog, route] { Run(kind, dialog, route); });
  return true;
}

void ServerLink::Run(ServerKind kind, plat::Hwnd dialog, ReplyRoute route) {
  ServerExchange& record = records_[Index(kind)];
  serverlink::ExchangeResult result;
  const Route r = serverlink::ParseRoute(record.route);
  if (r == Route::Other && kind != ServerKind::Maintenance) {
    NamesRouteToServer("scan", record.route);  // only the scan dialog starts an exchange without one
    result.reply = "-1";                       // no route: the dialog reads "not found"
  } else {
    try {
      result = Exchange(kind, record, r == Route::Other ? Route::Local : r);
    } catch (const std::exception& e) {
      ClientLog::Line(std::string("server exchange failed: ") + e.what());
      result.failure = LinkFailure::ReplyReceive;
    }
  }
  record.reply = CutReply(result.reply);
  // An abandoned exchange's requester has had its answer from the dialog.
  const bool abandoned = abandoned_[Index(kind)].load();
  if (!result.Ok() && !abandoned) ReportFailure(kind, r, result.failure, route);
  if (abandoned) record.running = false;
  finished_[Index(kind)] = true;
  if (!abandoned) plat::PostMessage(dialog, WM_SERVER_RESULT, 0, 0);
}

serverlink::ExchangeResult ServerLink::Exchange(ServerKind kind, ServerExchange& record, Route route) {
  serverlink::LinkParameters params = params_;
  std::string keyError;
  serverlink::LoadLinkKeys(plat::Profile(ini_.Path()), "Server", params, &keyError);
  if (!keyError.empty()) ClientLog::Line("client.ini [Server]: " + keyError);

  serverlink::ExchangeRequest request;
  request.text = record.request;
  request.left = record.left;
  request.right = record.right;
  switch (kind) {
    case ServerKind::Maintenance:
      request.kind = ExchangeKind::Request;
      request.left = request.right = {};
      break;
    case ServerKind::Enroll:
    case ServerKind::Verify:
      // The request frame alone goes out on TCP; the block always takes the templates.
      request.kind = record.skipTemplates && route == Route::Tcp ? ExchangeKind::Request : ExchangeKind::Templates;
      break;
    case ServerKind::Scan:
      request.right = record.left;
      request.kind = record.scanAction == "V" ? ExchangeKind::Templates : ExchangeKind::Identification;
      request.location = record.location;
      break;
  }
  if (request.left.size() > kMaxTemplateBytes || request.right.size() > kMaxTemplateBytes)
    return {LinkFailure::BadRequest, {}};

  if (route == Route::Local) {
    serverlink::LocalRoute& local = *local_[Index(kind)];
    // The enrolment and scan exchanges name each object that start-up could
    // not make, whatever the message-box switch says.
    if (kind == ServerKind::Enroll || kind == ServerKind::Scan) {
      const serverlink::LocalRoute::Missing& missing = local.MissingAtStart();
      if (missing.done) ShowWorkerBoxAlways("m_hDone == NULL");
      if (missing.free) ShowWorkerBoxAlways("m_hFree == NULL");
      if (missing.block) ShowWorkerBoxAlways("m_hMap == NULL");
    }
    return local.Exchange(request);
  }

  const std::string host = ini_.Read("IP", "Server");
  uint16_t port = 0;
  if (!ParsePort(ini_.Read("PORT", "Server"), &port)) return {LinkFailure::Connect, {}};
  if (kind == ServerKind::Enroll &&
      ConfirmationFramesWanted(host, ini_.Read("FINGER_IMAGE_LOCATION", "Server"), record.skipTemplates))
    request.kind = ExchangeKind::Confirmed;
  return serverlink::TcpExchange(host, port, params, request);
}

void ServerLink::ReportFailure(ServerKind kind, Route via, LinkFailure failure, const ReplyRoute& route) {
  // Another user held the server's block on this machine too long: nothing was
  // asked, and the exchange ends as a server that did not answer in time
  // ("-411"), which the dialog answers itself.
  if (failure == LinkFailure::FreeTimeout) return;
  ServerExchange& record = records_[Index(kind)];
  const bool verification = kind == ServerKind::Scan && record.scanAction == "V";
  const bool localTimeout = via != Route::Tcp && failure == LinkFailure::Timeout;
  // The box holds the exchange: the answer goes out once it is closed.
  ShowWorkerBox(messagesOff_, kind == ServerKind::Verify && localTimeout ? kVerifyLocalTimeoutBox
                                                                         : serverlink::BoxText(failure, verification));
  // The scan exchange tells a block it cannot reach and a socket it cannot
  // make by its box alone; the error flag makes its dialog answer "-1".
  const bool boxOnly =
      kind == ServerKind::Scan && (failure == LinkFailure::MappingMissing || failure == LinkFailure::SocketCreate);
  if (!boxOnly) {
    const int code = FailureCode(failure);
    replies_.Error(route, code, ErrorText(code));
  }
  // The server on this machine that did not answer in time leaves the reply
  // "-411", which the dialog answers as the server's own; the flags stay.
  if (localTimeout) return;
  record.running = false;
  record.error = 1;
}

}  // namespace palvex
