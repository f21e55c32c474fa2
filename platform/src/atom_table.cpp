// The session's atom table and registered-message table: one shared table each,
// of counted, case-insensitive strings numbered from 0xC000.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "ipc_shared_table.h"
#include "nocase.h"
#include "plat/atoms.h"
#include "plat/runtime.h"

namespace plat {
namespace {

// Table atoms are kAtomBase plus the entry's index (entry 5 gives 0xC005); values from 1 to
// kMaxIntegerAtom are integer atoms that never touch the table.
constexpr uint32_t kAtomBase = 0xC000;
constexpr uint32_t kTableVersion = 1;

// A count of 0 marks a slot that Lookup may reuse; the hash lets a scan skip most name
// comparisons.
struct AtomEntry {
  uint32_t count;       // 0: free
  uint32_t hash;        // of the lower-case name
  uint16_t length;
  uint8_t reserved[6];
  char name[kMaxAtomName + 1];
};
static_assert(sizeof(AtomEntry) == 272);
static_assert(offsetof(AtomEntry, name) == 16);

struct AtomTableFile {
  ipc::TableHeader header;
  // A high-water mark: Lookup and Entry look at no entry at or beyond it.
  uint32_t used;        // entries ever used (a scan stops there)
  uint32_t reserved[15];
  AtomEntry entries[kMaxAtoms];
};

// Each byte is lower-cased before it is mixed in, so "Foo" and "FOO" hash alike, as SameNoCase
// needs.
uint32_t FoldedHash(std::string_view name) {
  uint32_t h = 2166136261u;
  for (char c : name) h = (h ^ static_cast<uint8_t>(detail::LowerAscii(c))) * 16777619u;
  return h;
}

bool SameNoCase(std::string_view a, const AtomEntry& e) {
  // The length comes from the shared file, so it is bounded before it sizes the view into name.
  return e.length <= kMaxAtomName && detail::EqualNoCase(a, std::string_view(e.name, e.length));
}

class AtomTable {
 public:
  // The table in the session folder under `file` ("atoms" or "messages").
  static AtomTable* Get(const char* file, uint32_t magic) {
    static std::mutex guard;
    std::lock_guard<std::mutex> lock(guard);
    static AtomTable* tables[2] = {nullptr, nullptr};  // never destroyed
    // Any file name other than "atoms" takes slot 1. When mapping fails the slot stays null, and
    // the next call tries again.
    AtomTable*& table = tables[std::strcmp(file, "atoms") == 0 ? 0 : 1];
    if (!table) {
      auto* mapped = reinterpret_cast<AtomTableFile*>(ipc::MapTable(
          runtime::SessionFolder() / file, sizeof(AtomTableFile), magic, kTableVersion, 0600));
      if (mapped) table = new AtomTable(mapped);
    }
    return table;
  }

  // Finds `name`; with `add` enters it (or counts it once more). 0 when absent or full.
  uint32_t Lookup(std::string_view name, bool add) {
    ipc::TableLock lock(&file_->header);
    if (!lock.Held()) return 0;
    uint32_t hash = FoldedHash(name);
    uint32_t freeIndex = kMaxAtoms;
    file_->used = std::min(file_->used, kMaxAtoms);  // the table is shared: trust no count
    // The first free slot is only remembered; the scan runs on so that a later live entry of the
    // same name is found instead of being entered twice.
    for (uint32_t i = 0; i < file_->used; ++i) {
      AtomEntry& e = file_->entries[i];
      if (e.count == 0) {
        if (freeIndex == kMaxAtoms) freeIndex = i;
        continue;
      }
      if (e.hash != hash || !SameNoCase(name, e)) continue;
      // The count stops at UINT32_MAX, since wrapping to 0 would mark a live entry free.
      if (add && e.count < UINT32_MAX) ++e.count;
      return kAtomBase + i;
    }
    if (!add) return 0;
    // With no hole below the high-water mark, the entry is appended; once all kMaxAtoms are used,
    // the add fails with 0.
    if (freeIndex == kMaxAtoms) {
      if (file_->used == kMaxAtoms) return 0;
      freeIndex = file_->used++;
    }
    AtomEntry& e = file_->entries[freeIndex];
    e.count = 1;
    e.hash = hash;
    e.length = static_cast<uint16_t>(name.size());
    // Callers pass names of at most kMaxAtomName bytes, and name has one spare byte for the
    // terminator.
    std::memcpy(e.name, name.data(), name.size());
    e.name[name.size()] = '\0';
    return kAtomBase + freeIndex;
  }

