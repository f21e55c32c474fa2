// Minutia templates (the device broker's 500-byte blocks) compared with
// ridgematch: the block's first 6 x count bytes are the scrambled template.
// Each is made plain once; comparisons run on their own state under the
// library's settings as they were when the server started.
#include <ridgematch_concurrent.h>

#include "matcher.h"

namespace idserver {
namespace {

constexpr size_t kRecordBytes = 6;

struct MinutiaPrepared : PreparedTemplate {
  std::shared_ptr<const ridge::PreparedMinutiae> minutiae;
};

class RidgeMatcher : public TemplateMatcher {
 public:
  RidgeMatcher() : settings_(ridge::MatchSettings::Current()) {}
  TemplateKind Kind() const override { return TemplateKind::Minutia; }
  std::string Description() const override { return "ridgematch"; }
  bool Available() const override { return true; }
  // Blocks whose count lies outside 4..60 or beyond their bytes cannot be read.
  std::shared_ptr<const PreparedTemplate> Prepare(const Template& t) override {
    if (t.kind != TemplateKind::Minutia || t.count < 0 || static_cast<size_t>(t.count) * kRecordBytes > t.bytes.size())
      return nullptr;
    auto p = std::make_shared<MinutiaPrepared>();
    p->minutiae = ridge::PrepareMinutiae(settings_, t.bytes.data(), t.count);
    if (!p->minutiae) return nullptr;
    return p;
  }
  MatchOutcome Compare(const PreparedTemplate& probe, const PreparedTemplate& enrolled) override {
    // The enrolled template is the fixed side, the probe is turned.
    const ridge::MinutiaeVerdict v = ridge::VerifyPrepared(settings_, *static_cast<const MinutiaPrepared&>(enrolled).minutiae,
                                                           *static_cast<const MinutiaPrepared&>(probe).minutiae);
    return {v.result == 1, v.score};
  }
  using TemplateMatcher::Compare;

 private:
  const ridge::MatchSettings settings_;
};

}  // namespace

std::unique_ptr<TemplateMatcher> MakeMinutiaMatcher() { return std::make_unique<RidgeMatcher>(); }

}  // namespace idserver
