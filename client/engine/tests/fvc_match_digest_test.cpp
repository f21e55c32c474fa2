// Pins the matcher's output on FVC2002 sample prints: the full result record of
// every pair of templates under every scanner profile and parameter set and
// under the optional modes, and the merged templates, each folded into one
// digest, must not change when the matcher is reworked for speed.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clientengine/engine.h"
#include "context.h"
#include "fvc_prints.h"
#include "matcher.h"
#include "sample_prints.h"

namespace {

using Bytes = std::vector<uint8_t>;

// FNV-1a over everything added.
struct RunningDigest {
  // The value starts as the digest of no bytes, and each Add chains onto the running value, so the
  // order in which data is added changes the result.
  unsigned long long value = fp_testing::Fnv1a(nullptr, 0);
  void Add(const void* data, size_t size) { value = fp_testing::Fnv1a(data, size, value); }
};

std::vector<Bytes> Templates() {
  std::vector<Bytes> out;
  // Fingers 101 and 102 of both databases, 3 impressions each, make 12 prints in order, so every
  // run of 3 consecutive templates is one finger.
  for (clientengine::testing::FvcPrint& p : clientengine::testing::LoadFvcPrints(101, 102, 3)) {
    Bytes t(ENGINE_TEMPLATE_CAPACITY);
    int size = 0;
    EngineExtract(p.width, p.height, p.pixels.data(), 500, t.data(), &size, nullptr);
    // A failed extraction leaves an empty template instead of a negative size.
    t.resize(size > 0 ? size_t(size) : 0);
    out.push_back(t);
  }
  return out;
}

// BuildContext takes profile and selector, and adjust then edits the built context to switch on
// one optional mode.
struct Variant {
  const char* name;
  int profile, selector;
  void (*adjust)(EngineContext&);
};

// Leaves the built context as it is.
void None(EngineContext&) {}

TEST(FvcMatchDigests, EveryPairGivesItsRecordedResultUnderEveryContext) {
  ASSERT_GE(EngineInitialize(), 0);
  const std::vector<Bytes> templates = Templates();
  ASSERT_EQ(templates.size(), 12u) << "sample prints missing";

  std::vector<Variant> variants;
  int profiles = 0;
  const clientengine::ScannerProfile* table = clientengine::ScannerProfiles(&profiles);
  for (int p = 0; p < profiles; ++p)
    for (int selector : {0, 256}) variants.push_back({table[p].name, table[p].id, selector, None});
  // Lambdas without captures convert to the plain function pointer that adjust holds.
  variants.push_back({"selection 0", 0, 256, [](EngineContext& c) { c.pairSelectionMode = 0; }});
  variants.push_back({"selection 1", 0, 256, [](EngineContext& c) { c.pairSelectionMode = 1; }});
  variants.push_back({"second pass", 0, 256, [](EngineContext& c) { c.secondPassMode = 1; }});
  variants.push_back({"grids and headers", 0, 256, [](EngineContext& c) { c.useGrids = c.useHeaders = 1; }});
  variants.push_back({"scale search", 0, 256, [](EngineContext& c) { c.scaleSearch = 1; }});
  variants.push_back({"raw score", 0, 256, [](EngineContext& c) { c.returnRawScore = 1; }});

  RunningDigest all;
  int matches = 0;
  auto record = std::make_unique<EngineMatchResult>();
  for (const Variant& v : variants) {
    EngineContext c;
    clientengine::BuildContext(c, v.profile, v.selector);
    v.adjust(c);
    for (const Bytes& a : templates)
      for (const Bytes& b : templates) {
        // Zeroing the record before each call means bytes that Verify leaves unwritten still hash
        // the same on every run.
        std::memset(record.get(), 0, sizeof(EngineMatchResult));
        record->size = ENGINE_MATCH_RESULT_FULL;
        const int code = EngineVerifySized(a.data(), int(a.size()), b.data(), int(b.size()), record.get(), &c);
        all.Add(&code, sizeof code);
        all.Add(record.get(), sizeof(EngineMatchResult));
        // Only a return code of 0 counts as a match.
        matches += code == 0;
      }
    // The captures of each finger merged.
    for (size_t first = 0; first + 3 <= templates.size(); first += 3) {
      const unsigned char* three[3] = {templates[first].data(), templates[first + 1].data(),
                                       templates[first + 2].data()};
      const int lengths[3] = {int(templates[first].size()), int(templates[first + 1].size()),
                              int(templates[first + 2].size())};
      Bytes merged(ENGINE_TEMPLATE_CAPACITY);
      int size = 0;
      const int code = EngineGeneralizeSized(3, three, lengths, merged.data(), &size, &c);
      all.Add(&code, sizeof code);
      all.Add(&size, sizeof size);
      if (size > 0) all.Add(merged.data(), size_t(size));
    }
    // Releases the matcher state kept in c before the next variant builds a fresh context.
    clientengine::FreeMatcherState(c);
  }
  EngineFinalize();
  EXPECT_EQ(matches, 1800);
  EXPECT_EQ(all.value, 15585272250941652675ull);
}

}  // namespace
