// What a person sees of the suite's programs: --version, the exit code of a
// command line the program cannot use, and refusals of input it cannot work
// with, each program run as a process of its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plat/clock.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "private_files.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using programtest::RunProgram;
using programtest::RunResult;

// A settings root of the test's own, so that test cases may run side by side.
fs::path PrivateRoot() {
  static const std::string base = std::getenv("FPSUITE_ROOT") ? std::getenv("FPSUITE_ROOT") : "/tmp/program-tests";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const fs::path root = fs::path(base) / (std::string(info->test_suite_name()) + "." + info->name() + "." +
                                          std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  setenv("FPSUITE_ROOT", root.c_str(), 1);
  return root;
}

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string Describe(const RunResult& r) {
  return "exit " + std::to_string(r.exitCode) + (r.finished ? "" : " (killed: did not end)") + "\nstdout: " + r.out +
         "\nstderr: " + r.err;
}

struct Program {
  const char* name;
  const char* path;
};
const Program kPrograms[] = {
    {"palvexclient", PALVEXCLIENT_PROGRAM}, {"zynsvc", ZYNSVC_PROGRAM},     {"zynnav", ZYNNAV_PROGRAM},
    {"drvsetup", DRVSETUP_PROGRAM},         {"palvexbridge", PALVEXBRIDGE_PROGRAM}, {"fpreg", FPREG_PROGRAM},
    {"fptool", FPTOOL_PROGRAM},             {"idserver", IDSERVER_PROGRAM},  {"capdev_evaluate", CAPDEV_EVALUATE_PROGRAM},
    {"make_animations", MAKE_ANIMATIONS_PROGRAM}, {"palvexctl_make_picture", PALVEXCTL_MAKE_PICTURE_PROGRAM},
};

// The lines of a program's output.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ProgramCommandLine, VersionAndUsageErrors) {
  const fs::path root = PrivateRoot();
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.name);
    const RunResult version = RunProgram(p.path, {"--version"}, root / p.name / "version");
    EXPECT_TRUE(version.finished && version.exitCode == 0) << Describe(version);
    EXPECT_EQ(version.out.rfind(std::string(p.name) + " " FP_VERSION, 0), 0u) << Describe(version);
    const RunResult unknown = RunProgram(p.path, {"--no-such-option"}, root / p.name / "unknown");
    EXPECT_TRUE(unknown.finished && unknown.exitCode == 2) << Describe(unknown);
    EXPECT_NE(unknown.err, "") << Describe(unknown);
  }
}

// The programs the build runs to make its sources live apart from the suite's
// programs, and take no option for the file or folder they are to write.
TEST(ProgramCommandLine, BuildToolsLiveApartAndTakeNoOptionForTheirOutput) {
  const fs::path root = PrivateRoot();
  const fs::path bin = fs::path(FPTOOL_PROGRAM).parent_path();
  const Program tools[] = {{"make_animations", MAKE_ANIMATIONS_PROGRAM},
                           {"palvexctl_make_picture", PALVEXCTL_MAKE_PICTURE_PROGRAM}};
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    std::string said;  // on standard output when it succeeds, else on standard error
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: "},
      {{"-h"}, 0, "Usage: "},
      {{"--version"}, 0, FP_VERSION},
      {{"--out", "made"}, 2, "--out"},
      {{}, 2, "required"},
  };
  for (const Program& tool : tools) {
    SCOPED_TRACE(tool.name);
    EXPECT_NE(fs::path(tool.path).parent_path(), bin);
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE("case " + std::to_string(n));
      const fs::path work = root / tool.name / ("work" + std::to_string(n));
      fs::create_directories(work);
      const RunResult r =
          RunProgram(tool.path, c.arguments, root / tool.name / ("run" + std::to_string(n++)), 60000, work);
      EXPECT_TRUE(r.finished && r.exitCode == c.exitCode) << Describe(r);
      EXPECT_NE((c.exitCode == 0 ? r.out : r.err).find(c.said), std::string::npos) << Describe(r);
      EXPECT_TRUE(fs::is_empty(work)) << "it wrote into its working folder";
    }
  }
}

// A command a tool (fptool unless named) refuses: its exit code and what its
// message names; the file or folder it must not have written.
struct Refusal {
  const char* name;
  std::vector<std::string> arguments;
  int exitCode;
  std::string named;
  fs::path notWritten;
  std::string program = "fptool";
};

std::string ProgramPath(const std::string& name) {
  for (const Program& p : kPrograms)
    if (name == p.name) return p.path;
  ADD_FAILURE() << "no program " << name;
  return "/bin/false";
}

