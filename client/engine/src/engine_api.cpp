// The five entry points over the reference-counted default context.
#include <cstdlib>
#include <memory>
#include <new>

#include "clientengine/engine.h"
#include "clientengine/prepared.h"
#include "context.h"
#include "extraction.h"
#include "feature_set.h"
#include "generalisation.h"
#include "matcher.h"

namespace clientengine {
namespace {

// Counts EngineInitialize calls not yet matched by EngineFinalize; the default context exists
// exactly while this is above zero.
int g_referenceCount = 0;
EngineContext* g_defaultContext = nullptr;

// A null context falls back to the shared default, itself null before the first EngineInitialize
// or after the last EngineFinalize, which callers see as ENGINE_E_NOTINITIALIZED.
EngineContext* Resolve(EngineContext* context) { return context ? context : g_defaultContext; }

// Runs `body`, answering allocation failures and anything else thrown with a code.
template <typename Body>
int Guarded(Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return ENGINE_E_NOMEMORY;
  } catch (...) {
    return ENGINE_E_NOMEMORY;
  }
}

// Packs into the caller's buffer (a null buffer is the packer's ENGINE_E_NULLARGUMENT);
// the size is the length, or the packer's negative code when packing failed.
int PackInto(const FeatureSet& set, unsigned char* out, int* sizeOut) {
  // The capacity bound turns a set that would pack to more than ENGINE_TEMPLATE_CAPACITY bytes
  // into ENGINE_E_OUTOFRANGE.
  const int packed = PackTemplate(set, out, ENGINE_TEMPLATE_CAPACITY);
  *sizeOut = packed;
  return packed;
}

}  // namespace

PreparedTemplate::PreparedTemplate() = default;
PreparedTemplate::~PreparedTemplate() = default;

// Works only on the default context; on failure it returns null and reports the code through
// `code` when one is given.
std::shared_ptr<const PreparedTemplate> PreparedTemplate::Prepare(const unsigned char* data, int length, int* code) {
  int rc = ENGINE_OK;
  std::shared_ptr<PreparedTemplate> out;
  if (!g_defaultContext) {
    rc = ENGINE_E_NOTINITIALIZED;
  } else if (!data) {
    rc = ENGINE_E_NULLARGUMENT;
  } else {
    rc = Guarded([&] {
      std::shared_ptr<PreparedTemplate> t(new PreparedTemplate());
      t->side_ = std::make_unique<PreparedSide>();
      if (int made = PrepareSide(*g_defaultContext, data, length, *t->side_); made < 0) return made;
      // The template is published only after PrepareSide succeeds, so a partly prepared side is
      // dropped with `t`.
      out = std::move(t);
      return int(ENGINE_OK);
    });
  }
  if (code) *code = rc;
  return rc == ENGINE_OK ? out : nullptr;
}

int PreparedTemplate::Verify(const PreparedTemplate& stored, const PreparedTemplate& probe, EngineMatchResult* result) {
  if (!g_defaultContext) return ENGINE_E_NOTINITIALIZED;
  return Guarded([&] { return VerifyPreparedSides(*g_defaultContext, *stored.side_, *probe.side_, result); });
}

}  // namespace clientengine

using namespace clientengine;

