// The "ridge" engine: minutiae extraction of ridgext (swipe-sensor mode, at
// most 60 minutiae) and the security levels of ridgematch.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine_factories.h"
#include "plat/library.h"
#include "plat/paths.h"
#include "ridgext.h"
#include "ridgematch.h"

namespace fptools {
namespace {

// Bounds the extractor's output, the template size MinutiaCount accepts and the views
// FromIsoRecord can read.
constexpr int kMaxMinutiae = 60;
// Compare tries levels 0 to 5.
constexpr int kLevels = 6;
// The security level is matcher-wide state, so Compare puts it back to this after every call, also
// on failure.
constexpr int kDefaultLevel = 3;
// Sensor control's background clearing, which the extractor binds by name when
// it is initialised and runs before a swipe-sensor extraction.
constexpr const char* kSensorControl = "SENCTL.DLL";
// The symbol Warnings checks for in sensor control.
constexpr const char* kBackgroundClear = "senctlBackGroundClear";

class RidgeEngine : public Engine {
 public:
  // Each engine object initialises the extractor in swipe-sensor mode; this is when sensor control
  // is bound.
  RidgeEngine() { ridgextInit(SENSOR_FLAG_SWIPE_S1); }

  std::string Name() const override { return "ridge"; }
  std::string Description() const override {
    return "ridgext/ridgematch minutiae (256 x 300 at 500 dpi, up to 60 minutiae, security levels 0-5)";
  }
  // The extractor's own search, from its folder: what it found is what it runs with.
  std::vector<std::string> Warnings() const override {
    // The extractor's own address lets the library search start from the extractor's folder, as
    // its own binding would.
    const void* extractor = reinterpret_cast<const void*>(&ridgextInit);
    const std::string name = plat::Library::LinuxFileName(kSensorControl);
    plat::LibraryError error = plat::LibraryError::None;
    const plat::Library library = plat::Library::Open(kSensorControl, extractor, &error);
    std::string why;
    if (error == plat::LibraryError::NotFound)
      why = name + " is not there (not in the extractor's folder " + plat::paths::ModuleFolder(extractor).string() +
            ", the program's or on the loader's path)";
    else if (!library.IsOpen())
      why = name + " could not be loaded (" + plat::Library::LastLoaderMessage() + ")";
    else if (!library.Symbol(kBackgroundClear))
      why = library.Path().string() + " has no " + kBackgroundClear;
    // The three checks run in order, not found, not loadable, symbol missing, so only the first
    // problem is reported.
    if (why.empty()) return {};
    return {why + ": the ridge extractor runs without sensor control's background clearing, so its results "
                  "differ from those of a full build or an install"};
  }

  // PrepareImage crops or pads to these sensor dimensions.
  int ImageWidth() const override { return SENSOR_IMAGE_WIDTH; }
  int ImageHeight() const override { return SENSOR_IMAGE_HEIGHT; }

  bool Extract(const GreyImage& image, Template& out, std::string& error) override {
    // The pixel count must equal the fixed sensor buffer, since all pixels are copied into it.
    if (image.width != SENSOR_IMAGE_WIDTH || image.height != SENSOR_IMAGE_HEIGHT ||
        image.pixels.size() != sizeof(SensorImage::pixels)) {
      error = "image is not 256 x 300";
      return false;
    }
    // The sensor image is allocated on the heap.
    auto sensor = std::make_unique<SensorImage>();
    std::copy(image.pixels.begin(), image.pixels.end(), sensor->pixels);
    Template tmpl(6 * kMaxMinutiae);
    const int n = ridgextGetMinutiae(sensor.get(), tmpl.data(), kMaxMinutiae);
    // Zero minutiae also fail; -4 is the extractor's "too few" case.
    if (n <= 0) {
      error = n == -4 ? "too few minutiae found (-4)" : "extraction failed (" + std::to_string(n) + ")";
      return false;
    }
    // Six bytes a minutia: 25 minutiae keep 150 bytes.
    tmpl.resize(6 * n);
    out = std::move(tmpl);
    return true;
  }

