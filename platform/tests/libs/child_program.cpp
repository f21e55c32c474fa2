// A program the process tests start:
//   args <file> <arg>...   writes each argument to <file>, NUL-terminated
//   cwd <file>             writes its current directory and its process id
//   exit <n>               exits with n
//   sleep <ms>             sleeps, then exits with 0
//   signal <n>             kills itself with signal n
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  const std::string mode = argv[1];
  if (mode == "args") {
    std::ofstream out(argv[2], std::ios::binary);
    for (int i = 3; i < argc; ++i) out << argv[i] << '\0';
    return 0;
  }
  if (mode == "cwd") {
    char buffer[4096];
    std::ofstream out(argv[2], std::ios::binary);
    out << (::getcwd(buffer, sizeof buffer) ? buffer : "?") << '\n' << ::getpid() << '\n';
    return 0;
  }
  if (mode == "exit") return std::atoi(argv[2]);
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    return 0;
  }
  if (mode == "signal") {
    ::raise(std::atoi(argv[2]));
    return 101;
  }
  return 102;
}
