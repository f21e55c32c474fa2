// Both libraries read their settings files from the folder that is current
// when they are loaded. A program linked with both is started in one folder
// (where the libraries load) and calls them from another; the settings file
// lies in one of the two.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/scramble.h"
#include "fvc_images.h"
#include "ridgetypes.h"
#include "synthetic_templates.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kOtherKey = "another key";

// Two fresh folders, "loaded" (where the probe starts) and "called" (where it
// calls the libraries), and the probe's input files.
class Folders {
 public:
  Folders() {
    char pattern[] = "/tmp/ridge-load-XXXXXX";
    root_ = mkdtemp(pattern);
    fs::create_directory(root_ / "loaded");
    fs::create_directory(root_ / "called");
  }
  ~Folders() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  void Write(const std::string& folder, const std::string& name, const std::string& text) {
    std::ofstream(root_ / folder / name, std::ios::binary) << text;
  }
  std::string Input(const std::string& name, const uint8_t* bytes, size_t n) {
    Write(".", name, std::string(reinterpret_cast<const char*>(bytes), n));
    return (root_ / name).string();
  }
  // The probe's lines, each keyed by its first word.
  std::map<std::string, std::string> Probe(const std::vector<std::string>& options) {
    std::vector<std::string> args = {SETTINGS_PROBE, "--move-to", (root_ / "called").string()};
    args.insert(args.end(), options.begin(), options.end());
    int out[2];
    if (pipe(out) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      if (chdir((root_ / "loaded").c_str()) != 0) _exit(127);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::map<std::string, std::string> lines;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      const size_t space = line.find(' ');
      lines[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return lines;
  }

 private:
  fs::path root_;
};

std::vector<uint8_t> ScrambledWith(const std::vector<MinutiaRecord>& records, const char* key) {
  std::vector<uint8_t> bytes(6 * records.size());
  ridge::ScrambleTemplate(reinterpret_cast<const uint8_t*>(records.data()), bytes.data(), bytes.size(), key);
  return bytes;
}

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

struct Case {
  const char* name;
  const char* folderWithSettings;  // "loaded" or "called"
  bool settingsApply;              // the settings file's values are in force
};
const Case kCases[] = {
    {"settings where the libraries are loaded", "loaded", true},
    {"settings only where they are later called", "called", false},
};

// THRESHOLD 255 leaves no block of a print in the foreground: no extraction.
// The key shows in the positions read from a template scrambled with it.
TEST(LoadSettings, ExtractionSettingsComeFromTheFolderOfLoading) {
  SensorImage image;
  ASSERT_TRUE(ridge::testing::LoadSensorImage(ridge::testing::FvcFolder() + "/DB1_B/104_1.tif", image));
  const auto records = ridge::testing::SpreadMinutiae(30, 5);
  std::string positions;
  for (const MinutiaRecord& r : records) positions += " " + std::to_string(r.x) + " " + std::to_string(r.y);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Folders folders;
    folders.Write(c.folderWithSettings, "ridgext.ini",
                  std::string("[DEVIATION]\nTHRESHOLD=255\nTHRESHOLD_KUS=255\n[TEMPLATE]\nKEY=") + kOtherKey + "\n");
    const auto a = ScrambledWith(records, c.settingsApply ? kOtherKey : ridge::kDefaultTemplateKey);
    auto out = folders.Probe({"--image", folders.Input("image", image.pixels, sizeof image.pixels), "--a",
                              folders.Input("a", a.data(), a.size())});
    ASSERT_TRUE(out.count("extract"));
    if (c.settingsApply)
      EXPECT_EQ(out["extract"], "-4");
    else
      EXPECT_GE(std::stoi(out["extract"]), 4);
    EXPECT_EQ(" " + out["positions"], positions);
  }
}

// [QUALITY] THRESHOLD 256 leaves every minutia out: no match. The key row
// compares two impressions of one finger scrambled with the key in force.
TEST(LoadSettings, MatcherSettingsComeFromTheFolderOfLoading) {
  const auto a = ridge::testing::SpreadMinutiae(30, 7);
  const auto b = ridge::testing::Impression(a, 8, 2, -1);
  for (const char* settings : {"[QUALITY]\nTHRESHOLD=256\n", "[TEMPLATE]\nKEY=another key\n"})
    for (const Case& c : kCases) {
      const bool quality = settings[1] == 'Q';
      SCOPED_TRACE(std::string(c.name) + ": " + settings);
      Folders folders;
      folders.Write(c.folderWithSettings, "ridgematch.ini", settings);
      const char* key = !quality && c.settingsApply ? kOtherKey : ridge::kDefaultTemplateKey;
      const auto sa = ScrambledWith(a, key), sb = ScrambledWith(b, key);
      auto out = folders.Probe({"--a", folders.Input("a", sa.data(), sa.size()), "--b",
                                folders.Input("b", sb.data(), sb.size())});
      EXPECT_EQ(out["verify"], quality && c.settingsApply ? "0" : "1");
    }
}

// The key setting changes the scrambling of both libraries alike; an empty
// key is the built-in one.
TEST(LoadSettings, BothLibrariesScrambleWithTheConfiguredKey) {
  SensorImage image;
  ASSERT_TRUE(ridge::testing::LoadSensorImage(ridge::testing::FvcFolder() + "/DB1_B/104_1.tif", image));
  for (const char* key : {kOtherKey, ""}) {
    SCOPED_TRACE(key);
    Folders folders;
    for (const char* file : {"ridgext.ini", "ridgematch.ini"})
      folders.Write("loaded", file, std::string("[TEMPLATE]\nKEY=") + key + "\n");
    auto out = folders.Probe({"--image", folders.Input("image", image.pixels, sizeof image.pixels)});
    ASSERT_TRUE(out.count("template")) << "no extraction";
    const std::vector<uint8_t> plain = FromHex(out["plain"]);
    std::vector<uint8_t> expected(plain.size());
    ridge::ScrambleTemplate(plain.data(), expected.data(), plain.size(), *key ? key : ridge::kDefaultTemplateKey);
    EXPECT_EQ(FromHex(out["template"]), expected);
    EXPECT_EQ(out["self"], "1");
  }
}

}  // namespace
