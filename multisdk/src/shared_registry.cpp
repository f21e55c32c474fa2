/*
 * Opens a named shared mapping plus two named events, once per object. Any failure closes all of
 * it and leaves the object failed, so every later Open returns 0 and View returns null.
 */
#include "shared_registry.h"

namespace hollis {

CSdkSharedData::~CSdkSharedData() {
  if (state_ == kOpen) CloseAll();
}

void CSdkSharedData::CloseAll() {
  writeReady_.Close();
  readReady_.Close();
  view_ = nullptr;
  mapping_.Close();
}

int CSdkSharedData::Open(int size, const std::string& name) {
  if (state_ != kNotOpened || size <= 0) return 0;
  opening_ = true;
  // Names longer than 255 characters are cut, and the two event names are built from the cut name.
  name_ = name.substr(0, 255);
  size_ = size;
  bool existed = false;
  mapping_ = plat::SharedMemory::Create(name_, uint64_t(size), &existed);
  bool ok = mapping_.Valid();
  if (ok) {
    view_ = mapping_.Map(uint64_t(size));
    ok = view_ != nullptr;
  }
  if (ok) {
    readReady_ = plat::Event::Create(name_ + "ReadReady", true, false);
    writeReady_ = plat::Event::Create(name_ + "WriteReady", true, true);
    ok = readReady_.Valid() && writeReady_.Valid();
  }
  opening_ = false;
  if (!ok) {
    CloseAll();
    state_ = kFailed;
    return 0;
  }
  state_ = kOpen;
  return existed ? 2 : 1;
}

SharedTable* CSdkSharedData::View() const {
  return state_ == kOpen ? static_cast<SharedTable*>(view_) : nullptr;
}

}  // namespace hollis