void ExpectRefused(const fs::path& root, const Refusal& c) {
  SCOPED_TRACE(c.program + ": " + c.name);
  const RunResult r = RunProgram(ProgramPath(c.program), c.arguments, root / "runs");
  EXPECT_TRUE(r.finished && r.exitCode == c.exitCode) << Describe(r);
  EXPECT_NE(r.err.find(c.named), std::string::npos) << Describe(r);
  EXPECT_EQ(r.out, "") << Describe(r);  // no template written, no report
  if (c.exitCode == 1) {
    const std::vector<std::string> lines = Lines(r.err);
    EXPECT_FALSE(lines.empty()) << Describe(r);
    for (const std::string& line : lines)
      EXPECT_EQ(line.rfind(c.program + ": " + c.named + ": ", 0), 0u) << Describe(r);
  }
  if (!c.notWritten.empty()) {
    EXPECT_FALSE(fs::exists(c.notWritten));
  }
}

// Input fptool cannot use is refused with its file or folder named on every
// line it writes (the image libraries' messages stay out), by every command and
// engine.
TEST(ProgramCommandLine, FptoolRefusesWhatItCannotUse) {
  const fs::path root = PrivateRoot();
  WriteText(root / "empty.png", "");
  WriteText(root / "notes.txt", "not an image");
  // Prints cut short: a synthetic print of each format, half of its bytes.
  for (const char* format : {"png", "pgm"}) {
    const RunResult made = RunProgram(FPTOOL_PROGRAM,
                                      {"synth", (root / format).string(), "--fingers", "1", "--impressions", "1",
                                       "--format", format},
                                      root / "synth");
    ASSERT_TRUE(made.finished && made.exitCode == 0) << Describe(made);
    const std::string bytes = programtest::ReadAll(root / format / (std::string("1_1.") + format));
    ASSERT_GT(bytes.size(), 1000u);
    WriteText(root / (std::string("cut.") + format), bytes.substr(0, bytes.size() / 2));
  }
  // A PNG cut after its signature: no image, and too short for any engine's template.
  WriteText(root / "head.png", programtest::ReadAll(root / "png" / "1_1.png").substr(0, 6));
  fs::create_directories(root / "no prints");
  const std::string good = (root / "pgm" / "1_1.pgm").string(), head = (root / "head.png").string();
  const Refusal cases[] = {
      {"empty image", {"extract", (root / "empty.png").string(), (root / "a.tmpl").string()}, 1,
       (root / "empty.png").string(), root / "a.tmpl"},
      {"text file", {"extract", (root / "notes.txt").string(), (root / "b.tmpl").string()}, 1,
       (root / "notes.txt").string(), root / "b.tmpl"},
      {"PNG cut short", {"extract", (root / "cut.png").string(), (root / "c.tmpl").string()}, 1,
       (root / "cut.png").string(), root / "c.tmpl"},
      {"PGM cut short", {"extract", (root / "cut.pgm").string(), (root / "d.tmpl").string()}, 1,
       (root / "cut.pgm").string(), root / "d.tmpl"},
      {"empty template", {"compare", (root / "empty.png").string(), (root / "empty.png").string()}, 1,
       (root / "empty.png").string(), {}},
      {"compare: first cut short", {"compare", head, good}, 1, head, {}},
      {"compare: second cut short", {"compare", good, head}, 1, head, {}},
      {"compare, client engine", {"-e", "client", "compare", head, good}, 1, head, {}},
      {"compare, hollis engine", {"-e", "hollis", "compare", good, head}, 1, head, {}},
      {"compare, capacitive engine", {"-e", "capacitive", "compare", head, good}, 1, head, {}},
      {"generalise: one capture cut short",
       {"-e", "client", "generalise", good, head, good, "-o", (root / "e.tmpl").string()}, 1, head, root / "e.tmpl"},
      {"generalise: the last capture cut short",
       {"-e", "client", "generalise", good, good, head, "-o", (root / "f.tmpl").string()}, 1, head, root / "f.tmpl"},
      {"evaluate: folder without prints", {"evaluate", (root / "no prints").string()}, 1,
       (root / "no prints").string(), {}},
  };
  for (const Refusal& c : cases) ExpectRefused(root, c);
}

