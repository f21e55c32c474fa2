// The capture client's engine behind the tools' engine interface.
#include <memory>
#include <string>

#include "clientengine/engine.h"
#include "clientengine/template.h"
#include "engine_factories.h"

namespace fptools {
namespace {

// Turns the client engine's negative codes into the tools' messages; a code not listed, say -99,
// becomes "engine error -99".
std::string CodeText(int code) {
  switch (code) {
    case ENGINE_E_NOMEMORY: return "out of memory";
    case ENGINE_E_NOTINITIALIZED: return "engine not initialised";
    case ENGINE_E_NULLARGUMENT: return "missing argument";
    case ENGINE_E_OUTOFRANGE: return "value out of range";
    case ENGINE_E_RESOLUTION: return "resolution outside 50..5000 dpi";
    case ENGINE_E_IMAGESIZE: return "image too small or too large";
    case ENGINE_E_BADTEMPLATE: return "not a client engine template";
    case ENGINE_E_NOMATCH: return "captures not consistent";
    default: return "engine error " + std::to_string(code);
  }
}

class ClientEngine : public Engine {
 public:
  // Finalisation is paired with a successful initialisation only, so a failed start is not
  // finalised.
  ClientEngine() { initialised_ = EngineInitialize() >= 0; }
  ~ClientEngine() override {
    if (initialised_) EngineFinalize();
  }

  std::string Name() const override { return "client"; }
  std::string Description() const override {
    return "capture client engine (packed EngineTemplate, 500 dpi, any size; score threshold 48)";
  }

  // The engine writes into a buffer of full capacity and reports the bytes used, which the
  // template is then cut to.
  bool Extract(const GreyImage& image, Template& out, std::string& error) override {
    std::vector<uint8_t> pixels = image.pixels;  // the engine writes the processed image back
    out.assign(ENGINE_TEMPLATE_CAPACITY, 0);
    int size = 0;
    const int rc = EngineExtract(image.width, image.height, pixels.data(), image.dpi, out.data(), &size, nullptr);
    // A low-quality warning still yields a template and counts as success; every other negative
    // code fails.
    if (rc < 0 && rc != ENGINE_W_LOWQUALITY) {
      error = CodeText(rc);
      return false;
    }
    out.resize(size_t(size));
    return true;
  }

  bool Compare(const Template& a, const Template& b, Comparison& out, std::string& error) override {
    // The result record is allocated on the heap, and its size field is set before the call to the
    // short record size.
    auto record = std::make_unique<EngineMatchResult>();
    record->size = ENGINE_MATCH_RESULT_SHORT;
    const int rc = EngineVerifySized(a.data(), int(a.size()), b.data(), int(b.size()), record.get(), nullptr);
    // A refusal is not a failure: its score is still reported, and only a return of 0 counts as a
    // match at the single "default" level.
    if (rc < 0 && rc != ENGINE_E_NOMATCH) {
      error = CodeText(rc);
      return false;
    }
    out.score = record->score;
    out.decisions = {{"default", rc == 0}};
    return true;
  }

  // -1 whenever the template cannot be unpacked, which Compare-independent callers use as "not a
  // client template".
  int MinutiaCount(const Template& t) const override {
    auto view = std::make_unique<clientengine::EngineFeatures>();
    if (clientengine::UnpackFeatureView(t.data(), int(t.size()), *view) < 0) return -1;
    return view->minutiaCount;
  }

  // Directions come in steps of 1.5 degrees clockwise as seen (y down).
  bool Minutiae(const Template& t, std::vector<Minutia>& out) const override {
    auto view = std::make_unique<clientengine::EngineFeatures>();
    if (clientengine::UnpackFeatureView(t.data(), int(t.size()), *view) < 0) return false;
    constexpr double kStep = 3.14159265358979323846 / 120;
    out.clear();
    for (int i = 0; i < view->minutiaCount; ++i) {
      // 240 steps make a full turn (1.5 degrees each); reversing the count turns clockwise into
      // counter-clockwise, e.g. 60 (90 degrees clockwise) becomes 180 (270 degrees
      // counter-clockwise), and 0 stays 0.
      const int counterClockwise = (240 - view->direction[i] % 240) % 240;
      out.push_back({double(view->x[i]), double(view->y[i]), counterClockwise * kStep, MinutiaKind::Other});
    }
    return true;
  }

  bool Generalises() const override { return true; }
  // All three captures must be present, since each is dereferenced; inconsistent captures come
  // back as "captures not consistent".
  bool Generalise(const Template* captures[3], Template& out, std::string& error) override {
    const unsigned char* data[3];
    int lengths[3];
    for (int i = 0; i < 3; ++i) data[i] = captures[i]->data(), lengths[i] = int(captures[i]->size());
    out.assign(ENGINE_TEMPLATE_CAPACITY, 0);
    int size = 0;
    const int rc = EngineGeneralizeSized(3, data, lengths, out.data(), &size, nullptr);
    if (rc < 0) {
      error = CodeText(rc);
      return false;
    }
    out.resize(size_t(size));
    return true;
  }

 private:
  // Set once in the constructor and read only by the destructor.
  bool initialised_ = false;
};

}  // namespace

// Registered as "client" in the engine list.
std::unique_ptr<Engine> CreateClientEngine() { return std::make_unique<ClientEngine>(); }

}  // namespace fptools