  std::string Name(uint32_t atom) {
    ipc::TableLock lock(&file_->header);
    AtomEntry* e = lock.Held() ? Entry(atom) : nullptr;
    return e ? std::string(e->name, std::min<size_t>(e->length, kMaxAtomName)) : std::string();
  }

  bool Release(uint32_t atom) {
    ipc::TableLock lock(&file_->header);
    AtomEntry* e = lock.Held() ? Entry(atom) : nullptr;
    if (!e) return false;
    // Entry never returns a free slot, so count is at least 1 here; reaching 0 frees the slot for
    // reuse.
    --e->count;
    return true;
  }

 private:
  explicit AtomTable(AtomTableFile* file) : file_(file) {}
  AtomEntry* Entry(uint32_t atom) {
    if (atom < kAtomBase || atom - kAtomBase >= std::min(file_->used, kMaxAtoms)) return nullptr;
    AtomEntry& e = file_->entries[atom - kAtomBase];
    return e.count ? &e : nullptr;
  }
  AtomTableFile* file_;
};

AtomTable* Atoms() { return AtomTable::Get("atoms", 0x4D4F5441); }        // "ATOM"
AtomTable* Messages() { return AtomTable::Get("messages", 0x4753534D); }  // "MSSG"

bool ValidName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxAtomName && name.find('\0') == std::string_view::npos;
}

// "#n": true with `value` set when `name` is an integer atom's text; `value` is
// 0 when the number is out of range.
bool IntegerAtom(std::string_view name, uint32_t* value) {
  // "#12" gives 12. Once n passes kMaxIntegerAtom it stops growing, so a long digit string cannot
  // overflow and yields 0. A non-digit returns false, and the text becomes an ordinary string
  // atom.
  if (name.size() < 2 || name[0] != '#') return false;
  uint32_t n = 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return false;
    n = n > kMaxIntegerAtom ? n : n * 10 + static_cast<uint32_t>(c - '0');
  }
  *value = n >= 1 && n <= kMaxIntegerAtom ? n : 0;
  return true;
}

}  // namespace

namespace atoms {

Atom Add(std::string_view name) {
  if (!ValidName(name)) return 0;
  uint32_t value = 0;
  // An integer form out of range returns 0 here rather than entering the table.
  if (IntegerAtom(name, &value)) return static_cast<Atom>(value);
  AtomTable* table = Atoms();
  return table ? static_cast<Atom>(table->Lookup(name, true)) : 0;
}

Atom Find(std::string_view name) {
  if (!ValidName(name)) return 0;
  uint32_t value = 0;
  if (IntegerAtom(name, &value)) return static_cast<Atom>(value);
  AtomTable* table = Atoms();
  return table ? static_cast<Atom>(table->Lookup(name, false)) : 0;
}

std::string Name(Atom atom) {
  if (atom == 0) return {};
  if (atom <= kMaxIntegerAtom) return std::string(1, '#').append(std::to_string(atom));
  AtomTable* table = Atoms();
  return table ? table->Name(atom) : std::string();
}

Atom Delete(Atom atom) {
  if (atom == 0) return atom;
  // The result is 0 on success and the atom itself on failure; integer atoms always succeed.
  if (atom <= kMaxIntegerAtom) return 0;
  AtomTable* table = Atoms();
  return table && table->Release(atom) ? 0 : atom;
}

}  // namespace atoms

uint32_t RegisterWindowMessage(std::string_view name) {
  // Unlike atoms::Add, "#n" is not read as an integer atom: it goes into the messages table as
  // text.
  if (!ValidName(name)) return 0;
  AtomTable* table = Messages();
  return table ? table->Lookup(name, true) : 0;
}

}  // namespace plat