// fptool's templates are the person's alone: each is a new file that only
// the user reads, and a name that another user made first keeps its file.
TEST(ProgramCommandLine, FptoolWritesTemplatesOnlyIntoNewFilesOfTheUsersOwn) {
  const fs::path root = PrivateRoot();
  const RunResult made = RunProgram(FPTOOL_PROGRAM,
                                    {"synth", (root / "pgm").string(), "--fingers", "1", "--impressions", "1",
                                     "--format", "pgm"},
                                    root / "synth");
  ASSERT_TRUE(made.finished && made.exitCode == 0) << Describe(made);
  const std::string print = (root / "pgm" / "1_1.pgm").string();
  auto extract = [&](const fs::path& out) {
    return RunProgram(FPTOOL_PROGRAM, {"extract", print, out.string()}, root / "run" / out.filename());
  };
  auto generalise = [&](const fs::path& out) {
    return RunProgram(FPTOOL_PROGRAM, {"-e", "client", "generalise", print, print, print, "-o", out.string()},
                      root / "run" / ("g" + out.filename().string()));
  };
  const mode_t umask = ::umask(0);
  for (int round = 0; round < 2; ++round) {  // a free name, then the user's own file
    const RunResult one = extract(root / "one.tmpl"), three = generalise(root / "three.tmpl");
    EXPECT_TRUE(one.finished && one.exitCode == 0) << Describe(one);
    EXPECT_TRUE(three.finished && three.exitCode == 0) << Describe(three);
    EXPECT_EQ(fp_testing::ModeOf(root / "one.tmpl"), 0600u);
    EXPECT_EQ(fp_testing::ModeOf(root / "three.tmpl"), 0600u);
  }
  ::umask(umask);
  if (!fp_testing::MakeAnotherUsersFile(root / "theirs.tmpl")) GTEST_SKIP() << "needs root to give a file to another user";
  for (const RunResult& refused : {extract(root / "theirs.tmpl"), generalise(root / "theirs.tmpl")}) {
    EXPECT_TRUE(refused.finished && refused.exitCode == 1) << Describe(refused);
    EXPECT_NE(refused.err.find((root / "theirs.tmpl").string() + ": "), std::string::npos) << Describe(refused);
    EXPECT_TRUE(fp_testing::IsStillAnotherUsersFile(root / "theirs.tmpl"));
  }
}

// A command line fptool or fpreg cannot use ends it with exit code 2 and the
// argument named, before any file is read or written or any evaluation runs.
TEST(ProgramCommandLine, FptoolAndFpregRefuseACommandLineTheyCannotUse) {
  const fs::path root = PrivateRoot();
  const std::string key = "HKLM\\SOFTWARE\\Quenda";
  const std::string print = (root / "1_1.pgm").string(), missing = (root / "none").string();
  const std::vector<std::string> smallSet = {"evaluate", "--synthetic", "--fingers", "2", "--impressions", "2"};
  auto with = [](std::vector<std::string> a, std::initializer_list<std::string> more) {
    a.insert(a.end(), more);
    return a;
  };
  const Refusal cases[] = {
      {"no subcommand", {}, 2, "subcommand", {}},
      {"unknown option", {"--bogus"}, 2, "--bogus", {}},
      {"unknown subcommand", {"bogus"}, 2, "bogus", {}},
      {"unknown engine", {"-e", "bogus", "compare", print, print}, 2, "bogus", {}},
      {"evaluate: neither folder nor synthetic", {"evaluate"}, 2, "--synthetic", {}},
      {"generalise: an engine that does not",
       {"-e", "ridge", "generalise", print, print, print, "-o", (root / "g.tmpl").string()}, 2, "ridge",
       root / "g.tmpl"},
      {"det without image format", with(smallSet, {"--det", (root / "x.svg").string()}), 2, (root / "x.svg").string(),
       root / "x.svg"},
      {"csv into a missing folder", with(smallSet, {"--csv", missing + "/x.csv"}), 2, missing + "/x.csv", missing},
      {"det into a missing folder", with(smallSet, {"--det", missing + "/x.png"}), 2, missing + "/x.png", missing},
      {"evaluate: missing folder", {"evaluate", missing}, 2, missing, missing},
      {"evaluate: a folder and --synthetic", {"evaluate", root.string(), "--synthetic"}, 2,
       "either a folder or --synthetic, not both", {}},
      {"no subcommand", {}, 2, "subcommand", {}, "fpreg"},
      {"unknown subcommand", {"bogus"}, 2, "bogus", {}, "fpreg"},
      {"unknown option", {"--bogus-option"}, 2, "--bogus-option", {}, "fpreg"},
      {"unknown option after a subcommand", {"get", key, "ClientINI", "--bogus-option"}, 2, "--bogus-option", {},
       "fpreg"},
      {"set without data", {"set", key, "ClientINI"}, 2, "data", {}, "fpreg"},
      {"unknown type", {"set", key, "n", "1", "--type", "qword"}, 2, "qword", {}, "fpreg"},
      {"no key", {"get", "HKXX\\SOFTWARE", "n"}, 2, "HKXX\\SOFTWARE", {}, "fpreg"},
      {"no 32-bit number", {"set", key, "n", "4294967296", "--type", "dword"}, 2, "4294967296", {}, "fpreg"},
  };
  for (const Refusal& c : cases) ExpectRefused(root, c);
}

