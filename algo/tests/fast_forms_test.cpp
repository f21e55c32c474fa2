// The faster forms of the extractor's stages give the same bytes as their
// plain forms, on the sample prints and on maps that use every direction code
// and period.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "enhance/enhance.h"
#include "ext/parameters.h"
#include "ext/preprocess.h"
#include "ext/ridge_filters.h"
#include "ext/thinning.h"
#include "fvc_images.h"

namespace ridge::enhance {
namespace {

// The working crop of a print and its block directions and periods as the
// enhancement path makes them, before any filtering.
struct Inputs {
  std::string name;
  Plane image;
  BlockMap codes, periods;
};

// `count` prints spread evenly over the sample set (both databases).
std::vector<Inputs> PrintInputs(size_t count = 20) {
  std::vector<Inputs> all;
  const auto prints = testing::LoadPrints(1);
  const size_t step = std::max<size_t>(1, prints.size() / std::max<size_t>(1, count));
  for (size_t i = 0; i < prints.size() && all.size() < count; i += step) {
    const auto& print = prints[i];
    Inputs in;
    in.name = print.name;
    std::memcpy(in.image.data(), print.image.pixels + ext::kCropTop * ext::kW, ext::kPixels);
    BlockMap estimated, smoothed;
    EstimateBlockDirections(in.image, estimated);
    SmoothDirectionMap(estimated, smoothed);
    in.codes = smoothed;
    EstimateRidgePeriods(in.image, in.periods, in.codes);
    all.push_back(in);
  }
  return all;
}

// The prints' inputs, and each once more with every code (and the
// background) and every period, block by block.
std::vector<Inputs> CodedInputs() {
  std::vector<Inputs> all = PrintInputs();
  const size_t prints = all.size();
  for (size_t i = 0; i < prints; ++i) {
    Inputs in = all[i];
    in.name += " with every code";
    for (int by = 0; by < ext::kBH; ++by)
      for (int bx = 0; bx < ext::kBW; ++bx) {
        in.codes.at(bx, by) = (bx + 3 * by) % 9 == 8 ? ext::kBackground : uint8_t((bx + 3 * by) % 9);
        in.periods.at(bx, by) = uint8_t(4 + (bx * 7 + by) % 11);
      }
    all.push_back(in);
  }
  return all;
}

TEST(FastForms, DirectionalFilterMatchesThePixelForm) {
  const auto inputs = CodedInputs();
  ASSERT_GE(inputs.size(), 20u) << "sample prints missing";
  for (const Inputs& in : inputs) {
    SCOPED_TRACE(in.name);
    Plane vector, plain;
    std::fill(vector.px.begin(), vector.px.end(), 77);
    plain = vector;
    BlockMap vectorPeriods = in.periods, plainPeriods = in.periods;
    FilterByRidgeDirection(in.image, vector, in.codes, vectorPeriods);
    FilterByRidgeDirectionByPixel(in.image, plain, in.codes, plainPeriods);
    ASSERT_EQ(vector.px, plain.px);
    ASSERT_EQ(vectorPeriods.v, plainPeriods.v);
  }
}

TEST(FastForms, BlockDirectionsMatchThePlainForm) {
  auto prints = PrintInputs();
  ASSERT_GE(prints.size(), 10u) << "sample prints missing";
  // Besides the prints, the largest gradients there are: black and white
  // stripes two pixels wide, across and along the rows and diagonally.
  for (int kind = 0; kind < 3; ++kind) {
    Inputs in;
    in.name = "stripes " + std::to_string(kind);
    for (int y = 0; y < ext::kH; ++y)
      for (int x = 0; x < ext::kW; ++x)
        in.image.at(x, y) = ((kind == 0 ? x : kind == 1 ? y : x + y) / 2) % 2 ? 255 : 0;
    prints.push_back(in);
  }
  for (const Inputs& in : prints) {
    SCOPED_TRACE(in.name);
    BlockMap fast, plain;
    EstimateBlockDirections(in.image, fast);
    EstimateBlockDirectionsPlain(in.image, plain);
    ASSERT_EQ(fast.v, plain.v);
  }
}

TEST(FastForms, RidgeSmoothingAndBinarisationMatchThePlainForms) {
  const auto inputs = CodedInputs();
  ASSERT_GE(inputs.size(), 20u) << "sample prints missing";
  for (const Inputs& in : inputs) {
    SCOPED_TRACE(in.name);
    Plane fast = in.image, plain = in.image;
    ext::SmoothAlongRidges(in.image, fast, in.codes);
    ext::SmoothAlongRidgesPlain(in.image, plain, in.codes);
    ASSERT_EQ(fast.px, plain.px);
    BlockMap fastCodes = in.codes, plainCodes = in.codes;
    ext::RemapDirectionCodes(fastCodes);
    ext::RemapDirectionCodes(plainCodes);
    ext::BinarizeByDirection(in.image, fast, fastCodes);
    ext::BinarizeByDirectionPlain(in.image, plain, plainCodes);
    ASSERT_EQ(fast.px, plain.px);
    ASSERT_EQ(fastCodes.v, plainCodes.v);
  }
}

TEST(FastForms, BlockPeriodsMatchThePlainFormForEveryBlockAndCode) {
  const auto prints = PrintInputs(4);
  ASSERT_EQ(prints.size(), 4u) << "sample prints missing";
  for (const Inputs& in : prints) {
    SCOPED_TRACE(in.name);
    for (int by = 0; by < ext::kBH; ++by)
      for (int bx = 0; bx < ext::kBW; ++bx)
        for (int code = 0; code < 8; ++code)
          ASSERT_EQ(EstimateBlockPeriod(in.image, bx, by, code), EstimateBlockPeriod(in.image, bx, by, code, true))
              << bx << ", " << by << " code " << code;
  }
}

TEST(FastForms, BoxFilterMatchesThePlainFormAtEverySizeAndRadius) {
  struct Map {
    std::string name;
    int width, height;
    std::vector<uint8_t> cells;
  };
  std::vector<Map> maps;
  for (const Inputs& in : PrintInputs(4)) maps.push_back({in.name, ext::kW, ext::kH, in.image.px});
  // Maps of the block grid's size and smaller ones than the windows, with
  // saturated cells among the others.
  unsigned seed = 11;
  for (auto [width, height] : {std::pair{32, 36}, {1, 1}, {3, 2}, {2, 7}, {11, 4}, {13, 13}}) {
    Map map{std::to_string(width) + " x " + std::to_string(height), width, height, {}};
    for (int i = 0; i < width * height; ++i) {
      seed = seed * 1103515245u + 12345u;
      map.cells.push_back(i % 5 == 0 ? 255 : uint8_t(seed >> 24));
    }
    maps.push_back(map);
  }
  for (const Map& map : maps)
    for (int radius = 0; radius <= 6; ++radius) {
      SCOPED_TRACE(map.name + " radius " + std::to_string(radius));
      std::vector<uint8_t> fast = map.cells, plain = map.cells;
      BoxFilter(fast.data(), map.width, map.height, radius);
      BoxFilterPlain(plain.data(), map.width, map.height, radius);
      ASSERT_EQ(fast, plain);
    }
}

TEST(FastForms, ThinningMatchesThePlainForm) {
  const auto prints = PrintInputs(6);
  ASSERT_EQ(prints.size(), 6u) << "sample prints missing";
  for (const Inputs& in : prints)
    for (int filter = 0; filter <= 1; ++filter) {
      SCOPED_TRACE(in.name + " filter " + std::to_string(filter));
      Plane grey = in.image;
      ext::Preprocessed pre;
      if (filter == 0) ext::PreprocessClassic(grey, 24, pre);
      else ASSERT_TRUE(ext::PreprocessEnhanced(grey, 24, false, pre));
      Plane fastWork = pre.ridges, plainWork = pre.ridges;
      const Plane fast = ext::Thin(fastWork), plain = ext::ThinPlain(plainWork);
      ASSERT_EQ(fast.px, plain.px);
      ASSERT_EQ(fastWork.px, plainWork.px) << "the work space too";
    }
}

}  // namespace
}  // namespace ridge::enhance
