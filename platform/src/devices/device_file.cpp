// Open devices and their requests: every request runs on a request worker
// (devices/request_workers.h) and completes into the caller's overlapped
// record under the handle's lock.
#include <algorithm>
#include <cstring>
#include <list>
#include <unordered_map>

#include "devices/backends.h"
#include "devices/request_workers.h"

namespace plat {

namespace {
constexpr uint32_t kMethodInDirect = 1;
thread_local uint32_t tLastError = kErrorSuccess;

bool Fail(uint32_t error) {
  tLastError = error;
  return false;
}
}  // namespace

uint32_t GetLastError() { return tLastError; }
void SetLastError(uint32_t error) { tLastError = error; }

bool CancelSignal::Cancelled() const {
  std::lock_guard lock(m_);
  return cancelled_;
}

uint32_t CancelSignal::Reason() const {
  std::lock_guard lock(m_);
  return reason_;
}

bool CancelSignal::WaitFor(uint32_t timeoutMs) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return cancelled_; });
}

void CancelSignal::Cancel(uint32_t reason) {
  std::function<void()> wake;
  {
    std::lock_guard lock(m_);
    if (cancelled_) return;
    cancelled_ = true;
    reason_ = reason;
    wake = waker_;
  }
  cv_.notify_all();
  if (wake) wake();
}

void CancelSignal::SetWaker(std::function<void()> wake) const {
  std::lock_guard lock(m_);
  waker_ = std::move(wake);
}

std::vector<DeviceInterface> EnumerateDeviceInterfaces(const Guid& interfaceClass) {
  auto out = devices::SimulatedInterfaces(interfaceClass);
  auto usb = devices::UsbInterfaces(interfaceClass);
  out.insert(out.end(), usb.begin(), usb.end());
  return out;
}

std::optional<DeviceInterface> FindDeviceInterface(std::string_view path) {
  if (auto found = devices::SimulatedInterface(path)) return found;
  return devices::UsbInterface(path);
}

bool ReenumerateDevices() { return devices::RescanUsb(); }

struct DeviceFile::Impl : devices::Abortable {
  struct Request {
    Overlapped* overlapped = nullptr;
    CancelSignal cancel;
    bool done = false;
  };

  std::unique_ptr<devices::Channel> channel;
  std::string path;
  std::mutex m;
  std::condition_variable finished;
  std::list<Request> requests;
  bool closed = false;

  void AbortAll(uint32_t reason) override {
    std::lock_guard lock(m);
    for (auto& r : requests)
      if (!r.done) r.cancel.Cancel(reason);
  }

  // Forgets the requests that ended.
  void Reap() {
    std::lock_guard lock(m);
    requests.remove_if([](const Request& r) { return r.done; });
  }

  // What a request does: a control code, or a read or write of the device.
  enum class Kind { Control, Read, Write };

  // Starts the request on a worker; false (nothing started, the record's
  // state kept) when no worker or its buffers can be had.
  bool Start(uint32_t code, std::vector<uint8_t> in, uint8_t* out, uint32_t outLength, Overlapped* ol,
             Kind kind = Kind::Control) {
    // A code of transfer type METHOD_IN_DIRECT passes data to the device in
    // its output buffer: the device reads a copy and nothing is written back.
    const bool dataToDevice = kind == Kind::Control && (code & 3) == kMethodInDirect;
    std::vector<uint8_t> work = dataToDevice ? std::vector<uint8_t>(out, out + outLength)
                                             : std::vector<uint8_t>(outLength);
    std::lock_guard lock(m);
    Request& r = requests.emplace_back();
    r.overlapped = ol;
    const uint64_t previous = ol->internal;
    ol->internal = kErrorIoPending;
    ol->internalHigh = 0;
    // Cleared before the request can complete and set it.
    if (ol->event) ol->event->Reset();
    std::vector<uint8_t> issued;
    try {
      issued = in;
      devices::RunOnWorker([this, &r, code, kind, dataToDevice, in = std::move(in), work = std::move(work),
                            out]() mutable {
        // The device hears of the request (below, under the lock) before it runs.
        { std::lock_guard issuedFirst(m); }
        Run(r, kind, code, in, work, dataToDevice ? nullptr : out);
      });
    } catch (...) {
      ol->internal = previous;
      requests.pop_back();
      return false;
    }
    channel->Issued(kind == Kind::Control ? code : 0, issued, r.cancel);
    return true;
  }

