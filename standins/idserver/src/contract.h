// What the identification server answers: check ID ("VI"), enrol ("E"),
// update ("U"), identify ("I", and the identification frames "A"), verify
// ("V"), delete ("D"), change ID ("C") and cache refresh ("CACHE"). Persons
// live in the store and in a cache that identification searches.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "matcher.h"
#include "serverlink/frames.h"
#include "request_log.h"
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
  // `store` may be null (it could not be opened): every request then answers "-0".
  Contract(std::unique_ptr<Store> store, std::unique_ptr<TemplateMatcher> engine,
           std::unique_ptr<TemplateMatcher> minutia, RequestLog& log, bool databaseDown = false);

  // One request at a time; logs one line.
  std::string Handle(const ServerRequest& request);
  void LogMatchers();

 private:
  std::string Dispatch(const ServerRequest& r, std::string& note);
  std::string Enrol(const std::vector<std::string>& f, const ServerRequest& r, bool update, std::string& note);
  std::string Verify(const std::vector<std::string>& f, const ServerRequest& r, std::string& note);
  std::string Change(const std::vector<std::string>& f, std::string& note);
  // The best-scoring enrolled person whose templates match a probe.
  const Person* Identify(const ServerRequest& r, std::string& note);
  bool Matches(const ServerRequest& r, const Person& p, int* score, std::string& note);
  TemplateMatcher& MatcherFor(TemplateKind kind);
  void Reload();

  std::mutex mutex_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<TemplateMatcher> engine_, minutia_;
  RequestLog& log_;
  bool databaseDown_;
  std::vector<Person> cache_;
};

}  // namespace idserver
