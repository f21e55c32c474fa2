// The control object against a scripted client in the test process: every
// request member through the dispatch table, the checks and bounds that keep
// a request from being sent, every reply turned into properties and events,
// and the data handed out of the two shared mappings.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "control.h"
#include "plat/prompt.h"
#include "private_files.h"
#include "resources.h"
#include "scripted_client.h"
#include "serverlink/base64.h"

namespace palvexctl {
namespace {

using testing::PumpUntil;
using testing::ScriptedClient;
namespace proto = serverlink::control;

// Runs the scripted client inside the test process alongside one Control. Events are kept by name,
// and prompt records are cleared in SetUp so each test sees only its own message boxes.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::Prompt::ClearRecords();
    // The control must report Ready before any member is invoked.
    ASSERT_TRUE(control_.Ready());
    control_.SetEventSink([this](Event e) { events_.push_back(std::string(EventName(e))); });
  }

  // A missing member is flagged by name and answered with UnknownMember instead of being
  // dereferenced.
  Status Call(std::string_view name, std::vector<Value> args = {}, Value* result = nullptr) {
    const Member* member = FindMember(name);
    EXPECT_NE(member, nullptr) << name;
    if (!member) return Status::UnknownMember;
    return Invoke(control_, *member, args, result);
  }

  // Sends a reply to the control and serves it.
  void Reply(uint32_t message, const std::string& code, const std::string& text) {
    // Posts the reply to the control's window; PumpPending then serves it, so its effect is
    // visible when Reply returns.
    ASSERT_TRUE(ScriptedClient::Reply(control_.Window(), message, code, text));
    testing::PumpPending();
  }

  // The texts of the message boxes recorded by plat::Prompt since the last ClearRecords.
  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> texts;
    for (const auto& r : plat::Prompt::Records()) texts.push_back(r.text);
    return texts;
  }

  ScriptedClient client_;
  Control control_;
  std::vector<std::string> events_;
};

struct RequestCase {
  std::string_view member;
  std::vector<Value> args;
  std::string action, id;
};

// For each member this checks the action and id the client receives, that the reply window is the
// control's own, and that the action and registrationNo properties mirror what was sent. Members
// without an id argument send fixed ids such as "0" or "-1". SetServerInfo joins host and port as
// "idhost:5000", and an empty SetNoMatchFoundValue travels as "!!NULL!!". CaptureFingerData sends
// a text argument, while an integer argument becomes "0".
TEST_F(ControlTest, EveryRequestMemberSendsItsActionAndId) {
  const std::vector<RequestCase> cases = {
      {"SetServerInfo", {Value::Str("idhost"), Value::Int(5000)}, "IP", "idhost:5000"},
      {"SetImageDisplayMode", {}, "IL", "0"},
      {"RegisterPrint", {Value::Str("1234")}, "E", "1234"},
      {"UpdatePrint", {Value::Str("12|34")}, "U", "12|34"},
      {"RegisterPrintShort", {Value::Str("1")}, "EL", "1"},
      {"UpdatePrintShort", {Value::Str("2")}, "UL", "2"},
      {"RegisterSinglePrint", {Value::Str("3")}, "ES", "3"},
      {"UpdateSinglePrint", {Value::Str("4")}, "US", "4"},
      {"RegisterSinglePrintShort", {Value::Str("5")}, "ESL", "5"},
      {"UpdateSinglePrintShort", {Value::Str("6")}, "USL", "6"},
      {"SetLocationID", {Value::Str("42")}, "SETLOC", "42"},
      {"RegisterControl", {}, "INIT", "WB"},
      {"RegisterCallBack", {Value::Str("WM")}, "INIT", "WM"},
      {"VerifyPrint", {Value::Str("7")}, "V", "7"},
      {"VerifySinglePrint", {Value::Str("8")}, "VS", "8"},
      {"VerifyQuick", {Value::Str("9")}, "VQ", "9"},
      {"GetScannerStatus", {}, "SS", "0"},
      {"DeletePrint", {Value::Str("10")}, "D", "10"},
      {"ChangeID", {Value::Str("old"), Value::Str("new")}, "C", "old||||new"},
      {"IdentifyQuick", {Value::Str("")}, "IQ", ""},
      {"Identify", {}, "I", " "},
      {"StartActiveIdentification", {Value::Str("2")}, "IS", "2"},
      {"StopActiveIdentification", {}, "IS", "-1"},
      {"RegisterSinglePrintU", {Value::Str("11")}, "ESU", "11"},
      {"CancelRegistrationRequest", {}, "CE", "0"},
      {"VerifyQuickU", {Value::Str("12")}, "VQU", "12"},
      {"GetScannerCount", {}, "SC", "0"},
      {"GetScannerList", {}, "SL", "-1"},
      {"RefreshCache", {}, "CACHE", "0"},
      {"GetLocationID", {}, "GETLOC", "0"},
      {"GetServerInfo", {}, "GETIP", "0"},
      {"SetNoMatchFoundValue", {Value::Str("none")}, "SETNOMATCH", "none"},
      {"SetNoMatchFoundValue", {Value::Str("")}, "SETNOMATCH", "!!NULL!!"},
      {"GetNoMatchFoundValue", {}, "GETNOMATCH", "0"},
      {"CaptureFingerData", {}, "CAPTURE", "0"},
      {"CaptureFingerData", {Value::Int(3)}, "CAPTURE", "0"},
      {"CaptureFingerData", {Value::Str("3")}, "CAPTURE", "3"},
      {"IsRegistered", {Value::Str("1234")}, "CHKID", "1234"},
      {"SuppressErrorMessages", {}, "MSGOFF", ""},
      {"UpdateSinglePrintU", {Value::Str("13")}, "USU", "13"},
      {"RegisterSinglePrintShortU", {Value::Str("14")}, "ESLU", "14"},
      {"UpdateSinglePrintShortU", {Value::Str("15")}, "USLU", "15"},
      {"SetDefaultFinger", {Value::Int(2), Value::Int(5)}, "SETDF", "2,5"},
      {"CaptureRegisterFingerData", {Value::Str("1")}, "CAPTUREREG", "1"},
      {"CaptureRegisterShortFingerData", {}, "CAPTUREREGSHORT", "0"},
      {"CaptureRegisterSingleFingerData", {}, "CAPTUREREGSINGLE", "0"},
      {"CaptureRegisterSingleShortFingerData", {}, "CAPTUREREGSINGLESHORT", "0"},
      {"CaptureUpdateFingerData", {}, "CAPTUREUPDATE", "0"},
      {"CaptureUpdateShortFingerData", {}, "CAPTUREUPDATESHORT", "0"},
      {"CaptureUpdateSingleFingerData", {}, "CAPTUREUPDATESINGLE", "0"},
      {"CaptureUpdateSingleShortFingerData", {}, "CAPTUREUPDATESINGLESHORT", "0"},
      {"CaptureVerifyShortFingerData", {}, "CAPTUREVERSHORT", "0"},
      {"CaptureVerifySingleShortFingerData", {Value::Str("2")}, "CAPTUREVERSINGLESHORT", "2"},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(std::string(c.member));
    client_.requests.clear();
    ASSERT_EQ(Call(c.member, c.args), Status::Ok);
    ASSERT_TRUE(PumpUntil([&] { return !client_.requests.empty(); }));
    const testing::SeenRequest& r = client_.requests.front();
    EXPECT_EQ(r.Action(), c.action);
    EXPECT_EQ(r.id, c.id);
    // An id is marked present exactly when it is non-empty, as for SuppressErrorMessages and
    // IdentifyQuick with "".
    EXPECT_EQ(r.hasId, !c.id.empty());
    EXPECT_EQ(r.ReplyWindow(), static_cast<long>(control_.Window()));
    EXPECT_EQ(control_.action, c.action);
    EXPECT_EQ(control_.registrationNo, c.id);
  }
  // No request in the table may show a box.
  EXPECT_TRUE(BoxTexts().empty());
}

