// What the identification server answers: check ID ("VI"), enrol ("E"),
// update ("U"), identify ("I", and the identification frames "A"), verify
// ("V"), delete ("D"), change ID ("C") and cache refresh ("CACHE"). Persons
// live in the store and in a gallery that identification searches.
//
// Requests run at once from any number of threads. The gallery is an
// immutable snapshot: a search takes the current one and compares on every
// core without a lock; a write (one at a time) updates the store and publishes
// a new snapshot that differs by the one person, each template prepared once
// when it enters. Verifications compare two persons' templates on the
// caller's thread and never wait for a search.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "matcher.h"
#include "request_log.h"
#include "search_pool.h"
#include "serverlink/frames.h"
#include "store.h"

namespace idserver {

struct ServerRequest {
  std::string route;  // for the log: "tcp", "local", "local-broker"
  std::string text;
  std::optional<Template> left, right;
};

// True for the requests that compare or store templates (E, U, I, V, A); the
// LOCAL block keeps the sizes of an earlier exchange, so only these read them.
bool UsesTemplates(const std::string& text);

// The longest ID: an identification answers with the ID, and a TCP caller
// reads at most 100 bytes of answer.
inline constexpr size_t kMaxIdLength = serverlink::kGreetingSize;

// Answers of the contract.
namespace answer {
inline constexpr char kSuccess[] = "SUCCESS";
inline constexpr char kNone[] = "-1";
inline constexpr char kIdInUse[] = "-100";
inline constexpr char kAlreadyRegistered[] = "-1000";
inline constexpr char kDatabaseDown[] = "-0";
inline constexpr char kVerifyFailed[] = "Verification Failed!!!";
}  // namespace answer

class Contract {
 public:
  // `store` may be null (it could not be opened): every request then answers
  // "-0". A search runs on `searchThreads` threads, the caller's included
  // (0: one per processor).
  Contract(std::unique_ptr<Store> store, std::unique_ptr<TemplateMatcher> engine,
           std::unique_ptr<TemplateMatcher> minutia, RequestLog& log, bool databaseDown = false,
           size_t searchThreads = 0);
  ~Contract();

  // Any number at once; logs one line each.
  std::string Handle(const ServerRequest& request);
  void LogMatchers();

  // One enrolled person as the gallery holds it.
  struct Entry {
    Person person;
    std::shared_ptr<const PreparedTemplate> left, right;  // null: the engine cannot read it
    bool sameTemplates = false;                           // one template enrolled for both fingers
  };
  using Gallery = std::vector<std::shared_ptr<const Entry>>;

 private:
  struct Probe;
  struct Candidate;

  std::string Dispatch(const ServerRequest& r, std::string& note);
  std::string Enrol(const std::vector<std::string>& f, const ServerRequest& r, bool update, std::string& note);
  std::string Verify(const std::vector<std::string>& f, const ServerRequest& r, std::string& note);
  std::string Change(const std::vector<std::string>& f, std::string& note);
  std::string Remove(const std::string& id);
  // The enrolled person the probe identifies under the search's decision rule, or null.
  const Entry* Identify(const Probe& probe, const Gallery& gallery, std::string& note);
  // The best score of the probe against a person; 0 when no comparison matches.
  int BestScore(const Probe& probe, const Entry& e, TemplateMatcher& matcher) const;
  std::optional<Probe> MakeProbe(const ServerRequest& r);
  TemplateMatcher& MatcherFor(TemplateKind kind);
  std::shared_ptr<const Entry> MakeEntry(Person person);

  std::shared_ptr<const Gallery> Snapshot() const;
  void Publish(std::shared_ptr<const Gallery> gallery);
  // The whole store read again, every template prepared (start and "CACHE").
  void Reload();

  std::unique_ptr<Store> store_;
  std::unique_ptr<TemplateMatcher> engine_, minutia_;
  RequestLog& log_;
  bool databaseDown_;
  SearchPool pool_;
  std::mutex writeMutex_;           // one write at a time: store and gallery change together
  mutable std::mutex galleryMutex_;  // held only to take or swap the snapshot
  std::shared_ptr<const Gallery> gallery_;
};

}  // namespace idserver
