/*
 * Carries one request and its reply through a named shared block guarded by a named mutex, with an
 * exec event telling the server a request is ready and a done event telling the client the reply
 * is written. LocalRoute is the client side: it checks the request, takes the mutex, writes the
 * head, resets done, sets exec, waits for done, reads the reply and releases the mutex.
 * LocalServerEndpoint is the server side, offering Read for the request and Answer to write the
 * reply and set done. The Write and Read helpers fix the layout: the head at the block's start,
 * the reply at replyOffset.
 */
#include "serverlink/local_route.h"

#include <algorithm>
#include <cstring>

#include "plat/process.h"
#include "plat/shared_access.h"
#include "serverlink/layouts.h"
#include "serverlink/requests.h"
#include "request_check.h"

namespace serverlink {
namespace {

namespace shared = plat::shared;

constexpr size_t kRequestField = sizeof(ExchangeBlockHead::request);
constexpr size_t kTemplateArea = sizeof(ExchangeBlockHead::left);

// The field holds the text cut to leave room for its NUL, zeros after it.
void WriteText(char* field, size_t fieldSize, std::string_view text) {
  std::string padded(fieldSize, '\0');
  // The text is cut to fieldSize - 1 bytes, so an 8-byte field holds at most 7 characters and a
  // NUL.
  std::copy_n(text.data(), std::min(text.size(), fieldSize - 1), padded.data());
  shared::CopyIn(field, padded.data(), fieldSize);
}

// A side without bytes leaves its area as it is.
uint32_t WriteTemplate(uint8_t* area, std::span<const uint8_t> bytes) {
  // Bytes beyond the area are dropped, and the size returned is the count actually written.
  const size_t n = std::min(bytes.size(), kTemplateArea);
  shared::CopyIn(area, bytes.data(), n);
  return static_cast<uint32_t>(n);
}

}  // namespace

void WriteLocalRequest(uint8_t* view, const LocalRequestWrite& r) {
  auto* head = reinterpret_cast<ExchangeBlockHead*>(view);
  shared::Write(&head->processId, r.processId);
  WriteText(head->request, kRequestField, r.text);
  if (r.prints) {
    shared::Write(&head->leftSize, WriteTemplate(head->left, r.left));
    shared::Write(&head->rightSize, WriteTemplate(head->right, r.right));
  }
  if (r.minutiaCount) {
    shared::Write(&head->minutiaCount, *r.minutiaCount);
    // The count also goes to the broker block's second field, so a view given a count must span a
    // whole BrokerExchangeBlock.
    shared::Write(&reinterpret_cast<BrokerExchangeBlock*>(view)->minutiaCount2, *r.minutiaCount);
  }
}

LocalRequest ReadLocalRequest(const uint8_t* view) {
  // One copy of the whole head: everything below reads this process's own bytes.
  ExchangeBlockHead head;
  shared::CopyOut(&head, view, sizeof head);
  LocalRequest out;
  out.processId = head.processId;
  // The text stops at the first NUL or at the field's end, and both template sizes are clamped to
  // their areas.
  out.text.assign(head.request, strnlen(head.request, kRequestField));
  const size_t left = std::min<size_t>(head.leftSize, kTemplateArea);
  const size_t right = std::min<size_t>(head.rightSize, kTemplateArea);
  out.left.assign(head.left, head.left + left);
  out.right.assign(head.right, head.right + right);
  out.minutiaCount = head.minutiaCount;
  return out;
}

void WriteLocalReply(uint8_t* view, const LinkParameters& p, std::string_view reply) {
  WriteText(reinterpret_cast<char*>(view + p.replyOffset), p.replyFieldSize, reply);
}

std::string ReadLocalReply(const uint8_t* view, const LinkParameters& p) {
  std::string field(p.replyFieldSize, '\0');
  shared::CopyOut(field.data(), view + p.replyOffset, field.size());
  // The reply ends at its first NUL, or fills the whole field if there is none.
  field.resize(strnlen(field.data(), field.size()));
  return field;
}

LocalRoute::LocalRoute(LinkParameters params) : p_(std::move(params)) {
  free_ = plat::Mutex::Create(p_.freeName);
  exec_ = plat::Event::Create(p_.execName, false, false);
  done_ = plat::Event::Create(p_.doneName, false, false);
  block_ = plat::SharedMemory::Create(p_.mappingName, p_.blockSize);
  if (block_.Valid()) view_ = static_cast<uint8_t*>(block_.Map(p_.blockSize));
  // missing_ records which named objects start-up could not make; Exchange checks every object
  // again before use.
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
  // One byte of the request field is kept for the NUL that WriteText adds.
  const size_t capacity = std::min(p_.requestCapacity, kRequestField - 1);
  LinkFailure bad = CheckRequest(r, capacity);
  std::string text = r.text;
  if (bad == LinkFailure::None && r.kind == ExchangeKind::Identification) {
    // An identification sends its own text built from the location in place of r.text.
    RequestText t = LocalIdentifyRequest(r.location, capacity);
    if (!t) bad = LinkFailure::BadRequest;
    text = t.text;
  }
  if (bad != LinkFailure::None) return ExchangeResult{bad, {}};
  if (!OpenExistingBlock() || !free_.Valid() || !exec_.Valid() || !done_.Valid())
    return ExchangeResult{LinkFailure::MappingMissing, {}};

  plat::WaitStatus taken = free_.Lock(p_.freeWaitMs);
  // Either status means the lock is held; any other status, such as a time-out, returns before the
  // block is touched.
  if (taken != plat::WaitStatus::Signaled && taken != plat::WaitStatus::Abandoned)
    return ExchangeResult{LinkFailure::FreeTimeout, kTimeoutReply};

  LocalRequestWrite request;
  request.processId = static_cast<uint32_t>(plat::Process::CurrentId());
  request.text = text;
  if (r.kind != ExchangeKind::Request) {
    request.prints = true;
    request.left = r.left;
    // An identification sends its one capture in both template areas.
    request.right = r.kind == ExchangeKind::Identification ? r.left : r.right;
  }
  if (p_.writesMinutiaCount) request.minutiaCount = static_cast<uint32_t>(r.minutiaCount);
  WriteLocalRequest(view_, request);

  done_.Reset();  // a late done of an earlier, timed-out exchange must not end this one
  exec_.Set();
  if (plat::Wait(done_, p_.doneWaitMs) == plat::WaitStatus::Signaled) {
    result.reply = ReadLocalReply(view_, p_).substr(0, p_.replyCapacity);
  } else {
    result.failure = LinkFailure::Timeout;
    result.reply = kTimeoutReply;
  }
  // The mutex is released on both the reply path and the time-out path.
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

LocalRequest LocalServerEndpoint::Read() const { return view_ ? ReadLocalRequest(view_) : LocalRequest{}; }

// The reply is written before done is set, since LocalRoute reads it as soon as its wait ends.
void LocalServerEndpoint::Answer(std::string_view reply) {
  if (!view_) return;
  WriteLocalReply(view_, p_, reply);
  done_.Set();
}

}  // namespace serverlink