// Setting action and RegistrationNo through their properties feeds DoProcess. ProcessRequest sends
// the same action but takes its id from its argument, so the second request carries "y".
TEST_F(ControlTest, DoProcessAndProcessRequestSendTheActionProperty) {
  ASSERT_EQ(Call("action", {Value::Str("SC")}), Status::Ok);
  ASSERT_EQ(Call("RegistrationNo", {Value::Str("x")}), Status::Ok);
  ASSERT_EQ(Call("DoProcess"), Status::Ok);
  ASSERT_EQ(Call("ProcessRequest", {Value::Str("y")}), Status::Ok);
  ASSERT_TRUE(PumpUntil([&] { return client_.requests.size() == 2; }));
  EXPECT_EQ(client_.requests[0].Action(), "SC");
  EXPECT_EQ(client_.requests[0].id, "x");
  EXPECT_EQ(client_.requests[1].Action(), "SC");
  EXPECT_EQ(client_.requests[1].id, "y");
}

struct RefusalCase {
  std::string_view member;
  std::vector<Value> args;
  Status status;
  std::string box;  // "" for none
};

TEST_F(ControlTest, RefusedCallsSendNothing) {
  // Box texts are compared verbatim, spelling included.
  const std::string bar = "Illegal charecter \"|\" detected in ID";
  const std::string empty = "Incorrect parameters entered";
  // Ids containing "|" or empty ids show a box; TooLong and BadArguments show none. The length
  // limits are traced in LongestTextsThatFitAreSentWhole. Port 0 and 65536 lie outside 1..65535,
  // and finger values must lie in 1..5. VerifyFingerData needs byte data and a length that is
  // neither 3 for two bytes nor negative.
  const std::vector<RefusalCase> cases = {
      {"RegisterPrint", {Value::Str("12|34")}, Status::Refused, bar},
      {"IsRegistered", {Value::Str("|")}, Status::Refused, bar},
      {"UpdatePrint", {Value::Str("")}, Status::Refused, empty},
      {"VerifyPrint", {Value::Str("")}, Status::Refused, empty},
      {"ChangeID", {Value::Str("a|"), Value::Str("b")}, Status::Refused, bar},
      {"ChangeID", {Value::Str("a"), Value::Str("")}, Status::Refused, empty},
      {"SetServerInfo", {Value::Str(""), Value::Int(5000)}, Status::Refused, "Invalid server address entered."},
      {"SetServerInfo", {Value::Str("h"), Value::Int(0)}, Status::Refused, "Invalid port number entered."},
      {"SetServerInfo", {Value::Str("h"), Value::Int(65536)}, Status::Refused, "Invalid port number entered."},
      {"SetDefaultFinger", {Value::Int(0), Value::Int(3)}, Status::Refused,
       "Incorrect parameters entered. Values must be between 1 and 5"},
      {"SetDefaultFinger", {Value::Int(2), Value::Int(6)}, Status::Refused,
       "Incorrect parameters entered. Values must be between 1 and 5"},
      {"VerifyFingerData", {Value::Str("abc"), Value::Int(3)}, Status::Refused,
       "Could not process passed Variant: Wrong variant type."},
      {"VerifyFingerData", {Value::Data({1, 2}), Value::Int(3)}, Status::Refused, empty},
      {"VerifyFingerData", {Value::Data({1, 2}), Value::Int(-1)}, Status::Refused, empty},
      // Too long for the request they go into: refused, never cut.
      {"RegisterPrint", {Value::Str(std::string(200, 'x'))}, Status::TooLong, ""},
      {"ChangeID", {Value::Str(std::string(100, 'a')), Value::Str(std::string(96, 'b'))}, Status::TooLong, ""},
      {"SetServerInfo", {Value::Str(std::string(95, 'h')), Value::Int(5000)}, Status::TooLong, ""},
      {"ProcessRequest", {Value::Str("1")}, Status::Ok, ""},  // placeholder replaced below
      // Line breaks would reach client.ini values; neither they nor NUL travel in an atom.
      {"SetLocationID", {Value::Str("1\r\n[Server]")}, Status::BadArguments, ""},
      {"SetNoMatchFoundValue", {Value::Str("a\nb")}, Status::BadArguments, ""},
      {"RegisterPrint", {Value::Str(std::string("12\0", 3))}, Status::BadArguments, ""},
      {"VerifyPrint", {Value::Str("7\r")}, Status::BadArguments, ""},
      // Wrong argument counts and types.
      {"RegisterPrint", {}, Status::BadArguments, ""},
      {"RegisterPrint", {Value::Int(5)}, Status::BadArguments, ""},
      {"RegisterPrint", {Value::Str("1"), Value::Str("2")}, Status::BadArguments, ""},
      {"SetServerInfo", {Value::Str("h"), Value::Str("5000")}, Status::BadArguments, ""},
      {"GetScannerID", {Value::Str("1")}, Status::BadArguments, ""},
      {"CaptureFingerData", {Value::Str("1"), Value::Str("2")}, Status::BadArguments, ""},
      {"result", {Value::Int(1)}, Status::BadArguments, ""},
  };
  // Sets known values before every case, so a refused call that changed either property is caught.
  for (const RefusalCase& c : cases) {
    // A refused call leaves the request properties as they were.
    control_.action = "SS";
    control_.registrationNo = "0";
    // The property setter refuses a 40-character action, so the field is set directly. Sending it
    // is then refused as too long, and the id stays unchanged.
    if (c.member == "ProcessRequest") {
      // An action too long for the command text (reachable only through the property).
      control_.action = std::string(40, 'A');
      EXPECT_EQ(Call("ProcessRequest", {Value::Str("1")}), Status::TooLong);
      EXPECT_EQ(control_.registrationNo, "0");
      continue;
    }
    SCOPED_TRACE(std::string(c.member));
    plat::Prompt::ClearRecords();
    EXPECT_EQ(Call(c.member, c.args), c.status);
    if (c.box.empty())
      EXPECT_TRUE(BoxTexts().empty());
    else
      EXPECT_EQ(BoxTexts(), std::vector<std::string>{c.box});
    EXPECT_EQ(control_.action, "SS");
    EXPECT_EQ(control_.registrationNo, "0");
  }
  // After every refusal has been tried, nothing may have been queued to the client.
  testing::PumpPending();
  EXPECT_TRUE(client_.requests.empty());
}

