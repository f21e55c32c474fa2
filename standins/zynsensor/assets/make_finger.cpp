// make_finger <file>: makes the simulated swipe sensor's built-in print when the
// library is built and writes it into <file> as a C++ source that holds its
// 256 x 300 grey pixels (255 white). The print is a synthetic finger of the
// project's synthesiser, pressed once without distortion, noise or partial
// contact, so that a capture of it is a usable print: a first enrolment and
// verification with the simulated sensor succeed without any setting. A seed
// gives the same bytes on every machine.
#include <cstdio>
#include <fstream>
#include <string>

#include "fpsynth/synth.h"

namespace {

constexpr int kWidth = 256;
constexpr int kHeight = 300;
constexpr uint64_t kSeed = 2;  // a loop whose core lies near the middle of the sensor

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_finger FILE\n");
    return 2;
  }
  fpsynth::FingerOptions options;
  options.width = kWidth;
  options.height = kHeight;
  const fpsynth::Finger finger = fpsynth::MakeFinger(kSeed, options);
  const fpsynth::Impression impression = fpsynth::MakeImpression(finger, fpsynth::ImpressionParams{});
  if (impression.image.width != kWidth || impression.image.height != kHeight) {
    std::fprintf(stderr, "make_finger: the print is %d x %d, not %d x %d\n", impression.image.width,
                 impression.image.height, kWidth, kHeight);
    return 1;
  }
  std::string text =
      "// Made by make_finger when the library was built: the built-in print of the\n"
      "// simulated swipe sensor, a synthetic finger of seed " +
      std::to_string(kSeed) + ", 256 x 300 grey.\n#include <cstdint>\n\nnamespace zynsim {\n\nextern const uint8_t kBuiltInPrint[" +
      std::to_string(kWidth * kHeight) + "] = {";
  for (size_t i = 0; i < impression.image.pixels.size(); ++i) {
    text += (i % 24 == 0 ? "\n" : " ") + std::to_string(impression.image.pixels[i]) + ",";
  }
  text += "\n};\n\n}  // namespace zynsim\n";
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "make_finger: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
