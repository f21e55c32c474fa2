#include "serverlink/local_route.h"

#include <algorithm>
#include <cstring>

#include "plat/process.h"
#include "serverlink/layouts.h"
#include "serverlink/requests.h"
#include "request_check.h"

namespace serverlink {
namespace {

constexpr size_t kRequestField = sizeof(ExchangeBlockHead::request);
constexpr size_t kTemplateArea = sizeof(ExchangeBlockHead::left);

ExchangeBlockHead& Head(uint8_t* view) { return *reinterpret_cast<ExchangeBlockHead*>(view); }

void WriteText(char* field, size_t fieldSize, std::string_view text) {
  std::memset(field, 0, fieldSize);
  std::memcpy(field, text.data(), std::min(text.size(), fieldSize - 1));
}

std::string ReadText(const char* field, size_t fieldSize) { return std::string(field, strnlen(field, fieldSize)); }

// A request without prints leaves the area as it is and states size 0.
uint32_t WriteTemplate(uint8_t* area, std::span<const uint8_t> bytes) {
  if (!bytes.empty()) std::memcpy(area, bytes.data(), bytes.size());
  return static_cast<uint32_t>(bytes.size());
}

}  // namespace

LocalRoute::LocalRoute(LinkParameters params) : p_(std::move(params)) {
  free_ = plat::Mutex::Create(p_.freeName);
  exec_ = plat::Event::Create(p_.execName, false, false);
  done_ = plat::Event::Create(p_.doneName, false, false);
  block_ = plat::SharedMemory::Create(p_.mappingName, p_.blockSize);
  if (block_.Valid()) view_ = static_cast<uint8_t*>(block_.Map(p_.blockSize));
  missing_ = {!done_.Valid(), !free_.Valid(), view_ == nullptr};
}

// The block start-up could not make: an existing one by its other name, when
// the route names one; it is never created anew here.
bool LocalRoute::OpenExistingBlock() {
  if (view_) return true;
  if (p_.openMappingName.empty()) return false;
  block_ = plat::SharedMemory::Open(p_.openMappingName);
  if (block_.Valid()) view_ = static_cast<uint8_t*>(block_.Map(p_.blockSize));
  return view_ != nullptr;
}

ExchangeResult LocalRoute::Exchange(const ExchangeRequest& r) {
  ExchangeResult result;
  const size_t capacity = std::min(p_.requestCapacity, kRequestField - 1);
  LinkFailure bad = CheckRequest(r, capacity);
  std::string text = r.text;
  if (bad == LinkFailure::None && r.kind == ExchangeKind::Identification) {
    RequestText t = LocalIdentifyRequest(r.location, capacity);
    if (!t) bad = LinkFailure::BadRequest;
    text = t.text;
  }
  if (bad != LinkFailure::None) return ExchangeResult{bad, {}};
  if (!OpenExistingBlock() || !free_.Valid() || !exec_.Valid() || !done_.Valid())
    return ExchangeResult{LinkFailure::MappingMissing, {}};

  plat::WaitStatus taken = free_.Lock(p_.freeWaitMs);
  if (taken != plat::WaitStatus::Signaled && taken != plat::WaitStatus::Abandoned)
    return ExchangeResult{LinkFailure::FreeTimeout, kTimeoutReply};

  ExchangeBlockHead& head = Head(view_);
  head.processId = static_cast<uint32_t>(plat::Process::CurrentId());
  WriteText(head.request, kRequestField, text);
  if (r.kind != ExchangeKind::Request) {
    std::span<const uint8_t> right = r.kind == ExchangeKind::Identification ? r.left : r.right;
    head.leftSize = WriteTemplate(head.left, r.left);
    head.rightSize = WriteTemplate(head.right, right);
  }
  if (p_.writesMinutiaCount) {
    head.minutiaCount = static_cast<uint32_t>(r.minutiaCount);
    reinterpret_cast<BrokerExchangeBlock*>(view_)->minutiaCount2 = static_cast<uint32_t>(r.minutiaCount);
  }

  done_.Reset();  // a late done of an earlier, timed-out exchange must not end this one
  exec_.Set();
  if (plat::Wait(done_, p_.doneWaitMs) == plat::WaitStatus::Signaled) {
    result.reply = ReadText(reinterpret_cast<const char*>(view_ + p_.replyOffset), p_.replyFieldSize)
                       .substr(0, p_.replyCapacity);
  } else {
    result.failure = LinkFailure::Timeout;
    result.reply = kTimeoutReply;
  }
  free_.Release();
  return result;
}

LocalServerEndpoint::LocalServerEndpoint(LinkParameters params) : p_(std::move(params)) {
  free_ = plat::Mutex::Create(p_.freeName);
  exec_ = plat::Event::Create(p_.execName, false, false);
  done_ = plat::Event::Create(p_.doneName, false, false);
  block_ = plat::SharedMemory::Create(p_.mappingName, kServerBlockSize);
  if (block_.Valid()) view_ = static_cast<uint8_t*>(block_.Map(p_.blockSize));
}

LocalRequest LocalServerEndpoint::Read() const {
  LocalRequest out;
  if (!view_) return out;
  const ExchangeBlockHead& head = Head(view_);
  out.processId = head.processId;
  out.text = ReadText(head.request, kRequestField);
  // Sizes come from another process: never trust them beyond the areas.
  size_t l = std::min<size_t>(head.leftSize, kTemplateArea), rs = std::min<size_t>(head.rightSize, kTemplateArea);
  out.left.assign(head.left, head.left + l);
  out.right.assign(head.right, head.right + rs);
  out.minutiaCount = head.minutiaCount;
  return out;
}

void LocalServerEndpoint::Answer(std::string_view reply) {
  if (!view_) return;
  WriteText(reinterpret_cast<char*>(view_ + p_.replyOffset), p_.replyFieldSize, reply);
  done_.Set();
}

}  // namespace serverlink
