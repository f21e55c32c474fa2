// A program that links both libraries, so that they are loaded in the folder
// it starts in, then moves to another folder and calls them there. It prints
// one line per call for the load-settings tests.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "program_cli.h"
#include "ridgematch.h"
#include "ridgext.h"

namespace {

// Reads the whole file as raw bytes. A file that is missing or cannot be read gives an empty
// vector rather than an error, and the callers catch that by its size.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Turns each byte into two lowercase hex digits, so the bytes {0x0a, 0xff} give "0aff". The
// three-char buffer holds the two digits plus the terminator that snprintf writes.
std::string Hex(const uint8_t* bytes, size_t n) {
  std::string text;
  char digits[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    text += digits;
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Calls both extraction and matching libraries from another folder than the one they were loaded in"};
  std::string folder, imageFile, aFile, bFile;
  app.add_option("--move-to", folder, "the folder to call the libraries from")->required();
  app.add_option("--image", imageFile, "a raw 256 x 300 grey image: xtrtk10 and ridgextGetMinutiae of it");
  app.add_option("--a", aFile, "a scrambled template: its positions, and its comparison with --b");
  app.add_option("--b", bFile, "a scrambled template compared with --a");
  fpcli::AddVersion(app, "ridge_settings_probe");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return fpcli::Exit(app, error);
  }

  // The move comes after parsing and before any library call, so every call below runs in the new
  // folder. The relative paths given in --image, --a and --b are also resolved from there.
  if (chdir(folder.c_str()) != 0) {
    std::fprintf(stderr, "settings probe: cannot move to %s\n", folder.c_str());
    return 1;
  }
  if (!imageFile.empty()) {
    const std::vector<uint8_t> bytes = ReadFile(imageFile);
    SensorImage image;
    // The file must be exactly the size of the pixel array. Any other size stops the program with
    // exit code 1 before extraction.
    if (bytes.size() != sizeof image.pixels) {
      std::fprintf(stderr, "settings probe: %s is not a 256 x 300 image\n", imageFile.c_str());
      return 1;
    }
    std::copy(bytes.begin(), bytes.end(), image.pixels);
    MinutiaRecord* plain = nullptr;
    const int count = xtrtk10(&image, &plain);
    std::printf("extract %d\n", count);
    uint8_t tmpl[6 * 60];
    const int n = ridgextGetMinutiae(&image, tmpl, 60);
    // Both templates are printed only when the second call found no more minutiae than xtrtk10.
    // This keeps the 6 * n bytes read from plain within the records it returned.
    if (count > 0 && n > 0 && n <= count) {
      std::printf("template %s\n", Hex(tmpl, 6 * n).c_str());
      std::printf("plain %s\n", Hex(reinterpret_cast<const uint8_t*>(plain), 6 * n).c_str());
      std::printf("self %d\n", ridgematchVerifyMinutiae(tmpl, n, tmpl, n));
    }
    // xtrfree is reached on every path after xtrtk10, whatever the two counts were.
    xtrfree(plain);
  }
  if (!aFile.empty()) {
    const std::vector<uint8_t> a = ReadFile(aFile);
    // Each record takes six bytes, and trailing bytes are dropped; a 20-byte file gives na = 3.
    const int na = static_cast<int>(a.size() / 6);
    // Two 16-bit values per record, printed in the order the call wrote them.
    std::vector<uint16_t> xy(2 * na);
    ridgextGetMinutiaePos(a.data(), na, xy.data());
    std::printf("positions");
    for (uint16_t v : xy) std::printf(" %u", v);
    std::printf("\n");
    if (!bFile.empty()) {
      const std::vector<uint8_t> b = ReadFile(bFile);
      // --b is only used when --a was given, and its count is also its byte size divided by six.
      std::printf("verify %d\n", ridgematchVerifyMinutiae(a.data(), na, b.data(), static_cast<int>(b.size() / 6)));
    }
  }
  return 0;
}