TEST(ProgramCommandLine, CapdevEvaluateReadsItsArguments) {
  const fs::path root = PrivateRoot();
  const RunResult help = RunProgram(CAPDEV_EVALUATE_PROGRAM, {"--help"}, root / "help");
  EXPECT_TRUE(help.finished && help.exitCode == 0) << Describe(help);
  EXPECT_NE(help.out.find("security level"), std::string::npos) << Describe(help);
  EXPECT_EQ(help.out.find("genuine accepted"), std::string::npos) << "--help ran an evaluation";
  // A set that is not there: the folder named and a usage line, nothing from the image library.
  const RunResult missing = RunProgram(CAPDEV_EVALUATE_PROGRAM, {"NO_SUCH_SET"}, root / "missing");
  EXPECT_TRUE(missing.finished && missing.exitCode == 1) << Describe(missing);
  const std::vector<std::string> lines = Lines(missing.err);
  ASSERT_EQ(lines.size(), 2u) << Describe(missing);
  EXPECT_NE(lines[0].find("/fvc2002/NO_SUCH_SET: no such folder"), std::string::npos) << Describe(missing);
  EXPECT_EQ(lines[1].rfind("Usage: capdev_evaluate ", 0), 0u) << Describe(missing);
  // A folder given where a set's name belongs is named in the refusal.
  for (const std::string& folder : {(root / "prints").string(), std::string("../prints"), std::string("..")}) {
    SCOPED_TRACE(folder);
    const RunResult refused = RunProgram(CAPDEV_EVALUATE_PROGRAM, {folder}, root / "refused");
    EXPECT_TRUE(refused.finished && refused.exitCode == 2) << Describe(refused);
    EXPECT_NE(refused.err.find("'" + folder + "'"), std::string::npos) << Describe(refused);
  }
}

// drvsetup names a package folder it cannot install from before any step
// runs, and a failure's code with the exit status a shell shows for it.
TEST(ProgramCommandLine, DrvsetupNamesItsPackageFolderAndExitStatus) {
  const fs::path root = PrivateRoot();
  WriteText(root / "file.txt", "not a folder");
  fs::create_directories(root / "empty");
  struct Case {
    const char* name;
    fs::path package;
    std::string tokens;
    int exitCode;
    std::string said;
  };
  const Case cases[] = {
      {"missing folder", root / "none", "/library/noreboot/quiet", 2, (root / "none").string() + " does not exist"},
      {"a file", root / "file.txt", "/library/noreboot/quiet", 2, (root / "file.txt").string() + " is not a folder"},
      {"no card sensor driver", root / "empty", "/separately KPC/noreboot/quiet", 155, "(code -101, exit status 155)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = RunProgram(DRVSETUP_PROGRAM,
                                   {"--root", root.string(), "--unit-dir", (root / "units").string(), "--rules-dir",
                                    (root / "rules").string(), "--package-folder", c.package.string(), c.tokens},
                                   root / "runs", 60000);
    EXPECT_TRUE(r.finished && r.exitCode == c.exitCode) << Describe(r);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << Describe(r);
  }
  EXPECT_FALSE(fs::exists(root / "none"));
}

