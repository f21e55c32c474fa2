// The global atom table and registered window messages of the user's session.
//
// Atoms: strings of 1 to 255 characters, compared without case, each with a
// reference count (Add counts up, Delete down; the atom goes at 0). String atoms
// are numbered from 0xC000. "#n" with n from 1 to 0xBFFF is the integer atom n,
// never stored and never counted. Atoms outlive the processes that added them,
// as on Windows; a table holds at most kMaxAtoms.
//
// Registered messages: RegisterWindowMessage gives the same number (0xC000 to
// 0xFFFF) in every process of the session for the same name, compared without
// case; a name stays registered for the session's lifetime.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "plat/export.h"

namespace plat {

using Atom = uint16_t;

inline constexpr size_t kMaxAtomName = 255;
inline constexpr uint32_t kMaxAtoms = 0x4000;
inline constexpr Atom kMaxIntegerAtom = 0xBFFF;

namespace atoms {

// GlobalAddAtom: the atom (counted once more when it exists), 0 on failure.
PLAT_EXPORT Atom Add(std::string_view name);
// GlobalFindAtom: the atom, 0 when there is none.
PLAT_EXPORT Atom Find(std::string_view name);
// GlobalGetAtomName: the name as first added ("#n" for integer atoms), "" when none.
PLAT_EXPORT std::string Name(Atom atom);
// GlobalDeleteAtom: 0 on success, else `atom`.
PLAT_EXPORT Atom Delete(Atom atom);

}  // namespace atoms

// The session-wide number of a named message, 0 on failure (bad name, table full).
PLAT_EXPORT uint32_t RegisterWindowMessage(std::string_view name);

}  // namespace plat
