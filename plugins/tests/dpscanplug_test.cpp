// libdpscanplug.so loaded by name against the dpFpFns stand-in.
#include <gtest/gtest.h>

#include "dpFpFns.h"
#include "dpsim.h"
#include "plat/com_types.h"
#include "plat/sync.h"
#include "plat/window.h"
#include "plugin_harness.h"

namespace {

using namespace plugtest;

std::u16string IdOf(int n) { return u"UareU\\" + dpsim::Identifier(n).substr(1, 36); }
std::string Named(int n) {
  const std::u16string id = IdOf(n);
  return std::string(id.begin(), id.end());
}
void PlugReader(int n, int32_t width = 384, int32_t height = 290, int32_t dpi = 500) {
  dpsim::Plug({uint64_t(100 + n), dpsim::Identifier(n), width, height, dpi, 0});
}

// The scanner manager's status window: each WM_KPL_DEVICE as (event code, id).
class DeviceEvents {
 public:
  using List = std::vector<std::pair<uint64_t, std::string>>;
  explicit DeviceEvents(const Plugin& plugin) : plugin_(plugin) {
    window_ = plat::CreateWindow({.className = "manager", .title = "status"},
                                 [this](plat::Hwnd hwnd, uint32_t message, plat::WParam w, plat::LParam l) {
                                   if (message != WM_KPL_DEVICE) return plat::DefWindowProc(hwnd, message, w, l);
                                   seen.emplace_back(w, TakeBstr(reinterpret_cast<plat::BSTR>(l)));
                                   return plat::LResult{0};
                                 });
    EXPECT_EQ(plugin_.exports().setDeviceStatusHWnd(window_), plat::S_OK);
  }
  ~DeviceEvents() {
    plugin_.exports().setDeviceStatusHWnd(0);
    plat::DestroyWindow(window_);
  }
  DeviceEvents(const DeviceEvents&) = delete;
  DeviceEvents& operator=(const DeviceEvents&) = delete;

  List seen;

 private:
  const Plugin& plugin_;
  plat::Hwnd window_ = 0;
};

class DpScanPlugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plugin.library().IsOpen());
    ASSERT_EQ(plugin.exports().init(), plat::S_OK);
  }
  void TearDown() override {
    for (uint64_t key : plugged) dpsim::Unplug(key);
    WaitUntil([&] { return Count() == 0; });
    dpsim::Reset();
  }
  int32_t Count() const {
    int32_t count = -1;
    plugin.exports().getDeviceCount(&count);
    return count;
  }
  // Plugs readers 1..n (the plug-in lists them once its watch has seen them).
  void Plug(int n, int32_t width = 384, int32_t height = 290, int32_t dpi = 500) {
    const int32_t before = Count();
    for (int i = 1; i <= n; ++i) {
      PlugReader(i, width, height, dpi);
      plugged.push_back(100 + i);
    }
    ASSERT_TRUE(WaitUntil([&] { return Count() == before + n; }));
  }
  std::unique_ptr<Scanner> Ready(Recorder& recorder, int reader = 1) {
    auto scanner = std::make_unique<Scanner>(plugin);
    const std::u16string id = IdOf(reader);
    EXPECT_EQ((*scanner)->SetDeviceID(scanner->get(), id.c_str()), plat::S_OK);
    EXPECT_EQ((*scanner)->SetMonitor(scanner->get(), recorder.Record()), plat::S_OK);
    return scanner;
  }

  Plugin plugin{"dpscanplug.dll"};
  std::vector<uint64_t> plugged;
};

