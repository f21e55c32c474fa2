// Stands for a system that gives no thread: while a RefusedThreads lives, each
// start of a thread of the refused name through vutil::startThread fails as
// std::thread's does when the system refuses it.
#pragma once

#include <mutex>
#include <string>
#include <system_error>

#include "vutil/vthreads.h"

namespace vutil::testing {

class RefusedThreads {
 public:
  RefusedThreads() {
    setThreadStartHook([this](const std::string& name) {
      std::lock_guard guard(m_);
      if (name != refused_) return;
      ++refusals_;
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
  }
  ~RefusedThreads() { setThreadStartHook(nullptr); }
  RefusedThreads(const RefusedThreads&) = delete;
  RefusedThreads& operator=(const RefusedThreads&) = delete;

  // The thread to refuse from now on, as its starter names it; empty: none.
  void refuse(const std::string& name) {
    std::lock_guard guard(m_);
    refused_ = name;
  }
  // Starts refused so far.
  int refusals() const {
    std::lock_guard guard(m_);
    return refusals_;
  }

 private:
  mutable std::mutex m_;
  std::string refused_;
  int refusals_ = 0;
};

}  // namespace vutil::testing