// These are the limits just inside the refusals: a 199-character id; 97 + 4 ("||||") + 98 = 199,
// where 100 + 4 + 96 = 200 was refused; and 94 + ":5000" = 99, where 95 gave 100.
TEST_F(ControlTest, LongestTextsThatFitAreSentWhole) {
  const std::string id(199, 'x');
  ASSERT_EQ(Call("RegisterPrint", {Value::Str(id)}), Status::Ok);
  ASSERT_EQ(Call("ChangeID", {Value::Str(std::string(97, 'a')), Value::Str(std::string(98, 'b'))}), Status::Ok);
  ASSERT_EQ(Call("SetServerInfo", {Value::Str(std::string(94, 'h')), Value::Int(5000)}), Status::Ok);
  ASSERT_TRUE(PumpUntil([&] { return client_.requests.size() == 3; }));
  EXPECT_EQ(client_.requests[0].id, id);
  EXPECT_EQ(client_.requests[1].id.size(), 199u);
  EXPECT_EQ(client_.requests[2].id, std::string(94, 'h') + ":5000");
}

// The fields are: the message, code and text sent; the action in force before the reply; and the
// result, action, registrationNo and events expected after it.
struct ReplyCase {
  uint32_t message;
  std::string code, text;
  std::string actionBefore;
  std::string result, action, registrationNo;
  std::vector<std::string> events;
};

// Notable rows: RESULT sets result with no event and marks the image shown. An identify reply's
// code becomes registrationNo only under action "IQ" (lower-case "i" keeps 7), and a 13-digit code
// is cut to its first 9. A scanner reply replaces action with its code, and a database-unavailable
// reply leaves result empty and raises nothing.
TEST_F(ControlTest, EveryReplyBecomesItsPropertiesAndEvents) {
  const std::vector<ReplyCase> cases = {
      {proto::WM_CLIENT_RESULT, "", "C:\\img.bmp", "IL", "C:\\img.bmp", "IL", "7", {}},
      {proto::WM_CLIENT_REGISTER, "E", "SUCCESS", "E", "SUCCESS", "E", "7", {"SendResult", "OnRegister"}},
      {proto::WM_CLIENT_IDENTIFY, "5555", "FOUND", "IQ", "FOUND", "IQ", "5555", {"SendResult", "OnIdentify"}},
      {proto::WM_CLIENT_IDENTIFY, "5555", "FOUND", "i", "FOUND", "i", "7", {"SendResult", "OnIdentify"}},
      {proto::WM_CLIENT_IDENTIFY, "1234567890123", "FOUND", "IQ", "FOUND", "IQ", "123456789",
       {"SendResult", "OnIdentify"}},
      {proto::WM_CLIENT_VERIFY, "V", "MATCH", "V", "MATCH", "V", "7", {"SendResult", "OnVerify"}},
      {proto::WM_CLIENT_CHANGE, "C", "CHANGED", "C", "CHANGED", "C", "7", {"SendResult", "OnChange"}},
      {proto::WM_CLIENT_DELETE, "D", "DELETED", "D", "DELETED", "D", "7", {"SendResult", "OnDelete"}},
      {proto::WM_CLIENT_SCANNER, "COUNT", "2", "SC", "2", "COUNT", "7", {"OnScannerStatus"}},
      {proto::WM_CLIENT_SCAN, "SCANNER1", "PLACE", "IS", "PLACE", "IS", "7", {"OnScan"}},
      {proto::WM_CLIENT_CONFIGURATION, "SERVER_INFO", "h:5000", "GETIP", "h:5000", "SERVER_INFO", "7",
       {"OnConfiguration"}},
      {proto::WM_CLIENT_CAPTURE, "CAPTURE", "BADSCAN", "CAPTURE", "BADSCAN", "CAPTURE", "7", {"OnCapture"}},
      {proto::WM_CLIENT_DBUNAVAILABLE, "", "102", "V", "", "V", "7", {}},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.text + " " + c.actionBefore);
    // Clears result and sets registrationNo to "7" so that unchanged fields can be told apart from
    // written ones.
    control_.result.clear();
    control_.action = c.actionBefore;
    control_.registrationNo = "7";
    events_.clear();
    Reply(c.message, c.code, c.text);
    EXPECT_EQ(control_.result, c.result);
    EXPECT_EQ(control_.action, c.action);
    EXPECT_EQ(control_.registrationNo, c.registrationNo);
    EXPECT_EQ(events_, c.events);
  }
  EXPECT_TRUE(control_.ImageShown());
}

TEST_F(ControlTest, ErrorReplySetsCodeAndDetails) {
  // The code text "150" becomes the integer error code, and the text becomes the details; only
  // OnError is raised.
  Reply(proto::WM_CLIENT_ERROR, "150", "Palvex is busy.");
  Value v;
  ASSERT_EQ(Call("GetLastError", {}, &v), Status::Ok);
  EXPECT_EQ(v.integer, 150);
  ASSERT_EQ(Call("GetErrorDetails", {}, &v), Status::Ok);
  EXPECT_EQ(v.text, "Palvex is busy.");
  EXPECT_EQ(events_, std::vector<std::string>{"OnError"});
  // Every request clears the code.
  ASSERT_EQ(Call("GetScannerCount"), Status::Ok);
  ASSERT_EQ(Call("GetLastError", {}, &v), Status::Ok);
  EXPECT_EQ(v.integer, 0);
}

