// The service shell under the platform's dispatcher on a thread of this
// process, as the service control manager runs it: start() waits until the
// service answers its first request (the units enumerated), stop() ends it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command_client.h"
#include "plat/service.h"
#include "service_shell.h"

namespace zynsvc::testing {

struct InProcessService {
  // `options` may carry an observer; the name and signal handling are the service's.
  // Without `awaitAnswer` it returns once the service runs.
  void start(std::function<int()> unitCounter, plat::ServiceOptions options = {}, bool awaitAnswer = true) {
    state = std::make_unique<ServiceState>();
    state->unitCounter = std::move(unitCounter);
    ++state->gAliveCounter;
    shell = std::make_unique<ServiceShell>(*state);
    options.name = kServiceName;
    options.handleSignals = false;
    dispatcher = std::thread([this, options] {
      plat::RunServiceDispatcher(options, [this](const std::vector<std::string>&) { shell->serviceMain(); });
    });
    if (!awaitAnswer) return;
    auto box = std::make_unique<CommandBox>();
    box->requestType = kEnumerateUnits;
    ASSERT_EQ(CommandClient().transact(*box, 60000), CommandClient::Result::Answered);
    unitsAtStart = box->unitNumber;
  }
  void stop() {
    plat::PostServiceControl(plat::kControlStop);
    if (dispatcher.joinable()) dispatcher.join();
    shell.reset();
    state.reset();
  }

  std::unique_ptr<ServiceState> state;
  std::unique_ptr<ServiceShell> shell;
  std::thread dispatcher;
  uint32_t unitsAtStart = 0;  // as the first answer counted them
};

}  // namespace zynsvc::testing
