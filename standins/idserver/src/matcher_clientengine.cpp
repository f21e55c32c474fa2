// Engine templates (the capture client's packed templates) compared with the
// client matching engine, prepared once and compared from any thread.
#include <clientengine/engine.h>
#include <clientengine/prepared.h>

#include <cmath>
#include <memory>

#include "matcher.h"

namespace idserver {
namespace {

// The search rule. The engine's own decision accepts a comparison scoring at
// least 48. Impostor scores above it thin out by a factor e about every 8
// points (measured over six million comparisons of synthetic fingers: 0.17%
// of impostors reach 48, 0.04% reach 60, 0.0004% reach 100). A search over N
// comparisons draws N impostors, so its best must clear 48 + 8 ln N for the
// chance of naming someone never enrolled to stay near one comparison's.
constexpr int kVerifyThreshold = 48;
constexpr double kImpostorTailScale = 8.0;

struct EnginePrepared : PreparedTemplate {
  std::shared_ptr<const clientengine::PreparedTemplate> engine;
};

class ClientEngineMatcher : public TemplateMatcher {
 public:
  ClientEngineMatcher() : initialised_(EngineInitialize() >= 0) {}
  ~ClientEngineMatcher() override {
    if (initialised_) EngineFinalize();
  }
  TemplateKind Kind() const override { return TemplateKind::Engine; }
  std::string Description() const override {
    return initialised_ ? "client matching engine" : "client matching engine failed to initialise: no-match";
  }
  bool Available() const override { return initialised_; }
  std::shared_ptr<const PreparedTemplate> Prepare(const Template& t) override {
    if (!initialised_ || t.kind != TemplateKind::Engine || t.bytes.empty()) return nullptr;
    auto p = std::make_shared<EnginePrepared>();
    p->engine = clientengine::PreparedTemplate::Prepare(t.bytes.data(), static_cast<int>(t.bytes.size()), nullptr);
    if (!p->engine) return nullptr;
    return p;
  }
  MatchOutcome Compare(const PreparedTemplate& probe, const PreparedTemplate& enrolled) override {
    EngineMatchResult record;
    record.size = ENGINE_MATCH_RESULT_SHORT;
    const int rc = clientengine::PreparedTemplate::Verify(*static_cast<const EnginePrepared&>(enrolled).engine,
                                                          *static_cast<const EnginePrepared&>(probe).engine, &record);
    if (rc != ENGINE_OK) return {};  // no match
    return {true, record.score};
  }
  int SearchThreshold(size_t comparisons) const override {
    if (comparisons <= 1) return 0;
    return static_cast<int>(std::ceil(kVerifyThreshold + kImpostorTailScale * std::log(static_cast<double>(comparisons))));
  }
  using TemplateMatcher::Compare;

 private:
  bool initialised_;
};

}  // namespace

std::unique_ptr<TemplateMatcher> MakeEngineMatcher() { return std::make_unique<ClientEngineMatcher>(); }

}  // namespace idserver