// The list is split on '-' into slots 1..10: "SCAN-A-SCAN-B" fills 1 SCAN, 2 A, 3 SCAN, 4 B.
// Indexes 0 and 11 lie outside the slots and answer " ", while slot 5 lies inside but was never
// filled, so it answers "".
TEST_F(ControlTest, ScannerListFillsIdentifiersInOrder) {
  Reply(proto::WM_CLIENT_SCANNER, "LIST", "SCAN-A-SCAN-B");
  Value v;
  const std::vector<std::pair<int, std::string>> expected = {{0, " "}, {1, "SCAN"}, {2, "A"},
                                                             {4, "B"}, {5, ""},     {11, " "}};
  for (const auto& [index, text] : expected) {
    ASSERT_EQ(Call("GetScannerID", {Value::Int(index)}, &v), Status::Ok);
    EXPECT_EQ(v.text, text) << index;
  }
  // A shorter list keeps the identifiers beyond it; more than ten pieces are dropped.
  Reply(proto::WM_CLIENT_SCANNER, "LIST", "X");
  ASSERT_EQ(Call("GetScannerID", {Value::Int(2)}, &v), Status::Ok);
  EXPECT_EQ(v.text, "A");
  // Of twelve pieces, the first ten fill slots 1..10, so slot 10 is "10"; "11" and "12" are
  // dropped.
  Reply(proto::WM_CLIENT_SCANNER, "LIST", "1-2-3-4-5-6-7-8-9-10-11-12");
  ASSERT_EQ(Call("GetScannerID", {Value::Int(10)}, &v), Status::Ok);
  EXPECT_EQ(v.text, "10");
  // The list is read up to 149 characters: what lies beyond is no identifier.
  Reply(proto::WM_CLIENT_SCANNER, "LIST", std::string(148, 'A') + "-BC");
  ASSERT_EQ(Call("GetScannerID", {Value::Int(1)}, &v), Status::Ok);
  EXPECT_EQ(v.text, std::string(148, 'A'));
  ASSERT_EQ(Call("GetScannerID", {Value::Int(2)}, &v), Status::Ok);
  EXPECT_EQ(v.text, "");
}

// VerifyFingerData writes the bytes into the left data and sends VFD. The capture reply then sets
// registrationNo to the byte count, 12 here, which GetFingerData uses to hand the bytes out once.
TEST_F(ControlTest, CapturedTemplateIsHandedOutOnce) {
  // The page's template goes into the left data; the capture reply then
  // announces what the client left there (here: the same bytes).
  const std::string text = "QUJDREVGRw==";
  Value v;
  ASSERT_EQ(Call("VerifyFingerData", {Value::Data(std::vector<uint8_t>(text.begin(), text.end())),
                                      Value::Int(static_cast<int64_t>(text.size()))}),
            Status::Ok);
  ASSERT_TRUE(PumpUntil([&] { return !client_.requests.empty(); }));
  EXPECT_EQ(client_.requests[0].Action(), "VFD");
  Reply(proto::WM_CLIENT_CAPTURE, "CAPTURE", "0");
  EXPECT_EQ(control_.registrationNo, std::to_string(text.size()));
  ASSERT_EQ(Call("GetFingerData", {}, &v), Status::Ok);
  EXPECT_EQ(std::string(v.bytes.begin(), v.bytes.end()), text);
  ASSERT_EQ(Call("GetFingerData", {}, &v), Status::Ok);
  EXPECT_TRUE(v.bytes.empty());
  // A count set by the page never reads past what is there.
  control_.registrationNo = "5000";
  ASSERT_EQ(Call("GetFingerData", {}, &v), Status::Ok);
  EXPECT_TRUE(v.bytes.empty());
}

// Writes the shared data block directly through its mapping name, as the client would.
TEST_F(ControlTest, SafeDataAndFingerTypesComeFromTheBlock) {
  auto mapping = plat::SharedMemory::Open(serverlink::kControlDataName);
  auto* block = static_cast<serverlink::ControlDataBlock*>(mapping.Map(sizeof(serverlink::ControlDataBlock)));
  ASSERT_NE(block, nullptr);
  std::memset(block->leftData, 'L', sizeof(block->leftData));  // no terminator at all
  std::strcpy(block->rightData, "RIGHT");
  block->leftFinger = 2;
  block->rightFinger = 7;
  Value v;
  ASSERT_EQ(Call("GetSafeLeftFingerData", {}, &v), Status::Ok);
  // With no terminator in the field, the read stops at 1023 bytes and does not run past it.
  EXPECT_EQ(v.text, std::string(1023, 'L'));
  ASSERT_EQ(Call("GetSafeFingerData", {}, &v), Status::Ok);
  EXPECT_EQ(v.text, "");
  ASSERT_EQ(Call("GetSafeRightFingerData", {}, &v), Status::Ok);
  EXPECT_EQ(v.text, "RIGHT");
  ASSERT_EQ(Call("GetLeftFingerType", {}, &v), Status::Ok);
  EXPECT_EQ(v.integer, 2);
  ASSERT_EQ(Call("GetRightFingerType", {}, &v), Status::Ok);
  EXPECT_EQ(v.integer, 7);
}

// Maps the shared image block that the client fills. Each test gets a file path from its own name
// and the process id.
class ImageTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    mapping_ = plat::SharedMemory::Open(serverlink::kControlImageName);
    block_ = static_cast<serverlink::ControlImageBlock*>(mapping_.Map(sizeof(serverlink::ControlImageBlock)));
    ASSERT_NE(block_, nullptr);
    path_ = std::filesystem::temp_directory_path() /
            ("palvexctl-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bmp");
  }
  void TearDown() override { std::filesystem::remove(path_); }

  // A grey image as the client stores it: 24-bit rows, bottom-up.
  cv::Mat Store(int width, int height) {
    cv::Mat grey(height, width, CV_8UC1);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) grey.at<uint8_t>(y, x) = static_cast<uint8_t>(30 + (x * 7 + y * 3) % 200);
    grey.at<uint8_t>(height - 1, 0) = 30;  // the first byte of the area marks an image
    EXPECT_TRUE(serverlink::PublishImage(*block_, grey.data, width, height));
    return grey;
  }

  plat::SharedMemory mapping_;
  serverlink::ControlImageBlock* block_ = nullptr;
  std::filesystem::path path_;
};

