// The exported C interface of the extraction library.
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/guarded.h"
#include "common/scramble.h"
#include "ext/background_clear.h"
#include "ext/extractor.h"
#include "ext/iso_record.h"
#include "ext/legacy_parameters.h"
#include "ext/parameters.h"
#include "common/quality.h"
#include "ext/settings.h"
#include "ext/views.h"
#include "legacy/extractor.h"
#include "legacy/prefilter.h"
#include "ridgext.h"

using namespace ridge;
using namespace ridge::ext;

namespace {

// Results below this count, including 0 and negative codes, trigger the second attempt in
// ridgextGetMinutiae.
constexpr int kRetryBelow = 11;
// Limits, in records, on the max argument of both ridgextGetMinutiae calls and on ridgextAlloc's
// n.
constexpr int kAllocMin = 20, kAllocMax = 60;

// The current extractor with the segmentation threshold given; records are
// malloc-ed for xtrfree.
int Extract(const SensorImage* image, int threshold, MinutiaRecord** out) {
  *out = nullptr;
  State& state = GetState();
  const int mode = state.mode;
  std::unique_ptr<SensorImage> cleared;
  std::vector<uint8_t> crop;
  // A failure to allocate the work buffers is reported as bad input.
  try {
    cleared = std::make_unique<SensorImage>();
    crop.resize(kPixels);
  } catch (const std::bad_alloc&) {
    return kErrBadInput;
  }
  bool clearedRan = false;
  // Background clearing needs the swipe S1 flag and a bound entry; its return value and its four
  // outputs are ignored.
  if ((mode & SENSOR_FLAG_SWIPE_S1) != 0)
    if (BackgroundClearFn clear = BoundBackgroundClear()) {
      int mean = 0, dark = 0, background = 0, found = 0;
      clear(1, image, cleared.get(), &mean, &dark, &background, &found);
      clearedRan = true;
    }
  // The cleared image is used only when the mode equals kModeSwipe exactly. Other modes carrying
  // the flag run the clearing but still extract from the caller's image.
  const SensorImage* source = (mode == kModeSwipe && clearedRan) ? cleared.get() : image;
  // kPixels bytes are taken starting at row kCropTop, which is the crop that ExtractMinutiae
  // expects.
  std::memcpy(crop.data(), source->pixels + kCropTop * kSensorWidth, kPixels);

  std::vector<MinutiaRecord> records;
  int rc;
  try {
    rc = ExtractMinutiae(crop.data(), threshold, state.filter, records);
  } catch (const std::bad_alloc&) {
    return kErrExtraction;
  }
  // Every negative stage code is reported as kErrExtraction.
  if (rc < 0) return kErrExtraction;
  const int count = static_cast<int>(records.size());
  if (count < kMinMinutiae || count > kMaxMinutiae) return kErrExtraction;
  // The records are malloc-ed so that xtrfree can release them. Count is at least kMinMinutiae
  // here, so the size is never 0.
  auto* array = static_cast<MinutiaRecord*>(std::malloc(sizeof(MinutiaRecord) * count));
  if (!array) return kErrMemory;
  std::memcpy(array, records.data(), sizeof(MinutiaRecord) * count);
  *out = array;
  return count;
}

IsoContext IsoContextOf(const State& state) {
  // The key pointer stays valid only while state.templateKey is unchanged.
  return {state.mode, kSensorWidth, kSensorHeight, state.templateKey.c_str()};
}

// The legacy extractor on a w x h image it may change; records malloc-ed for
// xtrfree (an empty array for a count of 0).
int ExtractOld(uint8_t* image, const LegacyParameters& p, MinutiaRecord** out) {
  *out = nullptr;
  std::vector<MinutiaRecord> records;
  const int result = legacy::ExtractLegacy(image, p, LegacyViewsOn(), records).result;
  if (result < 0) return result;
  // At least one record's room is allocated, so a count of 0 still hands out a non-null array for
  // xtrfree.
  auto* array = static_cast<MinutiaRecord*>(std::malloc(sizeof(MinutiaRecord) * std::max(result, 1)));
  if (!array) return kErrMemory;
  if (result > 0) std::memcpy(array, records.data(), sizeof(MinutiaRecord) * result);
  *out = array;
  return result;
}

int DefaultThreshold() {
  State& state = GetState();
  // Sensors with the swipe S1 flag use THRESHOLD; all others use THRESHOLD_KUS.
  return (state.mode & SENSOR_FLAG_SWIPE_S1) ? state.threshold.load() : state.thresholdKus.load();
}

// The settings come from the folder that is current when the library is
// loaded (should that read fail, the first call reads them).
[[gnu::constructor]] void ReadSettingsAtLoad() { Guarded(0, [] { return GetState().filter.load(); }); }

}  // namespace

