#include "contract.h"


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
  size_t at = field.rfind("<>");
  if (at == std::string::npos || at + 2 >= field.size()) return -1;
  int value = 0;
  for (size_t i = at + 2; i < field.size(); ++i) {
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
  if (r.left && r.right)
    s += " [" + std::string(ToString(r.left->kind)) + " templates " + std::to_string(r.left->bytes.size()) + "/" +
         std::to_string(r.right->bytes.size()) + "]";
  return s;
}

}  // namespace

bool UsesTemplates(const std::string& text) {
  const std::string op = text.substr(0, text.find("||||"));
  return op == "E" || op == "U" || op == "I" || op == "V" || op == "A";
}

Contract::Contract(std::unique_ptr<Store> store, std::unique_ptr<TemplateMatcher> engine,
                   std::unique_ptr<TemplateMatcher> minutia, RequestLog& log, bool databaseDown)
    : store_(std::move(store)), engine_(std::move(engine)), minutia_(std::move(minutia)), log_(log),
      databaseDown_(databaseDown) {
  if (store_) {
    try {
      Reload();
    } catch (const StoreError& e) {
      log_.Line(std::string("store cannot be read: ") + e.what());
    }
  }
}

void Contract::LogMatchers() {
  for (TemplateMatcher* m : {engine_.get(), minutia_.get()})
    log_.Line(std::string(ToString(m->Kind())) + " templates: " + m->Description());
}

TemplateMatcher& Contract::MatcherFor(TemplateKind kind) {
  return kind == TemplateKind::Engine ? *engine_ : *minutia_;
}

void Contract::Reload() { cache_ = store_->All(); }

std::string Contract::Handle(const ServerRequest& request) {
  auto start = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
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
  if (op == "VI" && f.size() == 2) {
    auto p = store_->Find(f[1]);
    if (!p) return answer::kNone;
    return std::to_string(p->leftFinger) + std::to_string(p->rightFinger);
  }
  if ((op == "E" || op == "U") && f.size() == 4) return Enrol(f, r, op == "U", note);
  if (op == "I" || op == "A") {
    const Person* p = Identify(r, note);
    return p ? p->id : answer::kNone;
  }
  if (op == "V" && f.size() >= 2) return Verify(f, r, note);
  if (op == "D" && f.size() == 2) {
    bool removed = store_->Remove(f[1]);
    if (removed) Reload();
    return removed ? "DS" : "DF";
  }
  if (op == "C" && f.size() == 3) return Change(f, note);
  if (op == "CACHE") {
    Reload();
    return "RS";
  }
  note = "not a request of the contract";
  return answer::kNone;
}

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
  TemplateMatcher& matcher = MatcherFor(r.left->kind);
  if (!matcher.Prepare(*r.left) || !matcher.Prepare(*r.right)) {
    note = std::string(r.left->kind == TemplateKind::Engine ? "an " : "a ") + ToString(r.left->kind) +
           " template that the engine cannot read";
    return answer::kNone;
  }
  Person person{id, leftFinger, rightFinger, *r.left, *r.right};
  if (update) {
    if (!store_->Update(person)) return answer::kNone;
  } else {
    if (store_->Find(id)) return answer::kIdInUse;
    if (const Person* other = Identify(r, note)) {
      note += (note.empty() ? "" : "; ") + std::string("already registered as ") + other->id;
      return answer::kAlreadyRegistered;
    }
    if (!store_->Insert(person)) return answer::kIdInUse;
  }
  Reload();
  return answer::kSuccess;
}

std::string Contract::Verify(const std::vector<std::string>& f, const ServerRequest& r, std::string& note) {
  const std::string& id = f[1];
  auto person = store_->Find(id);
  if (!person) return answer::kNone;
  int score = 0;
  if (!Matches(r, *person, &score, note)) return answer::kVerifyFailed;
  return id;
}

std::string Contract::Change(const std::vector<std::string>& f, std::string& note) {
  if (!StorableId(f[2])) {
    note = "the new ID must have 1 to " + std::to_string(kMaxIdLength) + " characters";
    return "CF";
  }
  switch (store_->Rename(f[1], f[2])) {
    case Store::RenameResult::Done:
      Reload();
      return "CS";
    case Store::RenameResult::NewExists:
      return "CFNE";
    case Store::RenameResult::OldMissing:
      break;
  }
  return "CF";
}

bool Contract::Matches(const ServerRequest& r, const Person& p, int* score, std::string& note) {
  if (!r.left || !r.right || r.left->kind != p.left.kind) return false;
  TemplateMatcher& matcher = MatcherFor(p.left.kind);
  if (!matcher.Available()) {
    note = matcher.Description();
    return false;
  }
  // A template sent or enrolled for both fingers is compared once.
  const bool sameProbe = r.left->bytes == r.right->bytes;
  const bool sameEnrolled = p.left.bytes == p.right.bytes;
  bool match = false;
  *score = 0;
  for (const Template* probe : {&*r.left, &*r.right}) {
    if (probe == &*r.right && sameProbe) break;
    for (const Template* enrolled : {&p.left, &p.right}) {
      if (enrolled == &p.right && sameEnrolled) break;
      MatchOutcome m = matcher.Compare(*probe, *enrolled);
      if (m.match) {
        match = true;
        if (m.score > *score) *score = m.score;
      }
    }
  }
  return match;
}

const Person* Contract::Identify(const ServerRequest& r, std::string& note) {
  const Person* best = nullptr;
  int bestScore = -1;
  for (const Person& p : cache_) {
    int score = 0;
    if (Matches(r, p, &score, note) && score > bestScore) {
      best = &p;
      bestScore = score;
    }
  }
  return best;
}

}  // namespace idserver