// Until the first RESULT reply, SaveAsBitmap writes the control's stored picture byte for byte and
// returns 0. Afterwards it writes the captured image as a 24-bit BMP and returns 1.
TEST_F(ImageTest, SaveAsBitmapWritesTheCapturedImage) {
  const cv::Mat grey = Store(256, 300);
  Value v;
  // Before the client's first result the control shows its own picture,
  // which is saved in its own format.
  ASSERT_EQ(Call("SaveAsBitmap", {Value::Str(path_.string())}, &v), Status::Ok);
  EXPECT_EQ(v.integer, 0);
  const auto picture = FindResource(kPictureResource, "jpg");
  ASSERT_TRUE(picture);
  std::ifstream saved(path_, std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(saved), {}),
            std::vector<uint8_t>(picture->begin(), picture->end()));
  Reply(proto::WM_CLIENT_RESULT, "", "");
  ASSERT_EQ(Call("SaveAsBitmap", {Value::Str(path_.string())}, &v), Status::Ok);
  EXPECT_EQ(v.integer, 1);
  // 768 bytes per row × 300 rows = 230400, plus the 54-byte header.
  EXPECT_EQ(std::filesystem::file_size(path_), 230454u);
  std::ifstream in(path_, std::ios::binary);
  char header[54];
  in.read(header, sizeof header);
  EXPECT_EQ(std::string(header, 2), "BM");
  // Every field of the two headers: offset, size in bytes, value.
  struct Field {
    int offset, size;
    uint32_t value;
  };
  // Checked fields: file size 230454, reserved 0, pixel offset 54, info header size 40, width 256,
  // a positive height 300 (bottom-up), 1 plane, 24 bits, no compression, and image size 230400.
  // The resolution and colour counts are zero.
  const Field fields[] = {{2, 4, 54 + 230400}, {6, 2, 0},  {8, 2, 0},  {10, 4, 54},     {14, 4, 40},
                          {18, 4, 256},        {22, 4, 300}, {26, 2, 1}, {28, 2, 24},     {30, 4, 0},
                          {34, 4, 230400},     {38, 4, 0},  {42, 4, 0}, {46, 4, 0},       {50, 4, 0}};
  for (const Field& f : fields) {
    uint32_t value = 0;
    std::memcpy(&value, header + f.offset, static_cast<size_t>(f.size));
    EXPECT_EQ(value, f.value) << "offset " << f.offset;
  }
  const cv::Mat read = cv::imread(path_.string(), cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(read.empty());
  // A zero infinity norm means every grey value survived the round trip unchanged.
  EXPECT_EQ(cv::norm(read, grey, cv::NORM_INF), 0);
}

// Once confined, only a plain name inside the folder is accepted. Each refused name returns -1
// with one box: absolute, parent and subfolder paths with either slash, a drive prefix, "..", a
// leading dot, an empty name, a line break, and an existing link.
TEST_F(ImageTest, AConfinedControlSavesOnlyByPlainNameInItsFolder) {
  Store(256, 300);
  Reply(proto::WM_CLIENT_RESULT, "", "");
  const std::filesystem::path folder = path_.parent_path() / ("confined-" + path_.filename().string());
  std::filesystem::create_directories(folder / "sub");
  std::filesystem::create_symlink(path_, folder / "link.bmp");
  control_.ConfineFiles(folder);
  const std::string outside = path_.string();
  const std::vector<std::string> refused = {outside, "../" + path_.filename().string(), "sub/x.bmp", "sub\\x.bmp",
                                            "C:x.bmp", "..", ".hidden", "", "a\nb.bmp", "link.bmp"};
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    plat::Prompt::ClearRecords();
    Value v;
    EXPECT_EQ(Call("SaveAsBitmap", {Value::Str(name)}, &v), Status::Refused);
    EXPECT_EQ(v.integer, -1);
    EXPECT_EQ(BoxTexts().size(), 1u);
  }
  // link.bmp points at path_, so writing through it would have created that file.
  EXPECT_FALSE(std::filesystem::exists(path_));
  Value v;
  ASSERT_EQ(Call("SaveAsBitmap", {Value::Str("capture.bmp")}, &v), Status::Ok);
  EXPECT_EQ(v.integer, 1);
  EXPECT_EQ(std::filesystem::file_size(folder / "capture.bmp"), 230454u);
  std::filesystem::remove_all(folder);
}

// A print is the person's alone: saved as a new file that only the user
// reads, and never into a name that another user made first in a folder
// others may write, whether the path is given whole or as a name in the
// control's image folder.
TEST_F(ImageTest, APrintIsSavedOnlyIntoANewFileOfTheUsersOwn) {
  Store(256, 300);
  Reply(proto::WM_CLIENT_RESULT, "", "");
  // The folder is made sticky and world-writable. With umask set to 0, the 0600 mode checked below
  // must come from the control itself.
  const std::filesystem::path folder = fp_testing::FreshFolder("shared");
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  const mode_t umask = ::umask(0);
  Value v;
  // The second round overwrites the file the first round created, which is the user's own, and
  // keeps it at 0600.
  for (int round = 0; round < 2; ++round) {  // a free name, then the user's own file
    ASSERT_EQ(Call("SaveAsBitmap", {Value::Str((folder / "print.bmp").string())}, &v), Status::Ok);
    EXPECT_EQ(v.integer, 1);
    EXPECT_EQ(std::filesystem::file_size(folder / "print.bmp"), 230454u);
    EXPECT_EQ(fp_testing::ModeOf(folder / "print.bmp"), 0600u);
  }
  ::umask(umask);
  const std::filesystem::path theirs = folder / "theirs.bmp";
  // Giving a file to another user needs root, so the rest is skipped otherwise.
  if (!fp_testing::MakeAnotherUsersFile(theirs)) GTEST_SKIP() << "needs root to give a file to another user";
  // The call itself succeeds but answers -1, and the other user's file must be left as it was.
  ASSERT_EQ(Call("SaveAsBitmap", {Value::Str(theirs.string())}, &v), Status::Ok);
  EXPECT_EQ(v.integer, -1);
  EXPECT_TRUE(fp_testing::IsStillAnotherUsersFile(theirs));
  control_.ConfineFiles(folder);
  // Only the answer value matters here, so the status is not checked; the confined name must be
  // refused in the same way.
  Call("SaveAsBitmap", {Value::Str("theirs.bmp")}, &v);
  EXPECT_EQ(v.integer, -1);
  EXPECT_TRUE(fp_testing::IsStillAnotherUsersFile(theirs));
  std::filesystem::remove_all(folder);
}

