#include "commcore/comm_context.h"

namespace {
thread_local CommContext* t_bound = nullptr;
}

std::atomic<uint64_t> CommContext::next_id_{0};

CommContext::CommContext() = default;

CommContext::~CommContext() {
  // Parts must not use each other in their destructors: their order here is
  // not the order they were built in.
  parts_.clear();
}

CommContext& CommContext::Default() {
  static CommContext ctx;
  return ctx;
}

CommContext& CommContext::Current() { return t_bound ? *t_bound : Default(); }

CommContext::Scope::Scope(CommContext& ctx) : previous_(t_bound) { t_bound = &ctx; }
CommContext::Scope::~Scope() { t_bound = previous_; }