TEST_F(DpScanPlugTest, ListsReadersByTheirIdentifierAndChecksIds) {
  Plug(2);
  const std::vector<std::string> ids = plugin.DeviceIds();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].size(), 42u);
  EXPECT_EQ(ids[0], "UareU\\5E5B1E4A-0000-4B1C-9F22-000000000001");
  plat::BSTR one[1] = {};
  int32_t count = 0;
  EXPECT_EQ(plugin.exports().enumDeviceIDs(1, one, &count), plat::E_INVALIDARG);
  struct Case {
    std::u16string id;
    HRESULT expected;
  };
  const Case cases[] = {{u"uareu\\" + std::u16string(36, u'x'), plat::S_OK},
                        {u"UareU\\" + std::u16string(35, u'x'), plat::E_FAIL},
                        {u"UareU/" + std::u16string(36, u'x'), plat::E_FAIL},
                        {u"Fujitsu", plat::E_FAIL}};
  for (const Case& c : cases) EXPECT_EQ(plugin.exports().checkID(c.id.c_str()), c.expected);
  Scanner scanner(plugin);
  EXPECT_EQ(scanner->SetDeviceID(scanner.get(), u"UareU\\nobody"), KPL_E_UNKNOWNDEVICE);
  EXPECT_EQ(scanner->SetDeviceID(scanner.get(), u"5e5b1e4a-0000-4b1c-9f22-000000000002"), plat::S_OK);
  plat::BSTR id = nullptr;
  ASSERT_EQ(scanner->GetID(scanner.get(), &id), plat::S_OK);
  EXPECT_EQ(TakeBstr(id), "5E5B1E4A-0000-4B1C-9F22-000000000002");
}

TEST_F(DpScanPlugTest, EachPostedImageIsItsOwnCopy) {
  Plug(1);
  Recorder recorder;
  auto scanner = Ready(recorder);
  (*scanner)->SetMode(scanner->get(), 0);
  ASSERT_EQ((*scanner)->StartCapturing(scanner->get()), plat::S_OK);
  dpsim::SetFinger(true);
  // Several images are posted before any is delivered; each keeps its own pixels.
  ASSERT_TRUE(WaitUntil([] { return dpsim::Calls("FT_acquireImage") >= 4; }));
  ASSERT_TRUE(PumpUntil([&] { return recorder.ImageCount() >= 3; }));
  (*scanner)->StopCapturing(scanner->get());
  std::lock_guard hold(recorder.lock);
  for (size_t i = 0; i < recorder.images.size(); ++i) {
    EXPECT_EQ(recorder.images[i].width, 384);
    EXPECT_EQ(recorder.images[i].height, 290);
    // The first posts are delivered in order, each with the pixels of its own
    // capture (later ones may be dropped while the window is behind).
    if (i < 16) {
      EXPECT_EQ(recorder.images[i].pixels[0], i + 1) << "image " << i;
    }
    if (i > 0) {
      EXPECT_NE(recorder.images[i].pixels[0], recorder.images[i - 1].pixels[0]) << "image " << i;
    }
    EXPECT_EQ(recorder.images[i].thread, std::this_thread::get_id());
  }
  EXPECT_EQ(dpsim::OpenContexts(), 0);
  EXPECT_NE(std::find(recorder.statuses.begin(), recorder.statuses.end(), 3), recorder.statuses.end());
}

TEST_F(DpScanPlugTest, ImagesAreRescaledTo500Dpi) {
  Plug(1, 700, 800, 1000);
  Scanner scanner(plugin);
  ASSERT_EQ(scanner->SetDeviceID(scanner.get(), IdOf(1).c_str()), plat::S_OK);
  dpsim::SetFinger(true);
  std::vector<uint8_t> buffer(352 * 400);
  int32_t width = 0, height = 0;
  ASSERT_EQ(scanner->WaitForImage(scanner.get(), 30000, &width, &height, buffer.data(), int32_t(buffer.size())),
            plat::S_OK);
  EXPECT_EQ(width, 352);
  EXPECT_EQ(height, 400);
}

TEST_F(DpScanPlugTest, AReaderReportingAnImpossibleSizeIsRefused) {
  Plug(1, 100000, 290, 500);
  Scanner scanner(plugin);
  ASSERT_EQ(scanner->SetDeviceID(scanner.get(), IdOf(1).c_str()), plat::S_OK);
  EXPECT_EQ(scanner->StartCapturing(scanner.get()), static_cast<HRESULT>(0x80042F02));
  EXPECT_EQ(dpsim::OpenContexts(), 0);
}

