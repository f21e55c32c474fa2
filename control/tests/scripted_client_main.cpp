// palvexctl_scripted_client: a stand-in capture client for the control's
// tests, in a process of its own. It holds the client's instance mapping and
// request window and answers each request by its script:
//   --reply ACTION=MESSAGE:CODE:TEXT   answer ACTION with the reply message
//                                      number (hex) and its two texts
//   --capture ACTION                   before answering ACTION, leave a template
//                                      ("QUJDREVGRw==") and a 256 x 300 image in
//                                      the shared blocks
//   --exit-on ACTION                   end at once, unanswered, on ACTION
//   --exit-after ACTION                answer ACTION by its script, then end
// It stops on SIGTERM.
#include <CLI/CLI.hpp>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "message_pump.h"
#include "plat/atoms.h"
#include "plat/shared_memory.h"
#include "plat/window.h"
#include "serverlink/control_protocol.h"
#include "serverlink/layouts.h"

namespace {

namespace proto = serverlink::control;

// Set only by the SIGTERM handler and checked once per pass of the main loop, so the loop ends
// after its current wait and pump, and the window is then destroyed.
volatile std::sig_atomic_t g_stop = 0;

// One scripted answer; either text left empty is sent as atom 0 instead of an added atom.
struct Reply {
  uint32_t message = 0;
  std::string code, text;
};

// The image is a repeating ramp: byte i holds 40 + i % 180, so byte 0 is 40, byte 179 is 219 and
// byte 180 is 40 again.
void LeaveCapture(serverlink::ControlDataBlock* data, serverlink::ControlImageBlock* image) {
  serverlink::PutTemplateText(*data, true, "QUJDREVGRw==");
  std::vector<uint8_t> grey(256 * 300);
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<uint8_t>(40 + i % 180);
  serverlink::PublishImage(*image, grey.data(), 256, 300);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Scripted capture client for the browser control's tests"};
  std::vector<std::string> replies;
  std::set<std::string> capture, exitOn, exitAfter;
  app.add_option("--reply", replies, "ACTION=MESSAGE:CODE:TEXT (MESSAGE in hex)");
  app.add_option("--capture", capture, "actions that leave a template and an image first");
  app.add_option("--exit-on", exitOn, "actions that end the program unanswered");
  app.add_option("--exit-after", exitAfter, "actions that end the program once answered");
  CLI11_PARSE(app, argc, argv);

  std::map<std::string, Reply> script;
  for (const std::string& r : replies) {
    // The action ends at the first '=', the message and code at the next two ':', and the text
    // takes the rest, colons included: "Open=C001:OK:a:b" gives action "Open", message 0xC001,
    // code "OK", text "a:b". A later --reply for the same action replaces the earlier one.
    const size_t eq = r.find('='), c1 = r.find(':', eq), c2 = r.find(':', c1 + 1);
    if (eq == std::string::npos || c1 == std::string::npos || c2 == std::string::npos) {
      std::fprintf(stderr, "scripted client: malformed --reply %s\n", r.c_str());
      return 2;
    }
    script[r.substr(0, eq)] = {static_cast<uint32_t>(std::stoul(r.substr(eq + 1, c1 - eq - 1), nullptr, 16)),
                               r.substr(c1 + 1, c2 - c1 - 1), r.substr(c2 + 1)};
  }
  std::signal(SIGTERM, [](int) { g_stop = 1; });

  plat::SharedMemory instance = plat::SharedMemory::Create(proto::kInstanceMappingName, proto::kInstanceMappingSize);
  plat::SharedMemory dataMapping = plat::SharedMemory::Create(serverlink::kControlDataName, sizeof(serverlink::ControlDataBlock));
  plat::SharedMemory imageMapping =
      plat::SharedMemory::Create(serverlink::kControlImageName, sizeof(serverlink::ControlImageBlock));
  auto* data = static_cast<serverlink::ControlDataBlock*>(dataMapping.Map(sizeof(serverlink::ControlDataBlock)));
  auto* image = static_cast<serverlink::ControlImageBlock*>(imageMapping.Map(sizeof(serverlink::ControlImageBlock)));
  // The instance mapping and both mapped blocks must exist before the window appears, so a failure
  // ends with 1 and no request is ever taken.
  if (!instance.Valid() || !data || !image) return 1;

  const uint32_t requestMessage = plat::RegisterWindowMessage(proto::kRequestMessageName);
  plat::WindowOptions options;
  options.className = proto::kRequestWindowClass;
  const plat::Hwnd window = plat::CreateWindow(options, [&](plat::Hwnd h, uint32_t m, plat::WParam w, plat::LParam l) {
    if (m != requestMessage) return plat::DefWindowProc(h, m, w, l);
    // Both atoms are taken before any script rule runs, so they are deleted even when the action
    // then ends the program.
    std::string command = fp_testing::TakeAtom(w);
    fp_testing::TakeAtom(static_cast<uint64_t>(l));
    const size_t at = command.find(proto::kReplyMarker);
    // A command without the marker gets window 0 and its action is the whole command; a window of
    // 0 or below is never answered.
    const long replyWindow = at == std::string::npos ? 0 : std::atol(command.c_str() + at + proto::kReplyMarker.size());
    const std::string action = command.substr(0, at);
    // Exit codes tell the test what happened: 3 means ended unanswered, 4 means ended after the
    // answer; _exit skips destructors and the rest of the loop.
    if (exitOn.count(action)) _exit(3);
    // The capture is written before the reply is sent, so the shared blocks already hold it when
    // the reply reaches the other side.
    if (capture.count(action)) LeaveCapture(data, image);
    const auto it = script.find(action);
    if (it != script.end() && replyWindow > 0) {
      const plat::Atom code = it->second.code.empty() ? 0 : plat::atoms::Add(it->second.code);
      const plat::Atom text = it->second.text.empty() ? 0 : plat::atoms::Add(it->second.text);
      plat::SendNotifyMessage(static_cast<plat::Hwnd>(replyWindow), it->second.message, code, text);
    }
    if (exitAfter.count(action)) _exit(4);
    return plat::LResult{0};
  });
  if (!window) return 1;
  // Waits for a message or 50 ms, then pumps whatever is pending, which runs the request handler
  // above.
  while (!g_stop) {
    plat::WaitMessage(50);
    fp_testing::PumpPending();
  }
  plat::DestroyWindow(window);
  return 0;
}
