/*
 * Tests a reference-counted atom table shared across processes. String atoms are numbered from
 * 0xC000, match names without case and keep the first spelling. "#n" names give integer atoms
 * below 0xC000. Names are refused when empty or longer than 255 characters. RegisterWindowMessage
 * gives every process the same number in the 0xC000–0xFFFF range for a name. UniqueName keeps runs
 * from meeting each other's atoms in the shared table.
 */
#include "plat/atoms.h"

#include <gtest/gtest.h>

#include "ipc_test_util.h"

namespace plat {
namespace {

using testing::JoinChild;
using testing::RunChild;
using testing::UniqueName;

TEST(Atoms, CountedAddAndDelete) {
  std::string name = UniqueName("count");
  Atom atom = atoms::Add(name);
  ASSERT_GE(atom, 0xC000);
  EXPECT_EQ(atoms::Add(name), atom);
  // Delete returns 0 on success and the atom itself on failure. Two Adds need two Deletes before
  // Find and Name stop answering.
  EXPECT_EQ(atoms::Delete(atom), 0);
  EXPECT_EQ(atoms::Find(name), atom) << "one reference left";
  EXPECT_EQ(atoms::Name(atom), name);
  EXPECT_EQ(atoms::Delete(atom), 0);
  EXPECT_EQ(atoms::Find(name), 0);
  EXPECT_EQ(atoms::Name(atom), "");
  EXPECT_EQ(atoms::Delete(atom), atom) << "deleting a gone atom fails";
}

TEST(Atoms, NamesCompareWithoutCaseAndKeepTheFirstSpelling) {
  std::string name = UniqueName("MixedCase");
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Atom atom = atoms::Add(name);
  // The uppercase Add raises the count of the same atom, so two Deletes follow.
  EXPECT_EQ(atoms::Add(upper), atom);
  EXPECT_EQ(atoms::Find(upper), atom);
  EXPECT_EQ(atoms::Name(atom), name);
  atoms::Delete(atom);
  atoms::Delete(atom);
}

struct AtomNameCase {
  const char* label;
  std::string name;
  // Any value other than 0 or 1 is the exact integer atom expected. For example, "#49151" gives
  // 0xBFFF, while "#49152" would reach 0xC000, the first string atom, so it is refused.
  Atom expected;  // 0: refused; 1: a string atom
};

TEST(Atoms, IntegerAtomsAndNameLimits) {
  std::string stem = UniqueName("n");
  const AtomNameCase cases[] = {
      {"integer", "#123", 123},
      {"integer bounds", "#49151", 0xBFFF},
      {"integer zero", "#0", 0},
      {"integer too big", "#49152", 0},
      {"integer far too big", "#99999999999999999999", 0},
      {"hash and letters is a string", "#12a" + stem, 1},
      {"lone hash is a string", "#", 1},
      {"empty", "", 0},
      {"255 characters", stem + std::string(255 - stem.size(), 'z'), 1},
      {"256 characters", stem + std::string(256 - stem.size(), 'z'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Atom atom = atoms::Add(c.name);
    if (c.expected == 1) {
      EXPECT_GE(atom, 0xC000);
      EXPECT_EQ(atoms::Name(atom), c.name);
      EXPECT_EQ(atoms::Delete(atom), 0);
    } else {
      EXPECT_EQ(atom, c.expected);
      // Integer atoms are also found by their "#n" name and deleted with a 0 result.
      if (atom) {
        EXPECT_EQ(atoms::Name(atom), c.name);
        EXPECT_EQ(atoms::Find(c.name), atom);
        EXPECT_EQ(atoms::Delete(atom), 0);
      }
    }
  }
}

TEST(Atoms, SharedWithOtherProcesses) {
  std::string name = UniqueName("shared");
  Atom atom = atoms::Add(name);
  pid_t child = RunChild([&] {
    if (atoms::Find(name) != atom || atoms::Name(atom) != name) return 1;
    // The reference the child adds stays after it exits, so the parent's first Delete still leaves
    // the atom findable.
    return atoms::Add(name) == atom ? 0 : 2;  // the child's reference outlives it
  });
  EXPECT_EQ(JoinChild(child), 0);
  EXPECT_EQ(atoms::Delete(atom), 0);
  EXPECT_EQ(atoms::Find(name), atom);
  EXPECT_EQ(atoms::Delete(atom), 0);
  EXPECT_EQ(atoms::Find(name), 0);
}

TEST(RegisteredMessages, SameNumberForTheSameNameInEveryProcess) {
  std::string name = UniqueName("Harbeck Plugin");
  std::string other = name;
  other.replace(other.find("Plugin"), 6, "PlugIN");
  uint32_t message = RegisterWindowMessage(name);
  ASSERT_GE(message, 0xC000u);
  ASSERT_LE(message, 0xFFFFu);
  // The "PlugIN" spelling gets the same number, in this process and in the child.
  EXPECT_EQ(RegisterWindowMessage(other), message);
  EXPECT_NE(RegisterWindowMessage(name + "2"), message);
  pid_t child = RunChild([&] { return RegisterWindowMessage(other) == message ? 0 : 1; });
  EXPECT_EQ(JoinChild(child), 0);
  // Empty and 256-character names give 0 rather than a message number.
  EXPECT_EQ(RegisterWindowMessage(""), 0u);
  EXPECT_EQ(RegisterWindowMessage(std::string(256, 'm')), 0u);
}

}  // namespace
}  // namespace plat
