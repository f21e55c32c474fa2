// A program with one window that takes the broker's reply messages: each one
// becomes a line "message first second" (atom texts, the atoms deleted) in the
// given file; it ends after the given number of replies or 60 seconds.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "plat/atoms.h"
#include "plat/window.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: reply_listener <output file> <window title> <replies>\n");
    return 2;
  }
  std::ofstream out(argv[1], std::ios::trunc);
  const int wanted = std::atoi(argv[3]);
  int seen = 0;
  auto take = [](uint64_t a) {
    std::string s = plat::atoms::Name(static_cast<plat::Atom>(a));
    if (a) plat::atoms::Delete(static_cast<plat::Atom>(a));
    return s;
  };
  const plat::Hwnd window = plat::CreateWindow(
      {"BrokerReplyListener", argv[2], false, 0},
      [&](plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) -> plat::LResult {
        if (m == 0x83FD || m == 0x83FE || m == 0x8403) {
          const std::string first = take(w);
          out << std::hex << m << std::dec << " " << first << " " << take(static_cast<uint64_t>(l)) << std::endl;
          if (++seen >= wanted) plat::PostQuitMessage(0);
          return 0;
        }
        if (m == plat::WM_TIMER) {
          plat::PostQuitMessage(1);
          return 0;
        }
        return plat::DefWindowProc(h, m, w, l);
      });
  if (!window) return 1;
  plat::SetTimer(window, 1, 60000);
  plat::Message msg;
  while (plat::GetMessage(&msg)) plat::DispatchMessage(msg);
  return seen >= wanted ? 0 : 1;
}
