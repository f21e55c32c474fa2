/*
 * One thread serves both LOCAL endpoints. Loop waits on the two exec events, and ServeOne reads
 * the signalled endpoint, attaches templates of that endpoint's kind, has the contract answer,
 * then replies on the same endpoint. Start must succeed for any request to be served; Stop sets
 * the flag and joins the thread.
 */
#include "local_server.h"

#include "plat/clock.h"

namespace idserver {

// Empty names stay empty, so an object the parameters leave unnamed never gets a name made of the
// suffix alone.
serverlink::LinkParameters WithSuffix(serverlink::LinkParameters p, const std::string& suffix) {
  for (std::string* name : {&p.mappingName, &p.openMappingName, &p.execName, &p.doneName, &p.freeName})
    if (!name->empty()) *name += suffix;
  return p;
}

LocalServer::LocalServer(Contract& contract, Behaviour behaviour, const std::string& suffix)
    : contract_(contract), behaviour_(behaviour) {
  // The client's block is the larger one, so it is created first, at full size.
  client_ = std::make_unique<serverlink::LocalServerEndpoint>(WithSuffix(serverlink::LinkParameters::Client(), suffix));
  broker_ = std::make_unique<serverlink::LocalServerEndpoint>(WithSuffix(serverlink::LinkParameters::Broker(), suffix));
}

LocalServer::~LocalServer() { Stop(); }

bool LocalServer::Start(std::string* error) {
  if (!client_->Valid() || !broker_->Valid()) {
    *error = "the LOCAL block or its events cannot be created";
    return false;
  }
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void LocalServer::Stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void LocalServer::Loop() {
  while (!stopping_) {
    // The 200 ms timeout bounds how long Stop waits for the loop to notice stopping_; the index
    // follows the list order, so 0 is the client's event.
    plat::WaitResult r = plat::WaitAny({&client_->ExecEvent(), &broker_->ExecEvent()}, 200);
    if (r.status != plat::WaitStatus::Signaled) continue;
    if (r.index == 0)
      ServeOne(*client_, TemplateKind::Engine, "local");
    else
      ServeOne(*broker_, TemplateKind::Minutia, "local-broker");
  }
}

void LocalServer::ServeOne(serverlink::LocalServerEndpoint& endpoint, TemplateKind kind, const char* route) {
  serverlink::LocalRequest in = endpoint.Read();
  ServerRequest request{route, in.text, {}, {}};
  // If either side is empty, the request reaches the contract with no templates at all.
  if (UsesTemplates(in.text) && !in.left.empty() && !in.right.empty()) {
    // Engine templates carry no count, so only the broker's side passes the block's minutia count.
    const int32_t count = kind == TemplateKind::Minutia ? static_cast<int32_t>(in.minutiaCount) : 0;
    request.left = Template{kind, std::move(in.left), count};
    request.right = Template{kind, std::move(in.right), count};
  }
  std::string reply = contract_.Handle(request);
  if (behaviour_.delayMs) plat::Sleep(behaviour_.delayMs);
  // With neverAnswer the request is still handled and logged, but the caller gets no reply.
  if (!behaviour_.neverAnswer) endpoint.Answer(reply);
}

}  // namespace idserver
