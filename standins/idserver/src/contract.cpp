/*
 * Answers the id server's text requests by splitting the fields and dispatching on the operation,
 * with the Store as the lasting record and an in-memory gallery of prepared templates for
 * searches. The gallery is never changed in place. Each writer holds writeMutex_, copies the
 * current snapshot, changes the store, then publishes the copy under galleryMutex_, while searches
 * take a snapshot and read it without further locks. Identify splits the gallery into pool_
 * chunks, keeps the best person of each chunk and merges them before applying the matcher's
 * threshold for the number of comparisons made. Handle wraps every request with timing, a log line
 * and the mapping of store errors to the database-down answer.
 */
#include "contract.h"


#include <algorithm>
#include <chrono>

#include "fields.h"

namespace idserver {
namespace {

// Fingers of a hand are numbered 0 to 4; the check answer puts the two numbers
// side by side, one digit each.
constexpr int kLastFinger = 4;

// The finger number at the end of "PL.jpg<>3"; -1 when there is none or it is
// not a finger of a hand.
int FingerOf(const std::string& field) {
  // The last "<>" counts: "PL.jpg<>3" gives 3, "x<>" gives -1, and "<>12" gives -1 because 12 is
  // above 4.
  size_t at = field.rfind("<>");
  if (at == std::string::npos || at + 2 >= field.size()) return -1;
  int value = 0;
  for (size_t i = at + 2; i < field.size(); ++i) {
    // Stopping once the value passes 4 keeps long digit runs from growing the number.
    if (field[i] < '0' || field[i] > '9' || value > kLastFinger) return -1;
    value = value * 10 + (field[i] - '0');
  }
  return value <= kLastFinger ? value : -1;
}

// An ID the TCP callers can read back whole in an identification answer.
bool StorableId(const std::string& id) { return !id.empty() && id.size() <= kMaxIdLength; }

std::string Describe(const ServerRequest& r) {
  std::string s = r.route + " ";
  // The operation and the IDs, never more than the first 80 characters of a request.
  s += r.text.substr(0, 80);
  // Only when both templates came; the kind shown is the left one's.
  if (r.left && r.right)
    s += " [" + std::string(ToString(r.left->kind)) + " templates " + std::to_string(r.left->bytes.size()) + "/" +
         std::to_string(r.right->bytes.size()) + "]";
  return s;
}

}  // namespace

bool UsesTemplates(const std::string& text) {
  // The operation is the text before the first "||||", or the whole text when there is none.
  const std::string op = text.substr(0, text.find("||||"));
  return op == "E" || op == "U" || op == "I" || op == "V" || op == "A";
}

// The request's templates, prepared once for all its comparisons.
struct Contract::Probe {
  TemplateKind kind;
  std::shared_ptr<const PreparedTemplate> left, right;
  bool sameTemplates;  // one capture sent for both fingers
};

// The best person of one part of a search, and the number of comparisons made.
struct Contract::Candidate {
  const Entry* entry = nullptr;
  int score = 0;
  size_t comparisons = 0;
};

// A searchThreads of 4 gives the pool 3; 0 leaves the count to SearchPool::DefaultHelpers. The
// gallery starts empty, so Snapshot never returns null.
Contract::Contract(std::unique_ptr<Store> store, std::unique_ptr<TemplateMatcher> engine,
                   std::unique_ptr<TemplateMatcher> minutia, RequestLog& log, bool databaseDown,
                   size_t searchThreads)
    : store_(std::move(store)), engine_(std::move(engine)), minutia_(std::move(minutia)), log_(log),
      databaseDown_(databaseDown),
      pool_(searchThreads ? searchThreads - 1 : SearchPool::DefaultHelpers()), gallery_(std::make_shared<const Gallery>()) {
  if (store_) {
    try {
      // A read failure is only logged and the gallery stays empty.
      Reload();
    } catch (const StoreError& e) {
      log_.Line(std::string("store cannot be read: ") + e.what());
    }
  }
}

Contract::~Contract() = default;

void Contract::LogMatchers() {
  for (TemplateMatcher* m : {engine_.get(), minutia_.get()})
    log_.Line(std::string(ToString(m->Kind())) + " templates: " + m->Description());
}

// Every kind other than Engine goes to the minutia matcher.
TemplateMatcher& Contract::MatcherFor(TemplateKind kind) {
  return kind == TemplateKind::Engine ? *engine_ : *minutia_;
}

// The shared pointer keeps a searched gallery alive while writers publish its replacement.
std::shared_ptr<const Contract::Gallery> Contract::Snapshot() const {
  std::lock_guard<std::mutex> lock(galleryMutex_);
  return gallery_;
}

void Contract::Publish(std::shared_ptr<const Gallery> gallery) {
  std::lock_guard<std::mutex> lock(galleryMutex_);
  gallery_ = std::move(gallery);
}

// Both fingers are prepared by the left template's matcher; identical bytes are prepared once and
// shared. A template that cannot be prepared leaves a null that searches skip.
std::shared_ptr<const Contract::Entry> Contract::MakeEntry(Person person) {
  auto e = std::make_shared<Entry>();
  TemplateMatcher& matcher = MatcherFor(person.left.kind);
  e->sameTemplates = person.left.bytes == person.right.bytes;
  e->left = matcher.Prepare(person.left);
  e->right = e->sameTemplates ? e->left : matcher.Prepare(person.right);
  e->person = std::move(person);
  return e;
}

// Each chunk fills distinct indices of the gallery, moving the persons out of the list read from
// the store.
void Contract::Reload() {
  std::vector<Person> persons = store_->All();
  auto gallery = std::make_shared<Gallery>(persons.size());
  pool_.ForEachChunk(persons.size(), pool_.ChunkFor(persons.size()), [&](size_t, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) (*gallery)[i] = MakeEntry(std::move(persons[i]));
  });
  // Persons stored before templates were checked, or by another party, may
  // hold templates no engine reads: they are kept but can never be named.
  const auto unreadable = std::count_if(gallery->begin(), gallery->end(), [](const auto& e) { return !e->left || !e->right; });
  if (unreadable)
    log_.Line(std::to_string(unreadable) + " of " + std::to_string(gallery->size()) +
              " persons hold a template the engine cannot read; searches pass them by");
  Publish(std::move(gallery));
}

