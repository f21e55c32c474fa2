// palvexbridge: makes the browser control scriptable from a web page in an
// ordinary browser. It listens on the loopback address only (127.0.0.1 and
// ::1, where "localhost" leads), admits the origins given with --origin (and
// its own demo page), and requires the token it makes at every start on every call; the token goes to standard output, or only to
// --token-file when that is given. SIGINT or SIGTERM end it cleanly, and its
// token and port files go with it.
#include <CLI/CLI.hpp>
#include "program_cli.h"
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "bridge.h"
#include "plat/private_file.h"
#include "plat/stop_signals.h"

namespace {

// Files the bridge may have open at once.
constexpr rlim_t kOpenFiles = 4096;

// A file the bridge writes once it listens: its folder must be there at start.
const CLI::Validator kInExistingFolder(
    [](std::string& path) -> std::string {
      const std::filesystem::path folder = std::filesystem::path(path).parent_path();
      std::error_code ec;
      if (folder.empty() || std::filesystem::is_directory(folder, ec)) return {};
      return "the folder of " + path + " does not exist";
    },
    "FILE");

// Whether the file at `path` still holds `text`, as written: the same file
// (not one put there since) with that content.
bool StillHolds(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::string content(text.size() + 1, '\0');
  size_t got = 0;
  for (ssize_t n; got < content.size() && (n = ::read(fd, &content[got], content.size() - got)) > 0;)
    got += static_cast<size_t>(n);
  content.resize(got);
  struct stat opened {}, named {};
  const bool same = ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
                    opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
  ::close(fd);
  return same && content == text;
}

// One of the bridge's files (its token or its port): written once it
// listens, and removed when the bridge ends, unless a bridge started later
// has put its own there meanwhile.
class BridgeFile {
 public:
  BridgeFile() = default;
  BridgeFile(const BridgeFile&) = delete;
  BridgeFile& operator=(const BridgeFile&) = delete;
  ~BridgeFile() {
    if (!path_.empty() && StillHolds(path_, text_)) ::unlink(path_.c_str());
  }

  // False (after saying why) when it cannot be written.
  bool Write(const char* what, const std::string& path, const std::string& text) {
    if (const std::error_code error = plat::WritePrivateFile(path, text)) {
      std::fprintf(stderr, "palvexbridge: cannot write the %s file %s: %s\n", what, path.c_str(),
                   error.message().c_str());
      return false;
    }
    path_ = path;
    text_ = text;
    return true;
  }

 private:
  std::string path_, text_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"palvexbridge: the browser control for web pages, served on the loopback address"};
  palvexbridge::BridgeOptions options;
  std::string tokenFile, portFile;
  unsigned idleSeconds = 300;
  app.add_option("--port", options.port, "TCP port on 127.0.0.1 and ::1 (0: any port free on both, printed)")->capture_default_str();
  app.add_option("--origin", options.origins,
                 "a page origin admitted to the control, e.g. https://app.example:8443 (repeatable)");
  app.add_option("--image-folder", options.imageFolder,
                 "SaveAsBitmap writes here, by plain file name only (default: SaveAsBitmap is refused)")
      ->check(CLI::ExistingDirectory);
  app.add_flag("--allow-server-change", options.allowServerChange,
               "pages may change the capture client's identification server (SetServerInfo), which every "
               "page shares");
  app.add_option("--token-file", tokenFile, "write the token here (mode 0600) instead of printing it")
      ->check(kInExistingFolder);
  app.add_option("--port-file", portFile, "write the port here once the bridge listens")->check(kInExistingFolder);
  app.add_option("--session-idle", idleSeconds, "seconds after which an idle page session ends")
      ->capture_default_str()
      ->check(CLI::Range(1u, 86400u));
  app.add_option("--max-sessions", options.maxSessions, "page sessions at once")
      ->capture_default_str()
      ->check(CLI::Range(size_t(1), size_t(256)));
  app.add_option("--max-body", options.maxBodyBytes, "largest request body in bytes")
      ->capture_default_str()
      ->check(CLI::Range(size_t(1024), size_t(16 << 20)));
  app.add_option("--peer-connections", options.connections.perPeer, "connections of one peer address at once")
      ->capture_default_str()
      ->check(CLI::Range(size_t(1), size_t(1024)));
  fpcli::AddVersion(app, "palvexbridge");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return fpcli::Exit(app, e);
  }
  options.sessionIdle = std::chrono::seconds(idleSeconds);

  // The bridge holds up to 256 connections served and 64 waiting, takes 64
  // more from the kernel's queue at once to look their owners up, and each
  // page's control has files of its own: it may have more files open than
  // the usual 1024.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < kOpenFiles) {
    files.rlim_cur = std::min<rlim_t>(kOpenFiles, files.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  // Request bodies and other large buffers are mapped apart and given back to
  // the system when freed (a threshold that never moves); what the calls'
  // small pieces took is given back once enough was (bounded_server.h), so
  // memory that calls took for a while does not stay resident once they are
  // answered.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  // Stop signals are waited for below; every thread started later has them blocked.
  const plat::StopSignals stopSignals;

  palvexbridge::Bridge bridge(options);
  std::string error;
  if (!bridge.Start(&error)) {
    std::fprintf(stderr, "palvexbridge: %s\n", error.c_str());
    return 1;
  }
  // The bridge stops (its destructor) before a failed start returns; the
  // files it wrote go when it ends.
  BridgeFile tokenWritten, portWritten;
  if (!tokenFile.empty() && !tokenWritten.Write("token", tokenFile, bridge.Token() + "\n")) return 1;
  std::printf("palvexbridge listening on %s\n", bridge.BaseUrl().c_str());
  if (tokenFile.empty()) {
    std::printf("token: %s\n", bridge.Token().c_str());
    std::printf("demo page: %s/demo.html#token=%s\n", bridge.BaseUrl().c_str(), bridge.Token().c_str());
  } else {
    std::printf("demo page: %s/demo.html#token=<the token in %s>\n", bridge.BaseUrl().c_str(), tokenFile.c_str());
  }
  std::fflush(stdout);
  if (!portFile.empty() && !portWritten.Write("port", portFile, std::to_string(bridge.Port()) + "\n")) return 1;

  const int signal = stopSignals.Wait();
  std::fprintf(stderr, "palvexbridge: stopping (%s)\n", plat::StopSignals::Name(signal));
  bridge.Stop();
  return 0;
}
