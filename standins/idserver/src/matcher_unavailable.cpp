/*
 * Holds the Template-level Compare shared by every matcher, and the matcher that answers no-match
 * for a kind whose engine is missing. The two factories at the end fall back to that matcher only
 * when the build does not define IDSERVER_HAS_CLIENTENGINE or IDSERVER_HAS_RIDGEMATCH.
 */
#include "matcher.h"

namespace idserver {

// Both templates are prepared on every call, so repeated comparisons should prepare once and use
// the prepared form; a null from either side gives no match with score 0.
MatchOutcome TemplateMatcher::Compare(const Template& probe, const Template& enrolled) {
  auto p = Prepare(probe), e = Prepare(enrolled);
  if (!p || !e) return {};
  return Compare(*p, *e);
}

namespace {

class UnavailableMatcher : public TemplateMatcher {
 public:
  UnavailableMatcher(TemplateKind kind, std::string why) : kind_(kind), why_(std::move(why)) {}
  TemplateKind Kind() const override { return kind_; }
  std::string Description() const override { return why_; }
  bool Available() const override { return false; }
  // Every template of its own kind gets the same empty object, so enrolment accepts it although
  // nothing can match; a template of another kind gets null.
  std::shared_ptr<const PreparedTemplate> Prepare(const Template& t) override {
    if (t.kind != kind_) return nullptr;
    static const auto kTaken = std::make_shared<const PreparedTemplate>();
    return kTaken;
  }
  // Always no match with score 0, whatever the inputs.
  MatchOutcome Compare(const PreparedTemplate&, const PreparedTemplate&) override { return {}; }
  using TemplateMatcher::Compare;

 private:
  TemplateKind kind_;
  std::string why_;
};

}  // namespace

std::unique_ptr<TemplateMatcher> MakeUnavailableMatcher(TemplateKind kind, std::string why) {
  return std::make_unique<UnavailableMatcher>(kind, std::move(why));
}

#ifndef IDSERVER_HAS_CLIENTENGINE
std::unique_ptr<TemplateMatcher> MakeEngineMatcher() {
  return MakeUnavailableMatcher(TemplateKind::Engine,
                                "client matching engine not built in: engine templates answer no-match");
}
#endif

#ifndef IDSERVER_HAS_RIDGEMATCH
std::unique_ptr<TemplateMatcher> MakeMinutiaMatcher() {
  return MakeUnavailableMatcher(TemplateKind::Minutia, "ridgematch not built in: minutia templates answer no-match");
}
#endif

}  // namespace idserver
