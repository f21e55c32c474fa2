#include "server_link.h"

#include <memory>
#include <mutex>
#include <span>

#include "link_settings.h"
#include "message_box.h"
#include "messages.h"
#include "plat/sync.h"
#include "serverlink/exchange.h"
#include "serverlink/local_route.h"
#include "serverlink/requests.h"

namespace devbroker {
namespace {

struct LinkState {
  std::mutex mutex;
  serverlink::LinkParameters params = [] {
    serverlink::LinkParameters p = serverlink::LinkParameters::Broker();
    p.receiveWaitMs = 90000;  // a TCP server that never answers must not hold the dialog for ever
    return p;
  }();
  std::unique_ptr<serverlink::LocalRoute> local;
  plat::Mutex requestQueue;
  plat::Event requestQueueEvent;
};

// Never destroyed: workers may still use it while the process ends.
LinkState& State() {
  static LinkState* s = new LinkState;
  return *s;
}

// Made when the library is loaded, and again when tests change the names.
void MakeLocalObjects(LinkState& s) {
  s.local = std::make_unique<serverlink::LocalRoute>(s.params);
  if (!s.requestQueue.Valid()) s.requestQueue = plat::Mutex::Create("Palvex-RequestQ");
  if (!s.requestQueueEvent.Valid()) s.requestQueueEvent = plat::Event::Create("Palvex-RequestQEvent", false, false);
}

// The LOCAL exchange over the block mapped at load; a block that could not be
// mapped then is not looked for again.
serverlink::ExchangeResult LocalExchange(const serverlink::ExchangeRequest& request) {
  LinkState& s = State();
  serverlink::LocalRoute* route = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    route = s.local.get();
  }
  if (!route || !route->Ready()) return {serverlink::LinkFailure::MappingMissing, {}};
  return route->Exchange(request);
}

struct LoadTime {
  LoadTime() {
    try {
      OpenLocalObjects();
    } catch (...) {
    }
  }
} g_loadTime;

}  // namespace

bool IsUsableVerificationId(const std::string& id) {
  return id.size() <= kMaxVerificationId && serverlink::IsValidField(id);
}

serverlink::LinkParameters BrokerParameters() {
  std::lock_guard<std::mutex> lock(State().mutex);
  return State().params;
}

void SetBrokerParameters(const serverlink::LinkParameters& params) {
  LinkState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.params = params;
  MakeLocalObjects(s);
}

void OpenLocalObjects() {
  LinkState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.local) MakeLocalObjects(s);
}

void ServerRequestThread(BrokerExchange& x, plat::Hwnd dialog, uint32_t generation) {
  x.busy = true;
  const BrokerLinkSettings settings = LinkSettings();
  const serverlink::LinkParameters params = BrokerParameters();
  const bool verification = x.action == "V";
  serverlink::ExchangeRequest request;
  const std::span<const uint8_t> block(x.block.data(), static_cast<size_t>(x.blockSize));
  if (verification) {
    request = {serverlink::ExchangeKind::Templates, x.requestText, block, block, x.count, ""};
  } else {
    request = {serverlink::ExchangeKind::Identification, "", block, {}, x.count, x.prefix};
  }

  serverlink::ExchangeResult result;
  bool zeroBlock = true;
  switch (serverlink::ParseRoute(settings.reqHandler)) {
    case serverlink::Route::Other:
      result.reply = "-1";
      break;
    case serverlink::Route::Tcp:
      if (settings.port < 1 || settings.port > 65535) {
        result.failure = serverlink::LinkFailure::Connect;
      } else {
        result = serverlink::TcpExchange(settings.ip, static_cast<uint16_t>(settings.port), params, request);
      }
      // A receive that waited too long answers "-411", which the dialog reports itself.
      if (!result.Ok() && result.failure != serverlink::LinkFailure::Timeout) {
        Box(serverlink::BoxText(result.failure, verification));
        x.error = true;
        zeroBlock = false;
      }
      break;
    case serverlink::Route::Local:
      result = LocalExchange(request);
      if (result.failure == serverlink::LinkFailure::Timeout) Box("Timeout waiting for server");
      if (result.failure == serverlink::LinkFailure::MappingMissing ||
          result.failure == serverlink::LinkFailure::BadRequest) {
        Box(serverlink::BoxText(result.failure, verification));
        x.error = true;
        zeroBlock = false;
      }
      break;
  }
  // A failed exchange never hands on the reply of an earlier one.
  x.reply = result.reply.substr(0, params.replyCapacity);
  if (zeroBlock) x.block.fill(0);
  plat::PostMessage(dialog, WM_SERVER_RESULT, generation, 0);
}

}  // namespace devbroker
