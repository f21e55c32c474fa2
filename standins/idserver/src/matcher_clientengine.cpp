// Engine templates (the capture client's packed templates) compared with the
// client matching engine, prepared once and compared from any thread.
#include <clientengine/engine.h>
#include <clientengine/prepared.h>

#include <memory>

#include "matcher.h"

namespace idserver {
namespace {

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
  using TemplateMatcher::Compare;

 private:
  bool initialised_;
};

}  // namespace

std::unique_ptr<TemplateMatcher> MakeEngineMatcher() { return std::make_unique<ClientEngineMatcher>(); }

}  // namespace idserver