std::string Contract::Handle(const ServerRequest& request) {
  auto start = std::chrono::steady_clock::now();
  std::string note, reply;
  if (databaseDown_ || !store_) {
    reply = answer::kDatabaseDown;
    note = "database unavailable";
  } else {
    try {
      reply = Dispatch(request, note);
    } catch (const StoreError& e) {
      reply = answer::kDatabaseDown;
      note = std::string("store: ") + e.what();
    }
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  log_.Line(Describe(request) + " -> " + reply + " (" + std::to_string(ms) + " ms)" + (note.empty() ? "" : "; " + note));
  return reply;
}

std::string Contract::Dispatch(const ServerRequest& r, std::string& note) {
  const std::vector<std::string> f = SplitFields(r.text);
  const std::string& op = f[0];
  // The field counts send malformed requests on to the "not a request" answer.
  if (op == "VI" && f.size() == 2) {
    auto p = store_->Find(f[1]);
    if (!p) return answer::kNone;
    return std::to_string(p->leftFinger) + std::to_string(p->rightFinger);
  }
  if ((op == "E" || op == "U") && f.size() == 4) return Enrol(f, r, op == "U", note);
  // Both operations search the gallery, whatever the field count.
  if (op == "I" || op == "A") {
    std::optional<Probe> probe = MakeProbe(r);
    if (!probe) {
      note = "no template the engine can read";
      return answer::kNone;
    }
    // The search runs on a snapshot without writeMutex_, so it does not wait for writers.
    const Entry* e = Identify(*probe, *Snapshot(), note);
    return e ? e->person.id : answer::kNone;
  }
  if (op == "V" && f.size() >= 2) return Verify(f, r, note);
  if (op == "D" && f.size() == 2) return Remove(f[1]);
  if (op == "C" && f.size() == 3) return Change(f, note);
  if (op == "CACHE") {
    // Held so that no write publishes between reading the store and publishing the reloaded
    // gallery.
    std::lock_guard<std::mutex> lock(writeMutex_);
    Reload();
    return "RS";
  }
  note = "not a request of the contract";
  return answer::kNone;
}

// Both templates must be present and of one kind; if either cannot be prepared there is no probe.
std::optional<Contract::Probe> Contract::MakeProbe(const ServerRequest& r) {
  if (!r.left || !r.right || r.left->kind != r.right->kind) return std::nullopt;
  TemplateMatcher& matcher = MatcherFor(r.left->kind);
  Probe p{r.left->kind, matcher.Prepare(*r.left), nullptr, r.left->bytes == r.right->bytes};
  p.right = p.sameTemplates ? p.left : matcher.Prepare(*r.right);
  if (!p.left || !p.right) return std::nullopt;
  return p;
}

// The fields are the operation, ID, left finger field and right finger field. The ID, finger
// numbers, templates and readability are checked in that order, each failure answering kNone with
// a note.
std::string Contract::Enrol(const std::vector<std::string>& f, const ServerRequest& r, bool update,
                            std::string& note) {
  const std::string& id = f[1];
  int leftFinger = FingerOf(f[2]), rightFinger = FingerOf(f[3]);
  if (!StorableId(id)) {
    note = "the ID must have 1 to " + std::to_string(kMaxIdLength) + " characters";
    return answer::kNone;
  }
  if (leftFinger < 0 || rightFinger < 0) {
    note = "finger numbers must be 0 to " + std::to_string(kLastFinger);
    return answer::kNone;
  }
  if (!r.left || !r.right || r.left->bytes.empty() || r.right->bytes.empty() || r.left->kind != r.right->kind) {
    note = "malformed enrolment: two templates of one kind are needed";
    return answer::kNone;
  }
  std::optional<Probe> probe = MakeProbe(r);
  if (!probe) {
    note = std::string(r.left->kind == TemplateKind::Engine ? "an " : "a ") + ToString(r.left->kind) +
           " template that the engine cannot read";
    return answer::kNone;
  }
  Person person{id, leftFinger, rightFinger, *r.left, *r.right};
  // Held from copying the snapshot until publishing, so that writes apply one at a time and none
  // overwrites another's gallery.
  std::lock_guard<std::mutex> lock(writeMutex_);
  std::shared_ptr<const Gallery> now = Snapshot();
  auto next = std::make_shared<Gallery>(*now);
  auto entry = std::make_shared<Entry>(Entry{person, probe->left, probe->right, probe->sameTemplates});
  if (update) {
    // An update that the store refuses answers kNone with the gallery unchanged.
    if (!store_->Update(person)) return answer::kNone;
    auto at = std::find_if(next->begin(), next->end(), [&](const auto& e) { return e->person.id == id; });
    if (at != next->end())
      *at = entry;
    else
      next->push_back(entry);  // written by another party before the last refresh
  } else {
    // A taken ID answers kIdInUse before any search; the templates of any other matching person
    // answer kAlreadyRegistered.
    if (store_->Find(id)) return answer::kIdInUse;
    if (const Entry* other = Identify(*probe, *now, note)) {
      note += (note.empty() ? "" : "; ") + std::string("already registered as ") + other->person.id;
      return answer::kAlreadyRegistered;
    }
    // A failed insert is also reported as an ID in use.
    if (!store_->Insert(person)) return answer::kIdInUse;
    next->push_back(entry);
  }
  Publish(std::move(next));
  return answer::kSuccess;
}

// Answers "DF" when the store removes nothing, else drops every gallery entry with that ID and
// answers "DS".
std::string Contract::Remove(const std::string& id) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (!store_->Remove(id)) return "DF";
  auto next = std::make_shared<Gallery>(*Snapshot());
  std::erase_if(*next, [&](const auto& e) { return e->person.id == id; });
  Publish(std::move(next));
  return "DS";
}