  // Runs the matcher once at each level, recording whether it returned 1, and keeps as score the
  // highest score reported after any level.
  bool Compare(const Template& a, const Template& b, Comparison& out, std::string& error) override {
    if (MinutiaCount(a) < 0 || MinutiaCount(b) < 0) {
      error = "not a ridge template (6 bytes a minutia, 4 to 60 minutiae)";
      return false;
    }
    out = {};
    for (int level = 0; level < kLevels; ++level) {
      ridgematchSecurityLevel(level);
      // Both counts come from the byte lengths, which the check above has already validated.
      const int r = ridgematchVerifyMinutiae(a.data(), MinutiaCount(a), b.data(), MinutiaCount(b));
      if (r < 0) {
        ridgematchSecurityLevel(kDefaultLevel);
        error = "matcher failed (" + std::to_string(r) + ")";
        return false;
      }
      out.decisions.push_back({std::to_string(level), r == 1});
      // The score is read right after each verification.
      out.score = std::max(out.score, static_cast<double>(ridgematchGetScoreAfter()));
    }
    ridgematchSecurityLevel(kDefaultLevel);
    return true;
  }

  // FromIsoRecord below fills ridge templates from ISO records.
  bool ReadsIsoRecords() const override { return true; }

  // The first view of the record, through the library's own conversion.
  bool FromIsoRecord(const std::vector<uint8_t>& record, Template& out, std::string& error) override {
    // The library reads as far as the record's length field says: hold it to the file.
    const size_t stated = record.size() < 12 ? 0
                                              : size_t(record[8]) << 24 | size_t(record[9]) << 16 |
                                                    size_t(record[10]) << 8 | record[11];
    // The stated length is big-endian in bytes 8 to 11: 00 00 01 2C states 300, so a 280-byte file
    // is refused; files under 24 bytes are refused whatever they state.
    if (record.size() < 24 || stated > record.size()) {
      error = "ISO record cut short (" + std::to_string(record.size()) + " bytes)";
      return false;
    }
    void* entries = nullptr;
    int views = 0;
    // Format 2 must be passed again to the release call; the library owns entries until then.
    const int rc = ridgextChangeFormat(&entries, record.data(), 2, &views);
    if (rc < 0) {
      error = "not a readable ISO record (" + std::to_string(rc) + ", more than 60 minutiae in a view included)";
      return false;
    }
    // Only the first view is used; others are ignored.
    const TemplateEntry* first = views > 0 ? static_cast<const TemplateEntry*>(entries) : nullptr;
    const int n = first ? first->count : 0;
    // The bytes are copied out before the release frees them.
    if (n >= 4) out.assign(first->minutiae, first->minutiae + 6 * n);
    ridgextReleaseChangedData(entries, 2, views);
    // At least 4 minutiae, matching the minimum MinutiaCount accepts.
    if (n < 4) {
      error = views > 0 ? "ISO record with " + std::to_string(n) + " minutiae, fewer than 4" : "ISO record without views";
      return false;
    }
    return true;
  }

  // Positions only: the template's records, directions included, are scrambled.
  bool Minutiae(const Template& t, std::vector<Minutia>& out) const override {
    // The library returns x then y for each minutia; angles are NaN.
    const int n = MinutiaCount(t);
    if (n < 0) return false;
    std::vector<uint16_t> xy(2 * static_cast<size_t>(n));
    ridgextGetMinutiaePos(t.data(), n, xy.data());
    out.clear();
    for (int i = 0; i < n; ++i) out.push_back({double(xy[2 * i]), double(xy[2 * i + 1]), std::nan(""), MinutiaKind::Other});
    return true;
  }

  // Length must be a multiple of 6 between 24 and 360 bytes: 150 gives 25, 18 gives -1.
  int MinutiaCount(const Template& t) const override {
    if (t.size() % 6 != 0 || t.size() < 6 * 4 || t.size() > 6 * kMaxMinutiae) return -1;
    return static_cast<int>(t.size() / 6);
  }
};

}  // namespace

// Registered first, so "ridge" is the default engine.
std::unique_ptr<Engine> CreateRidgeEngine() { return std::make_unique<RidgeEngine>(); }

}  // namespace fptools