// A store or settings file the server cannot use ends it with a message,
// rather than a server that answers every request "-0".
TEST(ProgramCommandLine, IdserverRefusesAStoreOrSettingsItCannotUse) {
  const fs::path root = PrivateRoot();
  WriteText(root / "text.db", "these are not the bytes of an SQLite database, not even its header.\n");
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string named;
  };
  const Case cases[] = {
      {"not a database", {"--database", (root / "text.db").string()}, (root / "text.db").string()},
      {"no such folder", {"--database", (root / "none" / "x.db").string()}, (root / "none" / "x.db").string()},
      {"missing settings",
       {"--database", (root / "ok.db").string(), "--settings", (root / "server.ini").string()},
       (root / "server.ini").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments{"--port", "0", "--no-local"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const RunResult r = RunProgram(IDSERVER_PROGRAM, arguments, root / "runs", 60000);
    EXPECT_TRUE(r.finished && r.exitCode == 1) << Describe(r);
    EXPECT_NE(r.err.find(c.named), std::string::npos) << Describe(r);
  }
}

// A token or port file the bridge cannot write ends it at once with the file
// named and a non-zero exit, rather than a bridge that runs on without it.
TEST(ProgramCommandLine, PalvexbridgeEndsWhenItCannotWriteItsFiles) {
  const fs::path root = PrivateRoot();
  fs::create_directories(root / "a folder");
  struct Case {
    const char* name;
    std::string option;
    fs::path file;
    int exitCode;
  };
  const Case cases[] = {
      {"token file in a missing folder", "--token-file", root / "none" / "token", 2},
      {"port file in a missing folder", "--port-file", root / "none" / "port", 2},
      {"token file that is a folder", "--token-file", root / "a folder", 1},
      {"port file that is a folder", "--port-file", root / "a folder", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = RunProgram(PALVEXBRIDGE_PROGRAM, {"--port", "0", c.option, c.file.string()}, root / "runs", 60000);
    EXPECT_TRUE(r.finished && r.exitCode == c.exitCode) << Describe(r);
    EXPECT_NE(r.err.find(c.file.string()), std::string::npos) << Describe(r);
    EXPECT_FALSE(fs::exists(c.file.string() + ".tmp"));
  }
  EXPECT_FALSE(fs::exists(root / "none"));
}

// A settings root given on the command line must exist: a mistyped one is
// refused in words, never made (nor left half made by a read).
TEST(ProgramCommandLine, AGivenRootThatDoesNotExistIsRefusedAndNotMade) {
  const fs::path root = PrivateRoot();
  const fs::path missing = root / "no" / "such" / "root";
  WriteText(root / "pkg" / "lib" / "libsenctl.so", "senctl");  // a package drvsetup would install from
  struct Case {
    const char* name;
    const char* program;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"zynnav", ZYNNAV_PROGRAM, {}},
      {"zynsvc service", ZYNSVC_PROGRAM, {"--console", "--simulate", "1"}},
      {"zynsvc --stop", ZYNSVC_PROGRAM, {"--stop"}},
      {"fpreg get", FPREG_PROGRAM, {"get", "HKLM\\SOFTWARE\\Quenda", "ClientINI"}},
      {"fpreg list", FPREG_PROGRAM, {"list", "HKLM\\SOFTWARE\\Ostrel"}},
      {"fpreg set", FPREG_PROGRAM, {"set", "HKLM\\SOFTWARE\\Quenda", "ClientINI", "x"}},
      {"drvsetup", DRVSETUP_PROGRAM,
       {"--package-folder", (root / "pkg").string(), "--no-system-commands", "/library/noreboot/quiet"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments{"--root", missing.string()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const RunResult r = RunProgram(c.program, arguments, root / "run", 60000);
    EXPECT_TRUE(r.finished && r.exitCode == 2) << Describe(r);
    EXPECT_NE(r.err.find(missing.string()), std::string::npos) << Describe(r);
    EXPECT_FALSE(fs::exists(root / "no"));
  }
}

// Values a person sets with fpreg are the platform registry's values.
TEST(ProgramCommandLine, FpregSetsWhatTheProgramsRead) {
  const fs::path root = PrivateRoot();
  const std::string rootArg = "--root=" + root.string();
  struct Step {
    std::vector<std::string> arguments;
    int exitCode;
    std::string out;
  };
  const Step steps[] = {
      {{rootArg, "set", "HKLM\\SOFTWARE\\Quenda", "ClientINI", "C:\\Quenda\\client.ini"}, 0, ""},
      {{rootArg, "set", "hkey_local_machine/SOFTWARE/Ostrel/VTrace", "enabled", "1", "--type", "dword"}, 0, ""},
      {{rootArg, "set", "HKLM\\SOFTWARE\\Ostrel\\Zyn101", "UsbVendorId", "0x1d6b", "--type", "dword"}, 0, ""},
      {{rootArg, "set", "HKCU\\Software\\x", "Blob", "00ff10", "--type", "binary"}, 0, ""},
      {{rootArg, "get", "HKLM\\SOFTWARE\\quenda", "clientini"}, 0, "C:\\Quenda\\client.ini\n"},
      {{rootArg, "get", "HKLM\\SOFTWARE\\Ostrel\\Zyn101", "UsbVendorId"}, 0, "7531\n"},
      {{rootArg, "list", "HKCU\\Software\\x"}, 0, "Blob\tbinary\t00ff10\n"},
      {{rootArg, "get", "HKLM\\SOFTWARE\\Quenda", "Missing"}, 1, ""},
      {{rootArg, "set", "HKXX\\SOFTWARE", "a", "b"}, 2, ""},
      {{rootArg, "set", "HKLM\\", "a", "b"}, 2, ""},
      {{rootArg, "set", "HKLM\\SOFTWARE\\x", "n", "4294967296", "--type", "dword"}, 2, ""},
      {{rootArg, "set", "HKLM\\SOFTWARE\\x", "n", "0g", "--type", "binary"}, 2, ""},
      {{rootArg, "delete", "HKLM\\SOFTWARE\\Ostrel\\Zyn101", "UsbVendorId"}, 0, ""},
      {{rootArg, "get", "HKLM\\SOFTWARE\\Ostrel\\Zyn101", "UsbVendorId"}, 1, ""},
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(n));
    const RunResult r = RunProgram(FPREG_PROGRAM, s.arguments, root / ("run" + std::to_string(n++)), 60000);
    EXPECT_TRUE(r.finished && r.exitCode == s.exitCode) << Describe(r);
    EXPECT_EQ(r.out, s.out) << Describe(r);
  }
  std::string text;
  ASSERT_EQ(plat::RegistryKey(plat::RegHive::LocalMachine, "SOFTWARE\\Quenda").GetString("ClientINI", text),
            plat::RegStatus::Ok);
  EXPECT_EQ(text, "C:\\Quenda\\client.ini");
  uint32_t enabled = 0;
  ASSERT_EQ(plat::RegistryKey(plat::RegHive::LocalMachine, "SOFTWARE\\Ostrel\\VTrace").GetDword("enabled", enabled),
            plat::RegStatus::Ok);
  EXPECT_EQ(enabled, 1u);
}

// The client runs with the defaults when client.ini is missing, and says so.
TEST(ProgramCommandLine, PalvexclientSaysWhenItsSettingsFileIsMissing) {
  struct Case {
    const char* name;
    const char* settings;  // under the test's root
    const char* said;
  };
  const Case cases[] = {
      {"missing file", "client.ini", "does not exist: the defaults act\n"},
      {"missing folder", "none/client.ini", "does not exist: the defaults act; it cannot be created"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = PrivateRoot();
    const fs::path log = root / "client.log";
    const std::string settings = (root / c.settings).string();
    plat::Process client = plat::Process::Start(
        {PALVEXCLIENT_PROGRAM, {"--headless", "--settings", settings, "--log", log.string()}, root});
    ASSERT_TRUE(client.Valid());
    std::string text;
    for (int waited = 0; waited < 60000 && text.find("ready") == std::string::npos; waited += 20) {
      plat::Sleep(20);
      text = programtest::ReadAll(log);
    }
    // A forwarded request and its answer (a refusal: no finger codes) are in the log.
    const RunResult forwarded = RunProgram(PALVEXCLIENT_PROGRAM, {"SETDF", "4711"}, root / "forward", 60000);
    EXPECT_TRUE(forwarded.finished && forwarded.exitCode == 0) << Describe(forwarded);
    const std::string request = "palvexclient: request \"SETDF\" ID \"4711\" from window -1\n";
    for (int waited = 0; waited < 60000; waited += 20) {
      text = programtest::ReadAll(log);
      const std::size_t at = text.find(request);
      if (at != std::string::npos && text.find("palvexclient: answer error ", at) != std::string::npos) break;
      plat::Sleep(20);
    }
    const std::size_t at = text.find(request);
    EXPECT_NE(at, std::string::npos) << text;
    if (at != std::string::npos) {
      EXPECT_NE(text.find("palvexclient: answer error ", at), std::string::npos) << text;
    }
    const RunResult quit = RunProgram(PALVEXCLIENT_PROGRAM, {"--quit"}, root / "quit", 60000);
    EXPECT_TRUE(quit.finished && quit.exitCode == 0) << Describe(quit);
    if (client.Wait(60000) != plat::Process::WaitResult::Exited) client.Terminate();
    text = programtest::ReadAll(log);
    EXPECT_NE(text.find("settings file " + settings + " " + c.said), std::string::npos) << text;
  }
}

}  // namespace
