// Engine templates (the capture client's packed templates) compared with the
// client matching engine.
#include <clientengine/engine.h>

#include <memory>

#include "matcher.h"

namespace idserver {
namespace {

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
  // The engine is not safe for two threads: the contract calls one comparison at a time.
  MatchOutcome Compare(const Template& probe, const Template& enrolled) override {
    if (!initialised_ || probe.kind != TemplateKind::Engine || enrolled.kind != TemplateKind::Engine ||
        probe.bytes.empty() || enrolled.bytes.empty())
      return {};
    record_->size = ENGINE_MATCH_RESULT_SHORT;
    int rc = EngineVerifySized(enrolled.bytes.data(), static_cast<int>(enrolled.bytes.size()), probe.bytes.data(),
                               static_cast<int>(probe.bytes.size()), record_.get(), nullptr);
    if (rc != ENGINE_OK) return {};  // no match, or a malformed template
    return {true, record_->score};
  }

 private:
  bool initialised_;
  std::unique_ptr<EngineMatchResult> record_ = std::make_unique<EngineMatchResult>();
};

}  // namespace

std::unique_ptr<TemplateMatcher> MakeEngineMatcher() { return std::make_unique<ClientEngineMatcher>(); }

}  // namespace idserver
