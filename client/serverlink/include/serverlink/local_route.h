// The LOCAL route: a named block shared with a server on the same machine, a
// free mutex that serialises its users, an execute event (request written) and
// a done event (reply written). Nothing is scrambled.
//
// Client side: take the free mutex (an abandoned one counts as taken), write
// the request, reset done, set execute, wait for done, copy the reply, release.
// Every wait is bounded; a time-out answers "-411" and the mutex is released.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plat/shared_memory.h"
#include "plat/sync.h"
#include "serverlink/exchange.h"

namespace serverlink {

inline constexpr uint32_t kServerBlockSize = 2876;  // the largest form: the server creates this size

class LocalRoute {
 public:
  // Creates or opens the route's objects (creating an existing name opens it).
  explicit LocalRoute(LinkParameters params);

  // The block is mapped; otherwise Exchange opens an existing block by
  // `openMappingName` (when one is named) or answers MappingMissing.
  bool Ready() const { return view_ != nullptr; }
  // The objects the constructor could not make (the block: not created here,
  // whether or not an existing one was opened instead).
  struct Missing {
    bool done = false, free = false, block = false;
  };
  const Missing& MissingAtStart() const { return missing_; }
  ExchangeResult Exchange(const ExchangeRequest& request);

 private:
  bool OpenExistingBlock();

  LinkParameters p_;
  plat::Mutex free_;
  plat::Event exec_, done_;
  plat::SharedMemory block_;
  uint8_t* view_ = nullptr;
  Missing missing_;
};

// What a server reads from the block.
struct LocalRequest {
  uint32_t processId = 0;
  std::string text;
  std::vector<uint8_t> left, right;  // sizes bounded by the 1024-byte areas
  uint32_t minutiaCount = 0;
};

// What a caller writes into the block.
struct LocalRequestWrite {
  uint32_t processId = 0;
  std::string_view text;                 // cut to fit the 512-byte field with its NUL
  bool prints = false;                   // with templates: both areas and their sizes
  std::span<const uint8_t> left, right;  // a side without bytes leaves its area as it is, size 0
  std::optional<uint32_t> minutiaCount;  // the device broker's form: at the head and after it
};

// The block's codec, on a mapped view of the block (the broker's form is the
// shorter). The peer may write the block at any moment: every access is a
// shared one (plat/shared_access.h), what is checked is read once, and sizes
// are bounded by their areas.
void WriteLocalRequest(uint8_t* view, const LocalRequestWrite& request);
LocalRequest ReadLocalRequest(const uint8_t* view);
// The reply field of the parameters' form: written cut to the field and
// NUL-terminated, read up to its first NUL.
void WriteLocalReply(uint8_t* view, const LinkParameters& p, std::string_view reply);
std::string ReadLocalReply(const uint8_t* view, const LinkParameters& p);

// Server side of one name set: creates the objects (the block at kServerBlockSize),
// reads requests and answers where the parameters say the caller reads.
class LocalServerEndpoint {
 public:
  explicit LocalServerEndpoint(LinkParameters params);
  bool Valid() const { return view_ != nullptr && exec_.Valid() && done_.Valid(); }
  const plat::Event& ExecEvent() const { return exec_; }
  LocalRequest Read() const;
  // Writes the reply (cut to its field, NUL-terminated) and sets the done event.
  void Answer(std::string_view reply);
  const LinkParameters& Parameters() const { return p_; }

 private:
  LinkParameters p_;
  plat::Mutex free_;
  plat::Event exec_, done_;
  plat::SharedMemory block_;
  uint8_t* view_ = nullptr;
};

}  // namespace serverlink