TEST_F(DpScanPlugTest, TheReaderLockHasAKernelObjectNameAndStaysWithTheObjectThatTookIt) {
  Plug(2);
  Recorder first, second;
  auto a = Ready(first);
  auto b = Ready(second);
  ASSERT_EQ((*a)->StartCapturing(a->get()), plat::S_OK);
  plat::Event lock = plat::Event::Open("UareU 5E5B1E4A 0000 4B1C 9F22 000000000001");
  ASSERT_TRUE(lock.Valid());
  EXPECT_EQ(plat::Wait(lock, 0), plat::WaitStatus::Signaled);
  EXPECT_EQ((*b)->StartCapturing(b->get()), KPL_E_DEVICEBUSY);
  // A stop closes the reader but the object keeps it: it starts again at once
  // and nobody else gets it.
  EXPECT_EQ((*a)->StopCapturing(a->get()), plat::S_OK);
  EXPECT_EQ((*b)->StartCapturing(b->get()), KPL_E_DEVICEBUSY);
  EXPECT_EQ((*a)->StartCapturing(a->get()), plat::S_OK);
  EXPECT_EQ((*a)->StopCapturing(a->get()), plat::S_OK);
  // Selecting another reader gives the first one back and takes the other's lock.
  EXPECT_EQ((*a)->SetDeviceID(a->get(), IdOf(2).c_str()), plat::S_OK);
  ASSERT_EQ((*a)->StartCapturing(a->get()), plat::S_OK);
  EXPECT_EQ((*b)->StartCapturing(b->get()), plat::S_OK);
  EXPECT_EQ((*b)->StopCapturing(b->get()), plat::S_OK);
  Recorder third;
  auto c = Ready(third, 2);
  EXPECT_EQ((*c)->StartCapturing(c->get()), KPL_E_DEVICEBUSY);
  // Destroying the object gives its reader back.
  a.reset();
  EXPECT_EQ((*c)->StartCapturing(c->get()), plat::S_OK);
  EXPECT_EQ((*c)->StopCapturing(c->get()), plat::S_OK);
}

TEST_F(DpScanPlugTest, InitForgetsTheStatusWindow) {
  DeviceEvents events(plugin);
  ASSERT_EQ(plugin.exports().init(), plat::S_OK);
  Plug(1);  // listed: its arrival record has been taken
  PumpUntil([] { return false; }, 300);
  EXPECT_TRUE(events.seen.empty());
}

TEST_F(DpScanPlugTest, ArrivalAndRemovalNameTheReaderOfTheRecord) {
  DeviceEvents events(plugin);
  Plug(2);
  // The watch thread names an arrival from the reader list when it takes the
  // record: both arrivals are taken before the first reader goes.
  ASSERT_TRUE(PumpUntil([&] { return events.seen.size() == 2; }));
  dpsim::Unplug(101);
  plugged = {102};
  ASSERT_TRUE(PumpUntil([&] { return events.seen.size() == 3; }));
  EXPECT_EQ(events.seen, (DeviceEvents::List{{0, Named(1)}, {0, Named(2)}, {1, Named(1)}}));
}

