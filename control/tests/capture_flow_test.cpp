// The control against a scripted capture client in a process of its own: the
// capture flow through both shared blocks, the enrolment, verification and
// identification answers, and a client that ends before it answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>

#include "control.h"
#include "message_pump.h"
#include "plat/process.h"
#include "serverlink/base64.h"
#include "serverlink/control_protocol.h"

namespace palvexctl {
namespace {

namespace proto = serverlink::control;

// Runs the scripted client as a separate process. StartClient must come first in each test: it
// waits for the client's request window and then installs the event recorder.
class CaptureFlow : public ::testing::Test {
 protected:
  void StartClient(std::vector<std::string> args) {
    std::string error;
    // On failure, error holds the reason and is printed with the assertion.
    client_ = plat::Process::Start({SCRIPTED_CLIENT, std::move(args), {}}, &error);
    ASSERT_TRUE(client_.Valid()) << error;
    // Requests sent before the client's request window class exists would find no window, so this
    // waits for it.
    ASSERT_TRUE(fp_testing::PumpUntil(
        [] { return plat::FindWindow(std::string_view(proto::kRequestWindowClass), std::nullopt) != 0; }));
    // Events are appended in the order the control raises them.
    control_.SetEventSink([this](Event e) { events_.push_back(e); });
  }
  void TearDown() override {
    // Only a client that is still running is signalled; TearDown then waits up to 30 seconds for
    // it to exit.
    if (client_.Valid() && client_.ExitCode() == plat::kStillActive) {
      ::kill(client_.Id(), SIGTERM);
      EXPECT_EQ(client_.Wait(30000), plat::Process::WaitResult::Exited);
    }
  }
  Status Call(std::string_view name, std::vector<Value> args = {}, Value* result = nullptr) {
    return Invoke(control_, *FindMember(name), args, result);
  }
  // Pumps messages until the event appears anywhere in events_, not necessarily last.
  bool WaitFor(Event event) {
    return fp_testing::PumpUntil([&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }

  plat::Process client_;
  Control control_;
  std::vector<Event> events_;
};

TEST_F(CaptureFlow, CaptureHandsOutTheTemplateOnceAndTheImage) {
  // Each --reply pairs an action with the reply the scripted client sends for it; --capture names
  // the capture action.
  StartClient({"--reply", "IL=83FB::C:\\capture.bmp", "--reply", "CAPTURE=8405:CAPTURE:0", "--capture", "CAPTURE"});
  ASSERT_EQ(Call("SetImageDisplayMode"), Status::Ok);
  // The IL request's reply is what makes ImageShown true; capture results depend on it.
  ASSERT_TRUE(fp_testing::PumpUntil([&] { return control_.ImageShown(); }));
  ASSERT_EQ(Call("CaptureFingerData", {Value::Str("1")}), Status::Ok);
  ASSERT_TRUE(WaitFor(Event::OnCapture));
  EXPECT_EQ(control_.result, "0");
  EXPECT_EQ(control_.action, "CAPTURE");
  EXPECT_EQ(control_.registrationNo, "12");
  Value v;
  ASSERT_EQ(Call("GetFingerData", {}, &v), Status::Ok);
  // The first read hands out the captured template; the second returns nothing, so the template is
  // given out once.
  EXPECT_EQ(std::string(v.bytes.begin(), v.bytes.end()), "QUJDREVGRw==");
  ASSERT_EQ(Call("GetFingerData", {}, &v), Status::Ok);
  EXPECT_TRUE(v.bytes.empty());

  // The process id in the name keeps concurrent runs from sharing a file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("palvexctl-flow-" + std::to_string(::getpid()) + ".bmp");
  ASSERT_EQ(Call("SaveAsBitmap", {Value::Str(file.string())}, &v), Status::Ok);
  EXPECT_EQ(v.integer, 1);
  // 256 pixels × 3 bytes = 768 bytes per row with no padding; 768 × 300 = 230400, plus the 54-byte
  // header gives 230454.
  EXPECT_EQ(std::filesystem::file_size(file), 230454u);
  // The header's image size is the byte size of the pixel rows.
  std::ifstream saved(file, std::ios::binary);
  std::vector<char> header(54);
  ASSERT_TRUE(saved.read(header.data(), 54));
  uint32_t imageSize = 0;
  // Offset 34 of a BMP file holds the info header's image size field.
  std::memcpy(&imageSize, header.data() + 34, 4);
  EXPECT_EQ(imageSize, 230400u);
  const cv::Mat read = cv::imread(file.string(), cv::IMREAD_GRAYSCALE);
  std::filesystem::remove(file);
  ASSERT_EQ(read.cols, 256);
  ASSERT_EQ(read.rows, 300);
  // The expected values follow the scripted client's fill pattern: row 1, column 0 is 40 + 256 %
  // 180 = 116.
  EXPECT_EQ(read.at<uint8_t>(0, 0), 40);
  EXPECT_EQ(read.at<uint8_t>(1, 0), 40 + 256 % 180);
  ASSERT_EQ(Call("GetFingerprintImageData", {}, &v), Status::Ok);
  serverlink::CBase64 codec;
  // The image data is base64 of the whole bitmap file, so its decoded length equals the file size.
  codec.Decode(v.text.c_str());
  EXPECT_EQ(codec.DecodedLength(), 230454u);
}

TEST_F(CaptureFlow, AnswersBecomeTheirEventsAndProperties) {
  StartClient({"--reply", "E=83FC:E:SUCCESS", "--reply", "V=83FE:V:MATCH", "--reply", "IQ=83FD:5555:FOUND",
               "--reply", "I=83FD:7777:FOUND", "--reply", "D=8400:D:DELETED", "--reply", "C=83FF:C:CHANGED"});
  struct Case {
    std::string_view member;
    std::vector<Value> args;
    Event event;
    std::string result, registrationNo;
  };
  // The registrationNo rules: IdentifyQuick takes it from the reply's code (5555), while Identify
  // keeps the " " it sent even though its reply carries 7777. ChangeID sends old and new joined by
  // "||||".
  const std::vector<Case> cases = {
      {"RegisterPrint", {Value::Str("100")}, Event::OnRegister, "SUCCESS", "100"},
      {"VerifyPrint", {Value::Str("100")}, Event::OnVerify, "MATCH", "100"},
      {"IdentifyQuick", {Value::Str("1")}, Event::OnIdentify, "FOUND", "5555"},
      {"Identify", {}, Event::OnIdentify, "FOUND", " "},
      {"DeletePrint", {Value::Str("100")}, Event::OnDelete, "DELETED", "100"},
      {"ChangeID", {Value::Str("100"), Value::Str("200")}, Event::OnChange, "CHANGED", "100||||200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member));
    // Cleared per case, so each case must yield exactly SendResult followed by its own event.
    events_.clear();
    ASSERT_EQ(Call(c.member, c.args), Status::Ok);
    ASSERT_TRUE(WaitFor(c.event));
    EXPECT_EQ(events_, (std::vector<Event>{Event::SendResult, c.event}));
    EXPECT_EQ(control_.result, c.result);
    EXPECT_EQ(control_.registrationNo, c.registrationNo);
  }
}

TEST_F(CaptureFlow, AClientThatEndsBeforeAnsweringIsAnError) {
  // The client ends on receiving V, without answering, and exits with code 3; the control must
  // turn the lost answer into OnError.
  StartClient({"--exit-on", "V"});
  ASSERT_EQ(Call("VerifyPrint", {Value::Str("100")}), Status::Ok);
  ASSERT_TRUE(WaitFor(Event::OnError));
  EXPECT_EQ(control_.LastError(), kErrorClientEnded);
  EXPECT_EQ(client_.Wait(30000), plat::Process::WaitResult::Exited);
  EXPECT_EQ(client_.ExitCode(), 3u);
}

TEST_F(CaptureFlow, AClientThatEndsAfterItsScanNoteIsAnError) {
  // The client first sends IQ's scan note, raising OnScan, and then ends with code 4; the end
  // still becomes OnError after it.
  StartClient({"--reply", "IQ=8403:IQ:0", "--exit-after", "IQ"});
  ASSERT_EQ(Call("IdentifyQuick", {Value::Str("1")}), Status::Ok);
  ASSERT_TRUE(WaitFor(Event::OnError));
  EXPECT_EQ(events_, (std::vector<Event>{Event::OnScan, Event::OnError}));
  EXPECT_EQ(control_.LastError(), kErrorClientEnded);
  EXPECT_EQ(client_.Wait(30000), plat::Process::WaitResult::Exited);
  EXPECT_EQ(client_.ExitCode(), 4u);
}

}  // namespace
}  // namespace palvexctl
