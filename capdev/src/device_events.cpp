// The device event thread: while the reader is open it keeps one device-event
// request of the still-image driver running on the reader; each completed
// request sets the caller's event. The thread stops on the stop event, or when
// the driver refuses the next request (the reader has gone).
#include <thread>

#include "device.h"
#include "plat/sync.h"

namespace mxi {

namespace {

enum Wake : size_t { kRequestDone = 0, kStop = 1 };

void DeviceEventThread(plat::DeviceFile& reader, const plat::Event& caller, const plat::Event& stop) {
  plat::Event request = plat::Event::Create("", false, false);
  if (!request.Valid()) return;
  for (;;) {
    plat::SetLastError(plat::kErrorSuccess);
    plat::Overlapped ol;
    ol.event = &request;
    uint8_t answer[8];
    uint32_t bytes = 0;
    if (!reader.Control(MXI_IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, answer, sizeof answer, &bytes, &ol) &&
        plat::GetLastError() != plat::kErrorIoPending)
      return;  // refused: the reader is gone
    const plat::WaitResult woke = plat::WaitAny({&request, &stop});
    if (woke.status != plat::WaitStatus::Signaled || woke.index == kStop) {
      // The request's record lives here: it ends before the thread does.
      reader.CancelIo(&ol);
      reader.OverlappedResult(&ol, &bytes, true);
      return;
    }
    reader.OverlappedResult(&ol, &bytes, true);
    uint8_t align[12];
    ReaderControl(reader, MXI_IOCTL_GET_CHANNEL_ALIGN_RQST, nullptr, 0, align, sizeof align, &bytes, kAlignTimeout);
    request.Reset();
    caller.Set();
  }
}

}  // namespace

int StartDeviceEvents() {
  Globals& g = G();
  if (!g.callerEvent.Valid()) return ZX_E_NO_READER;
  g.stopEvent = plat::Event::Create("", false, false);
  if (!g.stopEvent.Valid()) return ZX_E_NO_READER;
  try {
    g.eventThread = std::thread(DeviceEventThread, std::ref(g.reader), std::cref(g.callerEvent), std::cref(g.stopEvent));
  } catch (...) {
    g.stopEvent.Close();
    return ZX_E_NO_READER;
  }
  return ZX_OK;
}

void StopDeviceEvents() {
  Globals& g = G();
  if (g.stopEvent.Valid()) g.stopEvent.Set();
  if (g.eventThread.joinable()) g.eventThread.join();
  g.stopEvent.Close();
}

}  // namespace mxi