// The name may turn into a link at any moment: the link is never followed.
TEST_F(ImageTest, AConfinedControlNeverWritesThroughALinkThatAppearsLate) {
  Store(256, 300);
  Reply(proto::WM_CLIENT_RESULT, "", "");
  const std::filesystem::path folder = path_.parent_path() / ("racing-" + path_.filename().string());
  std::filesystem::create_directories(folder);
  const std::filesystem::path outside = path_;  // where the link points; it must never come to be
  control_.ConfineFiles(folder);
  std::atomic<bool> stop{false};
  // Alternately renames a regular file or a link to outside onto race.bmp, so the name can change
  // between any two steps of a save.
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i) {
      const std::filesystem::path tmp = folder / ".swap";
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      if (i % 2) std::filesystem::create_symlink(outside, tmp, ec);
      else std::ofstream(tmp).put('x');
      std::filesystem::rename(tmp, folder / "race.bmp", ec);
    }
  });
  // Each save's result is ignored; the only requirement is that outside never comes to exist.
  for (int i = 0; i < 2000; ++i) {
    Value v;
    Call("SaveAsBitmap", {Value::Str("race.bmp")}, &v);
  }
  stop = true;
  swapper.join();
  EXPECT_FALSE(std::filesystem::exists(outside));
  std::filesystem::remove_all(folder);
}

TEST_F(ImageTest, ImageDataIsBase64OfTheBitmapWithZerosAsA) {
  // 257 × 3 = 771 bytes per row, padded to 772.
  Store(257, 10);  // a row with one byte of padding
  Value v;
  ASSERT_EQ(Call("GetFingerprintImageData", {}, &v), Status::Ok);
  std::optional<std::vector<uint8_t>> file = control_.BitmapFile();
  ASSERT_TRUE(file);
  // The file contains zero bytes (padding and header), so the replacement below has something to
  // change.
  ASSERT_NE(std::count(file->begin(), file->end(), 0), 0);
  // The image data encodes the bitmap with every zero byte turned into 'A', so the expected bytes
  // are built the same way.
  std::replace(file->begin(), file->end(), uint8_t{0}, uint8_t{'A'});
  serverlink::CBase64 codec;
  codec.Decode(v.text.c_str());
  ASSERT_EQ(codec.DecodedLength(), file->size());
  EXPECT_TRUE(std::equal(file->begin(), file->end(), codec.DecodedMessage()));
}

TEST_F(ImageTest, GeometryThatDoesNotFitTheBlockIsNoImage) {
  struct Geometry {
    int32_t width, height, padding, byteSize;
  };
  // The geometries: zero width; negative height; padding 1, which gives a stride of 769, not a
  // multiple of 4; size 1000 instead of 768 × 300 = 230400; 400 × 400 × 3 = 480000 bytes; and
  // values whose stride or product overflows.
  const std::vector<Geometry> cases = {
      {0, 300, 0, 0},
      {256, -1, 0, -768},
      {256, 300, 1, 231000},                 // padding that does not make a 4-byte stride
      {256, 300, 0, 1000},                   // byte size that is not stride x height
      {400, 400, 0, 480000},                 // larger than the pixel area
      {0x7FFFFFFF, 2, 1, 0},                 // a stride that overflows 32 bits
      {256, 0x7FFFFFFF, 0, 0x7FFFFFFF},
      {0x7FFFFFFF, 0x7FFFFFFF, 0, 0},        // stride x height beyond 64 bits
      {0x40000000, 0x7FFFFFFF, 0, 0},
  };
  Store(256, 300);
  Reply(proto::WM_CLIENT_RESULT, "", "");
  // Each case must give -1 with no file and empty image data, and exactly one box between the two
  // calls.
  for (const Geometry& g : cases) {
    SCOPED_TRACE(std::to_string(g.width) + "x" + std::to_string(g.height));
    block_->width = g.width;
    block_->height = g.height;
    block_->rowPadding = g.padding;
    block_->byteSize = g.byteSize;
    Value v;
    plat::Prompt::ClearRecords();
    ASSERT_EQ(Call("SaveAsBitmap", {Value::Str(path_.string())}, &v), Status::Ok);
    EXPECT_EQ(v.integer, -1);
    EXPECT_FALSE(std::filesystem::exists(path_));
    ASSERT_EQ(Call("GetFingerprintImageData", {}, &v), Status::Ok);
    EXPECT_EQ(v.text, "");
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{
                              "There is no fingerprint image data. Please capture your fingerprint first."});
  }
}

TEST_F(ImageTest, NoImageWhenTheFirstByteIsZero) {
  Store(256, 300);
  // A zero first byte means the area holds no image, even with valid geometry.
  block_->pixels[0] = 0;
  Reply(proto::WM_CLIENT_RESULT, "", "");
  Value v;
  ASSERT_EQ(Call("SaveAsBitmap", {Value::Str(path_.string())}, &v), Status::Ok);
  EXPECT_EQ(v.integer, -1);
}

TEST_F(ControlTest, FeaturesNotAvailableOnlyShowTheirMessage) {
  // Both members only show their message and queue no request.
  Value v;
  ASSERT_EQ(Call("CompareFingerData", {Value::Data({1}), Value::Int(1), Value::Data({2}), Value::Int(1)}), Status::Ok);
  ASSERT_EQ(Call("IdentifyFingerData", {Value::Data({1}), Value::Int(1)}), Status::Ok);
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"Feature not available.", "Feature not available."}));
  testing::PumpPending();
  EXPECT_TRUE(client_.requests.empty());
}

}  // namespace
}  // namespace palvexctl

