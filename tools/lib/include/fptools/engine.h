// One interface over every fingerprint engine of the suite, for the tools:
// extract a template from an image, compare two templates, decide at each of
// the engine's security levels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fptools/image.h"

namespace fptools {

using Template = std::vector<uint8_t>;

struct Decision {
  std::string level;  // the engine's name for the security level
  bool match = false;
};

// A minutia in the coordinates of the image given to Extract: pixels from the
// top-left corner; `angle` in radians counter-clockwise as seen (x right, y down,
// so its unit vector is (cos a, -sin a)), pointing from the minutia into its
// ridge (ending) or into the valley between its two branches (bifurcation);
// NaN when the engine does not tell directions.
enum class MinutiaKind { Other, Ending, Bifurcation };
struct Minutia {
  double x = 0;
  double y = 0;
  double angle = 0;
  MinutiaKind kind = MinutiaKind::Other;
};

struct Comparison {
  double score = 0;  // higher is more alike
  std::vector<Decision> decisions;
};

class Engine {
 public:
  virtual ~Engine() = default;

  virtual std::string Name() const = 0;         // what --engine selects
  virtual std::string Description() const = 0;  // one line for --help

  // The image the engine takes: width and height (0: any size) and resolution.
  virtual int ImageWidth() const { return 0; }
  virtual int ImageHeight() const { return 0; }
  virtual int ImageDpi() const { return 500; }

  // `image` is already resampled and fitted (PrepareImage). False on failure, with `error`.
  virtual bool Extract(const GreyImage& image, Template& out, std::string& error) = 0;
  virtual bool Compare(const Template& a, const Template& b, Comparison& out, std::string& error) = 0;
  // Number of minutiae in a template, or -1 when the engine cannot tell.
  virtual int MinutiaCount(const Template&) const { return -1; }
  // The minutiae of a template, for measuring extraction against known truth;
  // false when the engine cannot tell.
  virtual bool Minutiae(const Template&, std::vector<Minutia>&) const { return false; }
  // Whether FromIsoRecord can give this engine's templates.
  virtual bool ReadsIsoRecords() const { return false; }
  // A template from the first view of an ISO/IEC 19794-2 finger minutiae record
  // (the bytes of the file); engines without it say so.
  virtual bool FromIsoRecord(const std::vector<uint8_t>& record, Template& out, std::string& error) {
    (void)record;
    (void)out;
    error = Name() + " does not read ISO records";
    return false;
  }
  // What the engine runs without that a full build or an install gives it (a
  // library it binds by name at run time that is not there): one line each,
  // naming the library and what is missing; empty when nothing is.
  virtual std::vector<std::string> Warnings() const { return {}; }
  // Whether Generalise can merge captures.
  virtual bool Generalises() const { return false; }
  // Merges three captures of one finger into one template; engines without it say so.
  virtual bool Generalise(const Template* captures[3], Template& out, std::string& error) {
    (void)captures;
    (void)out;
    error = Name() + " cannot generalise";
    return false;
  }
};

// Resampled to the engine's resolution and fitted to its size.
GreyImage PrepareImage(const GreyImage& image, const Engine& engine);

// The engines built into this build, in a fixed order; the first is the default.
std::vector<std::string> EngineNames();
std::unique_ptr<Engine> CreateEngine(const std::string& name);

}  // namespace fptools
