/*
 * Keeps one LoopHost pointer per thread, read back by that thread.
 */
#include "plat/loop_host.h"

namespace plat {
namespace {

thread_local LoopHost* t_host = nullptr;

}  // namespace

void SetLoopHost(LoopHost* host) { t_host = host; }

LoopHost* CurrentLoopHost() { return t_host; }

}  // namespace plat