// Compares against the stored person prepared afresh rather than the gallery entry. Any match
// verifies, with no search threshold, and success answers the ID itself.
std::string Contract::Verify(const std::vector<std::string>& f, const ServerRequest& r, std::string& note) {
  const std::string& id = f[1];
  auto person = store_->Find(id);
  if (!person) return answer::kNone;
  std::optional<Probe> probe = MakeProbe(r);
  if (!probe || probe->kind != person->left.kind) return answer::kVerifyFailed;
  TemplateMatcher& matcher = MatcherFor(probe->kind);
  if (!matcher.Available()) {
    note = matcher.Description();
    return answer::kVerifyFailed;
  }
  if (BestScore(*probe, *MakeEntry(std::move(*person)), matcher) == 0) return answer::kVerifyFailed;
  return id;
}

// f[1] is the old ID and f[2] the new one. Entries are copied and renamed rather than changed,
// since searches may still hold the old snapshot.
std::string Contract::Change(const std::vector<std::string>& f, std::string& note) {
  if (!StorableId(f[2])) {
    note = "the new ID must have 1 to " + std::to_string(kMaxIdLength) + " characters";
    return "CF";
  }
  std::lock_guard<std::mutex> lock(writeMutex_);
  switch (store_->Rename(f[1], f[2])) {
    case Store::RenameResult::Done: {
      auto next = std::make_shared<Gallery>(*Snapshot());
      for (auto& e : *next)
        if (e->person.id == f[1]) {
          auto renamed = std::make_shared<Entry>(*e);
          renamed->person.id = f[2];
          e = renamed;
        }
      Publish(std::move(next));
      return "CS";
    }
    case Store::RenameResult::NewExists:
      return "CFNE";
    case Store::RenameResult::OldMissing:
      break;
  }
  return "CF";
}

