// The library's entry points: plain functions over the process-wide parameter
// block. Every call works on state of its own, so calls may run from many
// threads at once as long as no one changes the settings meanwhile.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "capdev/analysis.h"
#include "config.h"
#include "extract.h"
#include "match_side.h"
#include "matcher.h"
#include "quality.h"
#include "template_format.h"

using namespace capan;

namespace {

// Guards the process-wide parameter block, but only across the quality calls in this file.
std::mutex gQualityLock;

// The output buffers must hold at least 250 bytes. Longer text is cut at 249 characters, and a
// null buffer is skipped.
void Copy(char* out, const char* text) {
  if (!out) return;
  std::strncpy(out, text, 249);
  out[249] = '\0';
}

// Reads packed word i after the header, with the least significant byte first.
uint32_t Word(const unsigned char* t, int i) {
  const unsigned char* p = t + kTemplateHeaderSize + 4 * i;
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

extern "C" {

// Any exception becomes -1.
int qualityReadConfig(const char* file) {
  try {
    return qualityConfigure(file);
  } catch (...) {
    return -1;
  }
}

int qualityScore(const unsigned char* pixels, int rows, int cols) {
  return qualityScoreEx(pixels, rows, cols, nullptr, nullptr, nullptr, nullptr);
}

int qualityScoreEx(const unsigned char* pixels, int rows, int cols, int* accepted, float* score, char* condition,
                   char* advice) {
  try {
    if (!pixels || rows <= 0 || cols <= 0) return CAPAN_NOT_EVALUATED;
    // Builds row pointers into the caller's contiguous buffer, row i starting at byte i*cols.
    std::vector<uint8_t*> table(rows);
    for (int i = 0; i < rows; ++i) table[i] = const_cast<uint8_t*>(pixels) + static_cast<size_t>(i) * cols;
    // The evaluation works on its own copy of the settings; its outputs go back
    // into the process-wide block, under a lock, as the last evaluation's.
    AlgParams params;
    {
      std::lock_guard lock(gQualityLock);
      // The copy is taken under the lock, so a concurrent write-back never appears half done.
      params = *algParams();
    }
    QualityResult result{};
    const QualityResult* r = qualityEvaluate(table.data(), rows, cols, params, result);
    // The blur and scale results are written back unless the image was too small to evaluate.
    if (r->accepted != kQualityTooSmall) {
      std::lock_guard lock(gQualityLock);
      AlgParams& shared = *algParams();
      shared.scaleX = params.scaleX, shared.scaleY = params.scaleY, shared.background = params.background;
      shared.lightblur = params.lightblur, shared.darkblur = params.darkblur;
    }
    const bool evaluated = r->accepted != kQualityTooSmall && r->accepted != kQualityNoMemory;
    // A failed evaluation reports no condition of its own, never the previous one.
    Copy(condition, evaluated ? r->conditionText : "");
    Copy(advice, evaluated ? r->adviceText : "");
    if (score) *score = r->score;
    if (accepted) *accepted = r->accepted;
    if (r->accepted == kQualityTooSmall) return CAPAN_NOT_EVALUATED;
    if (r->accepted == kQualityNoMemory) return -1;
    // A rejected image returns its condition code negated.
    if (r->accepted != 1) return -r->conditionCode;
    // An accepted image returns its score scaled by 200, so a score of 0.5 returns 100.
    return static_cast<int>(r->score * 200);
  } catch (const std::bad_alloc&) {
    return -1;
  } catch (...) {
    return -1;
  }
}

int minuReadConfig(const char* file) {
  try {
    AlgParams* p = algParams();
    return minuConfigure(file, p);
  } catch (...) {
    return -1;
  }
}

// The extraction overwrites the caller's pixel buffer: it inverts it, then rewrites it.
int minuExtract(unsigned char* pixels, int rows, int cols, unsigned char* tmpl, int* count, unsigned char* picture,
                int flags, int format, int maxCount) {
  if (count) *count = 0;
  if (!pixels || rows <= 0 || cols <= 0) return kErrImageSize;
  std::vector<uint8_t*> image, pic;
  try {
    image.resize(rows);
  } catch (...) {
    // Each failure to allocate a row table has its own code: -100 for the image, -101 for the
    // picture. Any exception during extraction gives kErrGrid.
    return -100;
  }
  try {
    if (picture) pic.resize(rows);
  } catch (...) {
    return -101;
  }
  for (int i = 0; i < rows; ++i) {
    image[i] = pixels + static_cast<size_t>(i) * cols;
    if (picture) pic[i] = picture + static_cast<size_t>(i) * cols;
  }
  try {
    return minuExtractImage(image.data(), rows, cols, *algParams(), tmpl, count, picture ? pic.data() : nullptr,
                            format, flags, maxCount);
  } catch (...) {
    return kErrGrid;
  }
}

int minuTemplateSize(const unsigned char* tmpl, int n) { return capan::minuTemplateSize(tmpl, n); }

int minuTemplateValidate(const unsigned char* tmpl, size_t size, int n) { return minuTemplateCheck(tmpl, size, n); }

// A buffer exactly as large as the image is taken as an image, and one larger than the template
// maximum is refused. Any other buffer counts as a template only if its check returns 0.
int minuBufferIsTemplate(const unsigned char* buf, size_t size, size_t imageBytes) {
  if (!buf || size == imageBytes || size > CAPAN_MAX_TEMPLATE_BYTES) return 0;
  return minuTemplateCheck(buf, size, -1) == 0 ? 1 : 0;
}

// Counts b's minutiae that have some minutia in a whose first two 9-bit fields each differ by less
// than 7 and whose angles differ by less than 10. The angle is a signed 9-bit field at bit 20, so
// 0x1FF reads as -1, and the difference does not wrap. The result is 1 when more than a quarter of
// b matched: for nb = 10, 3 are needed.
int matchLatentCompare(const unsigned char* a, int na, const unsigned char* b, int nb) {
  if (!a || !b || nb <= 0) return 0;
  int found = 0;
  for (int j = 0; j < nb; ++j) {
    const uint32_t wb = Word(b, j);
    for (int i = 0; i < na; ++i) {
      const uint32_t wa = Word(a, i);
      auto field = [](uint32_t w, int shift) { return static_cast<int>((w >> shift) & 0x1FF); };
      auto angle = [](uint32_t w) {
        int v = static_cast<int>((w >> 20) & 0x1FF);
        return v & 0x100 ? v - 512 : v;
      };
      if (std::abs(field(wa, 0) - field(wb, 0)) < 7 && std::abs(field(wa, 9) - field(wb, 9)) < 7 &&
          std::abs(angle(wa) - angle(wb)) < 10) {
        ++found;
        break;
      }
    }
  }
  return found > nb / 4 ? 1 : 0;
}

int matchSetSecurityLevel(int level) {
  // Levels outside 1 to 5 fall back to 3. The return value is the level the shared block then
  // holds.
  matchSetThresholds(level >= 1 && level <= 5 ? level : 3);
  return algParams()->securityLevel;
}

int matchTemplates(unsigned char* a, int na, unsigned char* b, int nb) {
  try {
    const AlgParams& p = *algParams();
    // Both templates are decoded whenever given: decoding converts a buffer's byte order.
    auto sides = std::make_unique<MatchSide[]>(2);
    PrepareSide(a, na, p, sides[0]);
    // A missing or empty b gives 0, but only after a has been decoded.
    if (!b || nb < 1) return 0;
    PrepareSide(b, nb, p, sides[1]);
    return MatchSides(sides[0], sides[1], p);
  } catch (...) {
    return 0;
  }
}

int matchTemplatesChecked(unsigned char* a, size_t sizeA, int na, unsigned char* b, size_t sizeB, int nb) {
  // A side with a count below 1 skips the check, and matchTemplates treats that side as empty.
  if (na >= 1 && minuTemplateCheck(a, sizeA, na) != 0) return CAPAN_BAD_TEMPLATE;
  if (nb >= 1 && minuTemplateCheck(b, sizeB, nb) != 0) return CAPAN_BAD_TEMPLATE;
  return matchTemplates(a, na, b, nb);
}

int matchReadConfig(const char* file) {
  try {
    return matchConfigure(file);
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