// The list is read in steps (the count, the list of that many, then each
// reader's information); a reader that comes or goes between two steps must
// not leave the arrival being reported without its name.
TEST_F(DpScanPlugTest, AnArrivalIsNamedWhenTheListChangesWhileItIsRead) {
  struct Case {
    const char* name;
    int before;              // readers 1..before plugged and reported first
    const char* entryPoint;  // the change comes right after this call's answer
    std::function<void()> change;
    int arriving;  // the reader whose arrival is being taken meanwhile
    DeviceEvents::List expected;
    std::vector<uint64_t> left;  // the readers still plugged afterwards
  };
  const Case cases[] = {
      {"a reader arrives between the count and the list", 0, "FT_getNumDevices", [] { PlugReader(2); }, 1,
       {{0, Named(1)}, {0, Named(2)}}, {101, 102}},
      {"a reader leaves between the list and its information", 1, "FT_getDeviceList", [] { dpsim::Unplug(101); },
       2, {{0, Named(1)}, {0, Named(2)}, {1, Named(1)}}, {102}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceEvents events(plugin);
    if (c.before) Plug(c.before);
    ASSERT_TRUE(PumpUntil([&] { return events.seen.size() == size_t(c.before); }));
    dpsim::AfterNext(c.entryPoint, c.change);
    PlugReader(c.arriving);
    ASSERT_TRUE(PumpUntil([&] { return events.seen.size() == c.expected.size(); }));
    EXPECT_EQ(events.seen, c.expected);
    // Every reader goes (and is reported gone) before the next case.
    for (uint64_t key : c.left) dpsim::Unplug(key);
    plugged.clear();
    ASSERT_TRUE(PumpUntil([&] { return events.seen.size() == c.expected.size() + c.left.size(); }));
    EXPECT_EQ(Count(), 0);
  }
}

TEST_F(DpScanPlugTest, AReaderUnpluggedDuringACaptureEndsIt) {
  Plug(1);
  Recorder recorder;
  auto scanner = Ready(recorder);
  ASSERT_EQ((*scanner)->StartCapturing(scanner->get()), plat::S_OK);
  ASSERT_TRUE(WaitUntil([] { return dpsim::Calls("FT_acquireImage") >= 1; }));
  dpsim::Unplug(101);
  plugged.clear();
  ASSERT_TRUE(PumpUntil([&] {
    std::vector<int32_t> s = recorder.Statuses();
    return std::find(s.begin(), s.end(), 5) != s.end();
  }));
  EXPECT_EQ((*scanner)->StopCapturing(scanner->get()), plat::S_OK);
  EXPECT_EQ(recorder.ImageCount(), 0u);
}

TEST_F(DpScanPlugTest, LibraryFailuresBecomePluginResultsWithTexts) {
  Plug(1);
  Scanner scanner(plugin);
  ASSERT_EQ(scanner->SetDeviceID(scanner.get(), IdOf(1).c_str()), plat::S_OK);
  dpsim::FailNext("FT_connectDevice", 1);
  const HRESULT result = scanner->StartCapturing(scanner.get());
  EXPECT_EQ(result, static_cast<HRESULT>(0x80042F01));
  // Every library result stays a failure of this plug-in: 0x80042F00 plus the
  // result, E_FAIL where that sum would read as success.
  struct Code {
    int32_t library;
    HRESULT plugin;
  };
  const Code codes[] = {{11, static_cast<HRESULT>(0x80042F0B)},
                        {300, static_cast<HRESULT>(0x8004302C)},
                        {-2, static_cast<HRESULT>(0x80042EFE)},
                        {0x7FFBD100, plat::E_FAIL}};
  for (const Code& code : codes) {
    SCOPED_TRACE(code.library);
    dpsim::FailNext("FT_connectDevice", code.library);
    EXPECT_EQ(scanner->StartCapturing(scanner.get()), code.plugin);
  }
  char text[100];
  EXPECT_GT(plugin.exports().getErrDescr(result, text, sizeof text), 0);
  EXPECT_STREQ(text, "UareU scanner error 'Fp software not initialized'");
  EXPECT_EQ(dpsim::OpenContexts(), 0);
  // Nothing stays held: the next start succeeds.
  EXPECT_EQ(scanner->StartCapturing(scanner.get()), plat::S_OK);
  EXPECT_EQ(scanner->StopCapturing(scanner.get()), plat::S_OK);
  // Closing the reader's context reports its failure, and still gives the reader back.
  for (const char* entryPoint : {"FT_disconnectDevice", "FT_closeContext"}) {
    SCOPED_TRACE(entryPoint);
    ASSERT_EQ(scanner->StartCapturing(scanner.get()), plat::S_OK);
    dpsim::FailNext(entryPoint, dpfp::FT_ERR_NO_DEVICE);
    EXPECT_EQ(scanner->StopCapturing(scanner.get()), static_cast<HRESULT>(0x80042F0B));
    EXPECT_EQ(dpsim::OpenContexts(), 0);
    EXPECT_EQ(scanner->StartCapturing(scanner.get()), plat::S_OK);
    EXPECT_EQ(scanner->StopCapturing(scanner.get()), plat::S_OK);
  }
}

// A start that fails after the context was made disconnects the reader and
// closes the context, and makes no other call: no link is taken down that was
// never set up.
TEST_F(DpScanPlugTest, AFailedStartDisconnectsAndClosesOnly) {
  Plug(1);
  Scanner scanner(plugin);
  ASSERT_EQ(scanner->SetDeviceID(scanner.get(), IdOf(1).c_str()), plat::S_OK);
  struct Case {
    const char* failing;
    int linkCalls;  // FT_setupUIlink calls of the start: the failing one only
  };
  const Case cases[] = {{"FT_connectDevice", 0}, {"FT_getConnectedDeviceInfo", 0}, {"FT_setupUIlink", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    const int links = dpsim::Calls("FT_setupUIlink"), disconnects = dpsim::Calls("FT_disconnectDevice"),
              closes = dpsim::Calls("FT_closeContext");
    dpsim::FailNext(c.failing, dpfp::FT_ERR_NO_DEVICE);
    EXPECT_EQ(scanner->StartCapturing(scanner.get()), static_cast<HRESULT>(0x80042F0B));
    EXPECT_EQ(dpsim::Calls("FT_setupUIlink") - links, c.linkCalls);
    EXPECT_EQ(dpsim::Calls("FT_disconnectDevice") - disconnects, 1);
    EXPECT_EQ(dpsim::Calls("FT_closeContext") - closes, 1);
    EXPECT_EQ(dpsim::OpenContexts(), 0);
    scanner->StopCapturing(scanner.get());
  }
}

TEST_F(DpScanPlugTest, Parameters) {
  const Exports& e = plugin.exports();
  plat::Variant value;
  EXPECT_EQ(e.getParameter(1, &value), plat::S_OK);
  EXPECT_EQ(plat::BstrTo8Bit(value.bstrVal), "U.areU.");
  EXPECT_EQ(e.getParameter(3, &value), plat::S_OK);
  EXPECT_EQ(value.lVal, 207);
  Scanner scanner(plugin);
  EXPECT_EQ(scanner->GetParameter(scanner.get(), -101, &value), plat::S_OK);
  EXPECT_EQ(plat::BstrTo8Bit(value.bstrVal), "Parameter count");
  EXPECT_EQ(scanner->GetParameter(scanner.get(), -102, &value), plat::S_OK);
  EXPECT_EQ(plat::BstrTo8Bit(value.bstrVal), "Scanner resolution");
}

// Last: the module stops for good in this process.
TEST_F(DpScanPlugTest, TerminateEndsCapturesAndARestartIsRefused) {
  Plug(1);
  Recorder recorder;
  auto scanner = Ready(recorder);
  ASSERT_EQ((*scanner)->StartCapturing(scanner->get()), plat::S_OK);
  EXPECT_EQ(plugin.exports().terminate(), plat::S_OK);
  EXPECT_EQ(dpsim::OpenContexts(), 0);
  EXPECT_EQ(plugin.exports().init(), plat::E_FAIL);
  EXPECT_EQ((*scanner)->StartCapturing(scanner->get()), KPL_E_NOSDK);
  int32_t count = -1;
  EXPECT_EQ(plugin.exports().getDeviceCount(&count), plat::S_OK);
  EXPECT_EQ(count, 0);
  plugged.clear();
}

}  // namespace