// 0 means no pair matched. Distinct probe and enrolled templates make 4 comparisons, and one probe
// template against two enrolled makes 2.
int Contract::BestScore(const Probe& probe, const Entry& e, TemplateMatcher& matcher) const {
  if (!e.left || !e.right || e.person.left.kind != probe.kind) return 0;
  // A template sent or enrolled for both fingers is compared once.
  const PreparedTemplate* probes[] = {probe.left.get(), probe.right.get()};
  const PreparedTemplate* enrolled[] = {e.left.get(), e.right.get()};
  int best = 0;
  for (int i = 0; i < (probe.sameTemplates ? 1 : 2); ++i)
    for (int j = 0; j < (e.sameTemplates ? 1 : 2); ++j) {
      MatchOutcome m = matcher.Compare(*probes[i], *enrolled[j]);
      // A match with a score of 0 or less counts as 1, so that it is never taken for no match.
      if (m.match) best = std::max(best, std::max(m.score, 1));
    }
  return best;
}

const Contract::Entry* Contract::Identify(const Probe& probe, const Gallery& gallery, std::string& note) {
  TemplateMatcher& matcher = MatcherFor(probe.kind);
  if (!matcher.Available()) {
    note = matcher.Description();
    return nullptr;
  }
  // The number of parts rounds up: 1000 entries in chunks of 256 give 4 parts.
  const size_t chunk = pool_.ChunkFor(gallery.size());
  std::vector<Candidate> parts((gallery.size() + chunk - 1) / chunk);
  pool_.ForEachChunk(gallery.size(), chunk, [&](size_t index, size_t begin, size_t end) {
    Candidate& c = parts[index];
    for (size_t i = begin; i < end; ++i) {
      const Entry& e = *gallery[i];
      if (e.person.left.kind != probe.kind) continue;
      // Counted before scoring, so the threshold reflects every pair of the same kind searched.
      c.comparisons += (probe.sameTemplates ? 1 : 2) * (e.sameTemplates ? 1 : 2);
      const int score = BestScore(probe, e, matcher);
      // Strictly greater keeps the earliest entry of the part; the running count is carried over
      // into the new candidate.
      if (score > c.score) c = Candidate{&e, score, c.comparisons};
    }
  });
  // Parts are merged in gallery order, so ties go to the earliest enrolled.
  Candidate best;
  size_t comparisons = 0;
  for (const Candidate& c : parts) {
    comparisons += c.comparisons;
    if (c.score > best.score) best = c;
  }
  if (!best.entry) return nullptr;
  // The required score depends on the comparisons counted across all parts.
  const int required = matcher.SearchThreshold(comparisons);
  if (best.score < required) {
    note = "best " + std::to_string(best.score) + " below " + std::to_string(required) + " for " +
           std::to_string(comparisons) + " comparisons";
    return nullptr;
  }
  return best.entry;
}

}  // namespace idserver