namespace palvexctl {
namespace {

// The control's picture as it is stored (240 x 180).
cv::Mat StoredPicture() {
  // Returns an empty Mat when the resource is missing; otherwise the decoded colour picture.
  const auto bytes = FindResource(kPictureResource, kPictureResourceType);
  if (!bytes) return {};
  return cv::imdecode(std::vector<uint8_t>(bytes->begin(), bytes->end()), cv::IMREAD_COLOR);
}

TEST(ControlPicture, ResourceIsAJpegOfItsOwn) {
  // Resource 215 of type JPG must begin with the JPEG start bytes FF D8. Type lookup ignores case,
  // and any other type or id finds nothing.
  const auto bytes = FindResource(215, "JPG");
  ASSERT_TRUE(bytes);
  ASSERT_GT(bytes->size(), 2u);
  EXPECT_EQ((*bytes)[0], 0xFF);
  EXPECT_EQ((*bytes)[1], 0xD8);
  EXPECT_TRUE(FindResource(215, "jpg")) << "types without case";
  EXPECT_FALSE(FindResource(215, "BMP"));
  EXPECT_FALSE(FindResource(216, "JPG"));
  const cv::Mat picture = StoredPicture();
  ASSERT_EQ(picture.size(), cv::Size(240, 180));
  cv::Mat channels[3];
  cv::split(picture, channels);
  // Some pixel's first and third channels differ by more than 40, which a grey image never does.
  EXPECT_GT(cv::norm(channels[0], channels[2], cv::NORM_INF), 40) << "a coloured picture, not a grey image";
}

TEST(ControlPicture, LoadFailuresShowTheirBoxes) {
  const std::vector<uint8_t> jpeg = [] {
    const auto bytes = FindResource(kPictureResource, kPictureResourceType);
    return std::vector<uint8_t>(bytes->begin(), bytes->end());
  }();
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Each malformed input must fail and show exactly one box with the same text and caption,
  // trailing tab included.
  const Case malformed[] = {
      {"empty", {}},
      {"not a picture", {'h', 'e', 'l', 'l', 'o'}},
      {"a JPEG start only", {0xFF, 0xD8, 0xFF}},
      {"a BMP header only", {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0}},
  };
  for (const Case& c : malformed) {
    SCOPED_TRACE(c.what);
    plat::Prompt::ClearRecords();
    Picture picture;
    EXPECT_FALSE(picture.LoadMemory(c.bytes));
    EXPECT_FALSE(picture.Loaded());
    ASSERT_EQ(plat::Prompt::Records().size(), 1u);
    EXPECT_EQ(plat::Prompt::Records()[0].text, "IPicture interface is not supported\t");
    EXPECT_EQ(plat::Prompt::Records()[0].caption, "CPicture Error");
  }
  // A cut JPEG never crashes: it loads as far as it goes, or not at all.
  for (size_t size : {size_t{16}, jpeg.size() / 4, jpeg.size() / 2, jpeg.size() - 1}) {
    Picture picture;
    picture.LoadMemory(std::span<const uint8_t>(jpeg.data(), size));
    EXPECT_TRUE(!picture.Loaded() || picture.Width() == 240) << size;
  }
  plat::Prompt::ClearRecords();
  Picture picture;
  // A resource id that does not exist shows its own box text.
  EXPECT_FALSE(picture.LoadResource(999, "JPG"));
  ASSERT_EQ(plat::Prompt::Records().size(), 1u);
  EXPECT_EQ(plat::Prompt::Records()[0].text, "FindResource() Failed\t");
}

enum class Shown { Picture, Capture, White };

// Each row sets whether the RESULT reply has come, design mode, the area's first byte, whether
// byteSize is broken, and what Draw must show.
struct DrawCase {
  const char* what;
  bool imageResult;     // the client's first image result came
  bool designMode;
  uint8_t firstByte;    // of the image area (0: empty)
  bool brokenGeometry;
  Shown shown;
};

TEST_F(ImageTest, DrawShowsThePictureThenTheCapturedImage) {
  // Design mode shows the picture even after a capture, and a first byte of 0 shows the picture
  // too. First bytes 1..20, or geometry that does not fit, show plain white; otherwise the capture
  // is shown.
  const DrawCase cases[] = {
      {"before the first image result", false, false, 30, false, Shown::Picture},
      {"design mode after a capture", true, true, 30, false, Shown::Picture},
      {"a captured image", true, false, 30, false, Shown::Capture},
      {"an empty image area", true, false, 0, false, Shown::Picture},
      {"an area marked 1..20", true, false, 20, false, Shown::White},
      {"an area marked 1", true, false, 1, false, Shown::White},
      {"geometry that does not fit the area", true, false, 30, true, Shown::White},
  };
  const cv::Mat picture = StoredPicture();
  ASSERT_FALSE(picture.empty());
  // ImageShown stays true once set, so the RESULT reply is sent only at the first case that needs
  // it. The rows are ordered so that every later row expects it.
  bool resultSent = false;
  for (const DrawCase& c : cases) {
    SCOPED_TRACE(c.what);
    const cv::Mat grey = Store(240, 180);
    block_->pixels[0] = c.firstByte;
    // Three extra bytes mean byteSize is no longer stride × height.
    if (c.brokenGeometry) block_->byteSize += 3;
    if (c.imageResult && !resultSent) {
      Reply(proto::WM_CLIENT_RESULT, "", "");
      resultSent = true;
    }
    ASSERT_EQ(control_.ImageShown(), c.imageResult);
    cv::Mat area;
    ASSERT_EQ(control_.Draw(240, 180, c.designMode, &area), Status::Ok);
    ASSERT_EQ(area.size(), cv::Size(240, 180));
    ASSERT_EQ(area.type(), CV_8UC3);
    cv::Mat expected;
    switch (c.shown) {
      case Shown::Picture: expected = picture; break;
      case Shown::Capture: {
        cv::Mat stored = grey.clone();
        stored.at<uint8_t>(179, 0) = c.firstByte;  // the first byte of the area is the bottom row's first
        cv::cvtColor(stored, expected, cv::COLOR_GRAY2BGR);
        break;
      }
      case Shown::White: expected = cv::Mat(180, 240, CV_8UC3, cv::Scalar(255, 255, 255)); break;
    }
    // The drawn area must match the expected image exactly.
    EXPECT_EQ(cv::norm(area, expected, cv::NORM_INF), 0);
  }
}

TEST_F(ImageTest, DrawStretchesOverTheWholeRectangle) {
  const cv::Mat grey = Store(256, 300);
  Reply(proto::WM_CLIENT_RESULT, "", "");
  cv::Mat area;
  // The 256 × 300 image is drawn into 128 × 600, halving the width and doubling the height.
  ASSERT_EQ(control_.Draw(128, 600, false, &area), Status::Ok);
  ASSERT_EQ(area.size(), cv::Size(128, 600));
  // Half as wide and twice as high: away from the edges each drawn pixel lies
  // between its neighbours in the image.
  for (int y = 10; y < 590; y += 37) {
    for (int x = 5; x < 123; x += 11) {
      // For example, x = 5 and y = 10 map to source column 10 and row 5, with the neighbourhood
      // spanning rows 4..6 and columns 9..12.
      const int sx = 2 * x, sy = y / 2;
      int lo = 255, hi = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 2; ++dx) {
          lo = std::min<int>(lo, grey.at<uint8_t>(sy + dy, sx + dx));
          hi = std::max<int>(hi, grey.at<uint8_t>(sy + dy, sx + dx));
        }
      const cv::Vec3b p = area.at<cv::Vec3b>(y, x);
      EXPECT_TRUE(p[0] >= lo && p[0] <= hi) << x << "," << y;
      // A grey source must stay grey: all three channels are equal.
      EXPECT_TRUE(p[0] == p[1] && p[1] == p[2]);
    }
  }
}

TEST_F(ControlTest, DrawRefusesSidesOutsideItsRange) {
  // Sides of zero or less, or above kMaxDrawSide, are refused and leave the output Mat empty. A
  // null output is refused as well, while exactly kMaxDrawSide is accepted.
  const std::pair<int, int> refused[] = {{0, 10}, {10, 0}, {-1, 5}, {kMaxDrawSide + 1, 1}, {1, kMaxDrawSide + 1}};
  for (auto [w, h] : refused) {
    cv::Mat area;
    EXPECT_EQ(control_.Draw(w, h, false, &area), Status::BadArguments) << w << "x" << h;
    EXPECT_TRUE(area.empty());
  }
  cv::Mat area;
  EXPECT_EQ(control_.Draw(1, 1, false, nullptr), Status::BadArguments);
  ASSERT_EQ(control_.Draw(kMaxDrawSide, 1, true, &area), Status::Ok);
  EXPECT_EQ(area.size(), cv::Size(kMaxDrawSide, 1));
}

struct PutCase {
  std::string_view property;
  std::string value;
  Status status;
};

TEST_F(ControlTest, PropertyValuesAreCheckedWhenSet) {
  // The longest action that fits the command text with the marker and the window number.
  const size_t longestAction =
      kMaxCommandText - std::string(serverlink::control::kReplyMarker).size() - std::to_string(control_.Window()).size();
  const std::vector<PutCase> cases = {
      {"action", "E", Status::Ok},
      {"action", std::string(longestAction, 'A'), Status::Ok},
      {"action", std::string(longestAction + 1, 'A'), Status::TooLong},
      {"action", "V\r\nX", Status::BadArguments},
      {"RegistrationNo", std::string(kMaxIdText, '7'), Status::Ok},
      {"RegistrationNo", std::string(kMaxIdText + 1, '7'), Status::TooLong},
      {"RegistrationNo", std::string("12\0", 3), Status::BadArguments},
      {"result", std::string(kMaxResultText, 'r'), Status::Ok},
      {"result", std::string(kMaxResultText + 1, 'r'), Status::TooLong},
      {"result", "a\nb", Status::BadArguments},
  };
  for (const PutCase& c : cases) {
    SCOPED_TRACE(std::string(c.property) + " = " + c.value.substr(0, 20));
    Value before, after;
    ASSERT_EQ(Call(c.property, {}, &before), Status::Ok);
    EXPECT_EQ(Call(c.property, {Value::Str(c.value)}), c.status);
    ASSERT_EQ(Call(c.property, {}, &after), Status::Ok);
    // A refused value must leave the property as it read before the attempt.
    EXPECT_EQ(after.text, c.status == Status::Ok ? c.value : before.text) << "a refused value is not kept";
  }
}

TEST_F(ControlTest, ThePropertiesVerbOpensTheGeneralPage) {
  const PropertyPage& page = control_.PropertiesVerb();
  EXPECT_EQ(page.progId, "PALVEXCTL.PalvexctlPropPage.1");
  EXPECT_EQ(page.name, "Palvexctl Property Page");
  EXPECT_EQ(page.dialog, 200);
  EXPECT_EQ(page.caption, "General");
  EXPECT_FALSE(page.texts.empty());
}

// A control the bridge makes for a web page: the server cannot be changed
// from a page, and the data one page gives VerifyFingerData is not overwritten
// by another page's control until the client has answered.
TEST_F(ControlTest, AControlServingAPageLocksTheServerAndGuardsItsData) {
  // KeepOwnData and LockServerInfo are set up as the bridge would for a web page.
  control_.KeepOwnData();
  control_.LockServerInfo();
  // Both routes to a server change are refused with the same box: SetServerInfo directly, and
  // DoProcess with the lower-case action "ip" taken from the properties.
  EXPECT_EQ(Call("SetServerInfo", {Value::Str("elsewhere"), Value::Int(5000)}), Status::Refused);
  control_.action = "ip";
  control_.registrationNo = "elsewhere:5000";
  EXPECT_EQ(Call("DoProcess"), Status::Refused);
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"The identification server cannot be changed from here.",
                                                  "The identification server cannot be changed from here."}));
  plat::Prompt::ClearRecords();

  Control other;
  ASSERT_TRUE(other.Ready());
  other.KeepOwnData();
  const Member* verify = FindMember("VerifyFingerData");
  ASSERT_NE(verify, nullptr);
  const std::vector<Value> mine = {Value::Data({'Q', 'U', 'J', 'D'}), Value::Int(4)};
  const std::vector<Value> theirs = {Value::Data({'Z', 'm', '9', 'v'}), Value::Int(4)};
  // The first control's data is held until its verify answer comes, so the other control's call is
  // refused with a box and sends nothing.
  ASSERT_EQ(Call("VerifyFingerData", mine), Status::Ok);
  EXPECT_EQ(Invoke(other, *verify, theirs, nullptr), Status::Refused);
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{
                            "Another page is verifying its finger data; please try again when it has its answer."});
  // The client's answer frees the area for the other page.
  Reply(proto::WM_CLIENT_VERIFY, "V", "0");
  EXPECT_EQ(Invoke(other, *verify, theirs, nullptr), Status::Ok);
  testing::PumpPending();
  ASSERT_EQ(client_.requests.size(), 2u);
  EXPECT_EQ(client_.requests[0].Action(), "VFD");
  EXPECT_EQ(client_.requests[1].Action(), "VFD");
}

}  // namespace
}  // namespace palvexctl
