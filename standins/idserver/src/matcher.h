// Template comparison, one implementation per template kind. An engine is
// compiled in only when its library is part of the build; without it the kind
// has a matcher that answers no-match and says so.
//
// A template is prepared once (decoded, and whatever the engine builds of a
// stored template) and then compared any number of times, from any number of
// threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "template_kind.h"

namespace idserver {

struct MatchOutcome {
  bool match = false;
  int score = 0;
};

// A template in the form its engine compares; each engine has its own.
class PreparedTemplate {
 public:
  virtual ~PreparedTemplate() = default;
};

class TemplateMatcher {
 public:
  virtual ~TemplateMatcher() = default;
  virtual TemplateKind Kind() const = 0;
  // The engine's name, or why there is none.
  virtual std::string Description() const = 0;
  // False for the stand-in that answers no-match because no engine is built in.
  virtual bool Available() const = 0;
  // The template ready for comparisons, or null when the engine cannot read it
  // (another kind, malformed bytes). Without an engine nothing can be judged,
  // so every template of the kind is taken.
  virtual std::shared_ptr<const PreparedTemplate> Prepare(const Template& t) = 0;
  // Compares a probe with an enrolled template, both prepared by this matcher.
  // Safe from many threads at once.
  virtual MatchOutcome Compare(const PreparedTemplate& probe, const PreparedTemplate& enrolled) = 0;

  // The score the best person of a search over `comparisons` comparisons must
  // reach besides matching, so that the chance of naming someone who was never
  // enrolled stays near one comparison's false-match rate however many persons
  // are enrolled. 0: the comparison's own decision alone.
  virtual int SearchThreshold(size_t comparisons) const {
    (void)comparisons;
    return 0;
  }

  // Prepares both and compares them; a template that cannot be read never matches.
  MatchOutcome Compare(const Template& probe, const Template& enrolled);
};

// The matcher of each kind in this build.
std::unique_ptr<TemplateMatcher> MakeEngineMatcher();
std::unique_ptr<TemplateMatcher> MakeMinutiaMatcher();

// The no-match answerer for a kind whose engine is not built in.
std::unique_ptr<TemplateMatcher> MakeUnavailableMatcher(TemplateKind kind, std::string why);

}  // namespace idserver
