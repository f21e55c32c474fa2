// Template comparison, one implementation per template kind. An engine is
// compiled in only when its library is part of the build; without it the kind
// has a matcher that answers no-match and says so.
#pragma once

#include <memory>
#include <string>

#include "template_kind.h"

namespace idserver {

struct MatchOutcome {
  bool match = false;
  int score = 0;
};

class TemplateMatcher {
 public:
  virtual ~TemplateMatcher() = default;
  virtual TemplateKind Kind() const = 0;
  // The engine's name, or why there is none.
  virtual std::string Description() const = 0;
  // False for the stand-in that answers no-match because no engine is built in.
  virtual bool Available() const = 0;
  // Compares a probe with an enrolled template of the same kind; malformed
  // templates never match.
  virtual MatchOutcome Compare(const Template& probe, const Template& enrolled) = 0;
};

// The matcher of each kind in this build.
std::unique_ptr<TemplateMatcher> MakeEngineMatcher();
std::unique_ptr<TemplateMatcher> MakeMinutiaMatcher();

// The no-match answerer for a kind whose engine is not built in.
std::unique_ptr<TemplateMatcher> MakeUnavailableMatcher(TemplateKind kind, std::string why);

}  // namespace idserver
