// Message pumping for tests of windows and replies: serve the calling
// thread's queue until a condition holds (generous deadlines, never timing),
// and take an atom's text the way a receiver must (reading, then deleting it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "plat/atoms.h"
#include "plat/window.h"

namespace fp_testing {

// Serves the calling thread's messages until `done` holds or `timeoutMs` passes.
inline bool PumpUntil(const std::function<bool()>& done, uint32_t timeoutMs = 30000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    plat::WaitMessage(20);
    plat::Message m;
    while (plat::PeekMessage(&m)) plat::DispatchMessage(m);
  }
  return true;
}

// Serves whatever is there now.
inline void PumpPending() {
  plat::Message m;
  while (plat::PeekMessage(&m)) plat::DispatchMessage(m);
}

// The text of an atom carried in a message parameter ("" for none); deletes the atom.
inline std::string TakeAtom(uint64_t value) {
  if (!value) return {};
  const auto atom = static_cast<plat::Atom>(value);
  std::string name = plat::atoms::Name(atom);
  plat::atoms::Delete(atom);
  return name;
}

}  // namespace fp_testing
