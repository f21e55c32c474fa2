// The threads that run device requests. A request waits for no thread to be
// started: it goes to a worker parked for the next request, and only when
// every worker is busy is another one started. On a loaded machine a new
// thread may first run hundreds of milliseconds after it was made, which a
// request must not add to its device's answer; a parked thread is woken at
// once. A worker that has nothing to do for a while ends.
#pragma once

#include <functional>

namespace plat::devices {

// Runs `job` on a worker. Throws (std::system_error, std::bad_alloc) when no
// worker is free and none can be started; the job is then not run.
void RunOnWorker(std::function<void()> job);

// Called by a job on its worker once nothing it still does can wait: the
// worker counts as free from then on, so that the request that follows at
// once (the caller's next one, issued as this one completes) finds it.
void WorkerFreeSoon();

}  // namespace plat::devices
