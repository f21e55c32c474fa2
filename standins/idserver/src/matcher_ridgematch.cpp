// Minutia templates (the device broker's 500-byte blocks) compared with
// ridgematch: the block's first 6 x count bytes are the scrambled template.
#include <ridgematch.h>

#include "matcher.h"

namespace idserver {
namespace {

constexpr int kMinMinutiae = 4;
constexpr int kMaxMinutiae = 60;
constexpr size_t kRecordBytes = 6;

bool WellFormed(const Template& t) {
  return t.kind == TemplateKind::Minutia && t.count >= kMinMinutiae && t.count <= kMaxMinutiae &&
         static_cast<size_t>(t.count) * kRecordBytes <= t.bytes.size();
}

class RidgeMatcher : public TemplateMatcher {
 public:
  TemplateKind Kind() const override { return TemplateKind::Minutia; }
  std::string Description() const override { return "ridgematch"; }
  bool Available() const override { return true; }
  // ridgematch keeps process-wide state: the contract calls one comparison at a time.
  MatchOutcome Compare(const Template& probe, const Template& enrolled) override {
    if (!WellFormed(probe) || !WellFormed(enrolled)) return {};
    int r = ridgematchVerifyMinutiae(enrolled.bytes.data(), enrolled.count, probe.bytes.data(), probe.count);
    return {r == 1, ridgematchGetScoreAfter()};
  }
};

}  // namespace

std::unique_ptr<TemplateMatcher> MakeMinutiaMatcher() { return std::make_unique<RidgeMatcher>(); }

}  // namespace idserver