extern "C" {

int EngineInitialize(void) {
  if (g_referenceCount == 0) {
    // The context lives in raw aligned storage built with placement new, so EngineFinalize must
    // run the destructor and then free() rather than delete.
    auto* context = static_cast<EngineContext*>(std::aligned_alloc(alignof(EngineContext), sizeof(EngineContext)));
    if (!context) return ENGINE_E_NOMEMORY;
    new (context) EngineContext();
    BuildContext(*context, 0, 256);
    g_defaultContext = context;
  }
  // Returns the count before this call: 0 for the call that built the context, then 1, 2 and so
  // on.
  return g_referenceCount++;
}

int EngineFinalize(void) {
  if (g_referenceCount == 0) return ENGINE_E_NOTINITIALIZED;
  // Only the call that drops the count to zero tears the context down; for example, two
  // initialises and one finalise return 1 and leave it alive.
  if (--g_referenceCount == 0) {
    FreeMatcherState(*g_defaultContext);
    g_defaultContext->~EngineContext();
    std::free(g_defaultContext);
    g_defaultContext = nullptr;
  }
  return g_referenceCount;
}

int EngineExtract(int width, int height, unsigned char* pixels, int dpi, unsigned char* templateOut, int* sizeOut,
                  EngineContext* context) {
  EngineContext* c = Resolve(context);
  if (!c) return ENGINE_E_NOTINITIALIZED;
  if (!sizeOut || !pixels) return ENGINE_E_NULLARGUMENT;
  return Guarded([&] {
    auto set = std::make_unique<FeatureSet>();
    const int extracted = ExtractFeatures(width, height, pixels, dpi, *set, *c);
    // The low-quality warning is negative yet still produces a template; any other negative result
    // stops before packing.
    if (extracted < 0 && extracted != ENGINE_W_LOWQUALITY) return extracted;
    const int packed = PackInto(*set, templateOut, sizeOut);
    // On success the extraction result passes through, so a packed template can come back with
    // ENGINE_W_LOWQUALITY or, under the raw-quality switch, the quality value.
    return packed < 0 ? packed : extracted;
  });
}

int EngineVerifySized(const unsigned char* templateA, int lengthA, const unsigned char* templateB, int lengthB,
                      EngineMatchResult* result, EngineContext* context) {
  EngineContext* c = Resolve(context);
  if (!c) return ENGINE_E_NOTINITIALIZED;
  return Guarded([&] {
    // Matcher state is ensured on each call before any argument checks, and its failure code is
    // returned unchanged.
    if (int made = EnsureMatcherState(*c); made < 0) return made;
    return VerifyTemplates(*c, templateA, lengthA, templateB, lengthB, result);
  });
}

int EngineVerify(const unsigned char* templateA, const unsigned char* templateB, EngineMatchResult* result,
                 EngineContext* context) {
  return EngineVerifySized(templateA, ENGINE_TEMPLATE_CAPACITY, templateB, ENGINE_TEMPLATE_CAPACITY, result,
                           context);
}

int EngineGeneralizeSized(int count, const unsigned char* const* templates, const int* lengths,
                          unsigned char* templateOut, int* sizeOut, EngineContext* context) {
  EngineContext* c = Resolve(context);
  if (!c) return ENGINE_E_NOTINITIALIZED;
  return Guarded([&] {
    if (int made = EnsureMatcherState(*c); made < 0) return made;
    // Exactly three captures are merged; any other count is rejected, but only after the matcher
    // state is ensured.
    if (count != 3) return int(ENGINE_E_OUTOFRANGE);
    if (!templates || !sizeOut) return int(ENGINE_E_NULLARGUMENT);
    std::unique_ptr<FeatureSet> sets[3];
    for (int i = 0; i < 3; ++i) {
      sets[i] = std::make_unique<FeatureSet>();
      if (!templates[i]) return int(ENGINE_E_NULLARGUMENT);
      // A null `lengths` array makes every template read as ENGINE_TEMPLATE_CAPACITY bytes, which
      // the unsized entry point relies on.
      const int length = lengths ? lengths[i] : ENGINE_TEMPLATE_CAPACITY;
      if (int decoded = UnpackTemplate(templates[i], length, *sets[i]); decoded < 0) return decoded;
    }
    auto merged = std::make_unique<FeatureSet>();
    const int reference = MergeCaptures(*c, *sets[0], *sets[1], *sets[2], *merged);
    if (reference < 0) return reference;
    const int packed = PackInto(*merged, templateOut, sizeOut);
    // The merge's non-negative result is the success value when packing works.
    return packed < 0 ? packed : reference;
  });
}

int EngineGeneralize(int count, const unsigned char* const* templates, unsigned char* templateOut, int* sizeOut,
                     EngineContext* context) {
  return EngineGeneralizeSized(count, templates, nullptr, templateOut, sizeOut, context);
}

}  // extern "C"