  // The request's worker: the device answers into `work`, which is copied to
  // `out` (when given) as the request completes into its record. The handle
  // is not touched after that: closing it may free it once the lock is let go.
  void Run(Request& r, Kind kind, uint32_t code, const std::vector<uint8_t>& in, std::vector<uint8_t>& work,
           uint8_t* out) {
    uint32_t bytes = 0;
    const uint32_t status = kind == Kind::Read    ? channel->Read(work, bytes, r.cancel)
                            : kind == Kind::Write ? channel->Write(in, bytes, r.cancel)
                                                  : channel->Control(code, in, work, bytes, r.cancel);
    // A write reports the bytes it took, with nothing to copy back.
    bytes = std::min(bytes, static_cast<uint32_t>(kind == Kind::Write ? in.size() : work.size()));
    if (kind == Kind::Write) out = nullptr;
    std::lock_guard done(m);
    devices::WorkerFreeSoon();
    Complete(r, status, bytes, out, work);
  }

  // Completes the request into its record; called with the lock held.
  void Complete(Request& r, uint32_t status, uint32_t bytes, uint8_t* out, const std::vector<uint8_t>& work) {
    if (status != kErrorSuccess && r.cancel.Cancelled()) status = r.cancel.Reason();
    if (bytes > 0 && out) std::memcpy(out, work.data(), bytes);
    r.overlapped->internalHigh = bytes;
    // The record and its event are the caller's again once `internal` says
    // so: set the event first and touch neither after.
    if (Event* event = r.overlapped->event) event->Set();
    r.overlapped->internal = status;
    r.done = true;
    finished.notify_all();
  }

  // Waits until the request on `ol` has ended; false when no request of this
  // handle runs on it.
  bool WaitEnd(std::unique_lock<std::mutex>& lock, Overlapped* ol) {
    auto running = [&] {
      return std::any_of(requests.begin(), requests.end(),
                         [&](const Request& r) { return r.overlapped == ol && !r.done; });
    };
    if (!running()) return false;
    finished.wait(lock, [&] { return !running(); });
    return true;
  }

  void CloseAll() {
    std::unique_lock lock(m);
    closed = true;
    for (auto& r : requests)
      if (!r.done) r.cancel.Cancel(kErrorOperationAborted);
    finished.wait(lock, [&] { return std::all_of(requests.begin(), requests.end(), [](const Request& r) { return r.done; }); });
    requests.clear();
  }
};

namespace {
// The open device files by handle (address), for the device notifications.
struct OpenFiles {
  std::mutex m;
  std::unordered_map<const DeviceFile*, std::weak_ptr<DeviceFile::Impl>> files;
};
OpenFiles& openFiles() {
  static auto* files = new OpenFiles;
  return *files;
}
// `file` now holds `impl` (null: nothing).
void Track(const DeviceFile* file, const std::shared_ptr<DeviceFile::Impl>& impl) {
  OpenFiles& o = openFiles();
  std::lock_guard lock(o.m);
  if (impl)
    o.files[file] = impl;
  else
    o.files.erase(file);
}
}  // namespace

std::optional<devices::OpenFile> devices::FindOpenFile(uint64_t handle) {
  OpenFiles& o = openFiles();
  std::lock_guard lock(o.m);
  const auto it = o.files.find(reinterpret_cast<const DeviceFile*>(static_cast<uintptr_t>(handle)));
  if (it == o.files.end()) return std::nullopt;
  std::shared_ptr<DeviceFile::Impl> impl = it->second.lock();
  if (!impl) return std::nullopt;
  return devices::OpenFile{impl->path, std::weak_ptr<void>(impl)};
}

DeviceFile::DeviceFile() = default;
DeviceFile::~DeviceFile() { Close(); }
DeviceFile::DeviceFile(DeviceFile&& other) noexcept : impl_(std::move(other.impl_)) {
  Track(&other, nullptr);
  Track(this, impl_);
}
DeviceFile& DeviceFile::operator=(DeviceFile&& other) noexcept {
  if (this != &other) {
    Close();
    impl_ = std::move(other.impl_);
    Track(&other, nullptr);
    Track(this, impl_);
  }
  return *this;
}