extern "C" {

RIDGEXT_API int ridgextInit(SensorFlags flags) {
  // Flags are stored before the mode is derived from them. The binding is attempted on every call,
  // but it binds only once.
  return Guarded(256, [&] {
    State& state = GetState();
    state.flags = flags;
    BindBackgroundClear();
    state.mode = SensorModeOf(flags);
    return 256;
  });
}

RIDGEXT_API int xtrtk10(const SensorImage* image, MinutiaRecord** out) {
  // Clearing *out first means a caller never sees a stale pointer, even when the input is
  // rejected.
  if (out) *out = nullptr;
  if (!image || !out) return kErrBadInput;
  return Guarded(kErrExtraction, [&] { return Extract(image, DefaultThreshold(), out); });
}

RIDGEXT_API int xtrtk10_old(const SensorImage* image, MinutiaRecord** out) {
  if (out) *out = nullptr;
  if (!image || !out) return kErrBadInput;
  return Guarded(kErrExtraction, [&] {
    // The extractor smooths its image: it works on a copy of the caller's.
    std::vector<uint8_t> copy(image->pixels, image->pixels + sizeof image->pixels);
    return ExtractOld(copy.data(), CurrentLegacyParameters(), out);
  });
}

// Returns 1 for a null pointer and 0 after freeing; it pairs with the malloc calls in Extract and
// ExtractOld.
RIDGEXT_API int xtrfree(void* records) {
  if (!records) return 1;
  std::free(records);
  return 0;
}

RIDGEXT_API int ridgextGetMinutiae(const SensorImage* image, uint8_t* out, int max) {
  // max must lie in 20..60 records.
  if (!image || !out || max < kAllocMin || max > kAllocMax) return kErrBadInput;
  return Guarded(kErrExtraction, [&] {
    State& state = GetState();
    MinutiaRecord* records = nullptr;
    int result = Extract(image, DefaultThreshold(), &records);
    // A weak first result gets one second attempt with SUB_THRESHOLD in place
    // of THRESHOLD_KUS (every mode but the swipe family).
    if (result < kRetryBelow && state.mode != kModeSwipe) {
      xtrfree(records);
      result = Extract(image, state.subThreshold, &records);
    }
    if (result == 0) return kErrExtraction;
    if (result < 0) return result;
    // Only min(result, max) records are scrambled into out, so out must hold that many records'
    // bytes.
    const int k = result < max ? result : max;
    ScrambleTemplate(reinterpret_cast<const uint8_t*>(records), out, sizeof(MinutiaRecord) * k,
                     state.templateKey.c_str());
    xtrfree(records);
    return k;
  });
}

RIDGEXT_API int ridgextGetMinutiaeOld(const SensorImage* image, uint8_t* out, int max) {
  if (!image || !out || max < kAllocMin || max > kAllocMax) return kErrBadInput;
  return Guarded(kErrExtraction, [&] {
    std::vector<uint8_t> original, filtered;
    try {
      original.assign(image->pixels, image->pixels + sizeof image->pixels);
      filtered.resize(sizeof image->pixels);
    } catch (const std::bad_alloc&) {
      return kErrMemory;
    }
    // An output buffer that begins "EN" asks for the print as it is, with the
    // default binarisation; otherwise the pre-filter and its own set.
    LegacyParameters p = CurrentLegacyParameters();
    const LegacyParameters defaults;
    // out is read as a flag before anything is written to it.
    if (out[0] == 'E' && out[1] == 'N') {
      filtered = original;
      p.lowOffset = defaults.lowOffset, p.highOffset = defaults.highOffset, p.deviation = defaults.deviation;
    } else {
      legacy::Prefilter(original.data(), filtered.data(), GetState().flags);
      p.lowOffset = p.prefilterLow, p.highOffset = p.prefilterHigh, p.deviation = p.prefilterDeviation;
    }
    MinutiaRecord* records = nullptr;
    int result = ExtractOld(filtered.data(), p, &records);
    // Each run puts the binarisation back to its defaults, so values set through fp_ProcWorkSet
    // last for one call.
    ResetLegacyBinarisation();
    // A count of 0 becomes kErrExtraction and negative codes pass through as they are. records,
    // null or not, is freed in every case.
    if (result == 0) result = kErrExtraction;
    if (result > 0) {
      result = std::min(result, max);
      ScrambleTemplate(reinterpret_cast<const uint8_t*>(records), out, sizeof(MinutiaRecord) * result,
                       GetState().templateKey.c_str());
    }
    xtrfree(records);
    return result;
  });
}

RIDGEXT_API void ridgextGetMinutiaePos(const uint8_t* tmpl, int n, uint16_t* out) {
  // out must hold 2n values, x then y for each record. An exception before the loop leaves out
  // untouched.
  if (!tmpl || !out || n <= 0) return;
  try {
    std::vector<MinutiaRecord> plain(n);
    UnscrambleTemplate(tmpl, reinterpret_cast<uint8_t*>(plain.data()), sizeof(MinutiaRecord) * n,
                       GetState().templateKey.c_str());
    for (int i = 0; i < n; ++i) {
      out[2 * i] = plain[i].x;
      out[2 * i + 1] = plain[i].y;
    }
  } catch (...) {
  }
}

RIDGEXT_API int ridgextQualityLevel(const uint8_t* tmpl, int n) {
  // No records read nothing, so they need no template.
  if (n < 0 || (!tmpl && n > 0)) return -1;
  return Guarded(-1, [&] {
    State& state = GetState();
    std::vector<MinutiaRecord> plain(n);
    UnscrambleTemplate(tmpl, reinterpret_cast<uint8_t*>(plain.data()), sizeof(MinutiaRecord) * n,
                       state.templateKey.c_str());
    const QualityRating rating = RateTemplateQuality(plain.data(), n);
    // The value is kept for ridgextQualityLevelValue.
    state.qualityValue = rating.value;
    return rating.level;
  });
}

RIDGEXT_API int ridgextQualityLevelValue(void) { return GetState().qualityValue; }

RIDGEXT_API void* ridgextAlloc(int n) {
  if (n < kAllocMin || n > kAllocMax) return nullptr;
  // calloc zeroes the records; the block is released with ridgextFree.
  return std::calloc(static_cast<size_t>(n), sizeof(MinutiaRecord));
}

RIDGEXT_API void ridgextFree(void* block) { std::free(block); }

// The usable size can be larger than the n records requested.
RIDGEXT_API size_t ridgextAllocSize(void* block) { return block ? malloc_usable_size(block) : 0; }

RIDGEXT_API int ridgextChangeDevThreshold(int* threshold, int* thresholdKus, int* subThreshold) {
  // All three values are checked before anything changes. Null pointers are skipped, -1 means read
  // the setting again, and anything below -1 rejects the whole call.
  for (const int* p : {threshold, thresholdKus, subThreshold})
    if (p && *p < -1) return -1;
  return Guarded(-1, [&] {
    State& state = GetState();
    const struct {
      int* value;
      std::atomic<int>& target;
      ThresholdKey key;
    } items[] = {{threshold, state.threshold, ThresholdKey::Threshold},
                 {thresholdKus, state.thresholdKus, ThresholdKey::ThresholdKus},
                 {subThreshold, state.subThreshold, ThresholdKey::SubThreshold}};
    for (const auto& item : items) {
      if (!item.value) continue;
      // A -1 is replaced in the caller's variable by the value read, and that value is then
      // stored.
      if (*item.value == -1) *item.value = ReadThreshold(item.key);
      item.target = *item.value;
    }
    return 0;
  });
}

RIDGEXT_API int ridgextSetDevThreshold(int selector) {
  return Guarded(-1, [&] {
    // Only THRESHOLD changes: 1 sets the fixed swipe value, 0 reads the setting again, and any
    // other selector returns -1.
    if (selector == 1) {
      GetState().threshold = kSwipeThreshold;
      return 0;
    }
    if (selector == 0) {
      GetState().threshold = ReadThreshold(ThresholdKey::Threshold);
      return 0;
    }
    return -1;
  });
}

RIDGEXT_API int ridgextChangeFormat(void** result, const void* input, int mode, int* count) {
  if (result) *result = nullptr;
  if (!result || !count) return kErrBadInput;
  if (mode == 1) {
    return Guarded(kErrBadInput, [&] {
      State& state = GetState();
      const IsoContext context = IsoContextOf(state);
      uint8_t* record = nullptr;
      // The current value is passed in because BuildIsoRecord leaves it untouched when there are
      // no views.
      int quality = state.qualityValue;
      const int rc = BuildIsoRecord(static_cast<const TemplateEntry*>(input), *count, context, &record, &quality);
      state.qualityValue = quality;
      *result = record;
      return rc;
    });
  }
  *count = 0;
  if (mode != 2 || !input) return kErrBadInput;
  return Guarded(kErrBadInput, [&] {
    // Without a buffer size the record's own length field is the bound.
    const auto* record = static_cast<const uint8_t*>(input);
    // The record's own stated length, raised to at least the header size, is passed as the size,
    // so ParseIsoRecord's bounds come from the record itself.
    const size_t length = std::max(IsoStatedLength(record, kIsoHeaderSize), size_t(kIsoHeaderSize));
    TemplateEntry* entries = nullptr;
    const int views = ParseIsoRecord(record, length, IsoContextOf(GetState()), &entries);
    if (views < 0) return views;
    // The result is the total bytes handed out. For example, two views of 30 and 20 records give 2
    // entries plus 50 records' worth.
    int bytes = static_cast<int>(sizeof(TemplateEntry)) * views;
    for (int i = 0; i < views; ++i) bytes += static_cast<int>(sizeof(MinutiaRecord)) * entries[i].count;
    *result = entries;
    *count = views;
    return bytes;
  });
}

// mode must match the one given to ridgextChangeFormat, and count must be the view count it
// returned.
RIDGEXT_API void ridgextReleaseChangedData(void* data, int mode, int count) {
  if (mode == 1) std::free(data);
  if (mode == 2) ReleaseEntries(static_cast<TemplateEntry*>(data), count);
}

RIDGEXT_API void fp_ViewImgAlloc(int slot, uint8_t* buffer) { RegisterView(slot, buffer); }

RIDGEXT_API void fp_ProcWorkAlloc(ProcWorkRecord* record) { RegisterProcWork(record); }

RIDGEXT_API void fp_ProcWorkSet(const int32_t values[10]) {
  // Null arrays are ignored; nothing is read or written.
  if (values) SetProcWork(values);
}

RIDGEXT_API void fp_ProcWorkGet(int32_t values[10]) {
  if (values) GetProcWork(values);
}

}  // extern "C"