DeviceFile DeviceFile::Open(std::string_view path) {
  DeviceFile file;
  auto impl = std::make_shared<Impl>();
  impl->channel = devices::OpenSimulated(path, impl);
  if (!impl->channel) impl->channel = devices::OpenUsb(path);
  if (!impl->channel) {
    Fail(kErrorFileNotFound);
    return file;
  }
  impl->path = std::string(path);
  file.impl_ = std::move(impl);
  Track(&file, file.impl_);
  SetLastError(kErrorSuccess);
  return file;
}

void DeviceFile::Close() {
  if (!impl_) return;
  Track(this, nullptr);
  impl_->CloseAll();
  impl_.reset();
}

bool DeviceFile::Control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                         uint32_t* bytes, Overlapped* overlapped) {
  return Request(static_cast<int>(Impl::Kind::Control), code, in, inLength, out, outLength, bytes, overlapped);
}

bool DeviceFile::Read(void* buffer, uint32_t length, uint32_t* bytes, Overlapped* overlapped) {
  return Request(static_cast<int>(Impl::Kind::Read), 0, nullptr, 0, buffer, length, bytes, overlapped);
}

bool DeviceFile::Write(const void* buffer, uint32_t length, uint32_t* bytes, Overlapped* overlapped) {
  return Request(static_cast<int>(Impl::Kind::Write), 0, buffer, length, nullptr, 0, bytes, overlapped);
}

bool DeviceFile::Request(int kindValue, uint32_t code, const void* in, uint32_t inLength, void* out,
                         uint32_t outLength, uint32_t* bytes, Overlapped* overlapped) {
  const auto kind = static_cast<Impl::Kind>(kindValue);
  if (!impl_) return Fail(kErrorInvalidHandle);
  if ((inLength && !in) || (outLength && !out)) return Fail(kErrorInvalidParameter);
  impl_->Reap();
  if (!impl_->channel->Present()) return Fail(kErrorDeviceNotConnected);
  try {
    std::vector<uint8_t> input(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + inLength);
    auto* output = static_cast<uint8_t*>(out);
    if (overlapped) {
      if (bytes) *bytes = 0;
      if (!impl_->Start(code, std::move(input), output, outLength, overlapped, kind))
        return Fail(kErrorNoSystemResources);
      return Fail(kErrorIoPending);
    }
    Overlapped own;
    if (!impl_->Start(code, std::move(input), output, outLength, &own, kind)) return Fail(kErrorNoSystemResources);
    return OverlappedResult(&own, bytes, true);
  } catch (const std::bad_alloc&) {
    return Fail(kErrorNoSystemResources);
  }
}

bool DeviceFile::OverlappedResult(Overlapped* overlapped, uint32_t* bytes, bool wait) {
  if (!impl_) return Fail(kErrorInvalidHandle);
  if (!overlapped) return Fail(kErrorInvalidParameter);
  std::unique_lock lock(impl_->m);
  if (overlapped->internal == kErrorIoPending) {
    if (!wait) return Fail(kErrorIoIncomplete);
    if (!impl_->WaitEnd(lock, overlapped)) return Fail(kErrorInvalidParameter);
  }
  if (bytes) *bytes = static_cast<uint32_t>(overlapped->internalHigh);
  const auto status = static_cast<uint32_t>(overlapped->internal);
  if (status != kErrorSuccess) return Fail(status);
  SetLastError(kErrorSuccess);
  return true;
}

bool DeviceFile::CancelIo() {
  if (!impl_) return Fail(kErrorInvalidHandle);
  impl_->AbortAll(kErrorOperationAborted);
  return true;
}

bool DeviceFile::CancelIo(Overlapped* overlapped) {
  if (!impl_) return Fail(kErrorInvalidHandle);
  std::lock_guard lock(impl_->m);
  bool found = false;
  for (auto& r : impl_->requests)
    if (!r.done && r.overlapped == overlapped) {
      r.cancel.Cancel(kErrorOperationAborted);
      found = true;
    }
  return found || Fail(kErrorNotFound);
}

}  // namespace plat
