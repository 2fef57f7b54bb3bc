/*
 * Lets code deep inside a running call reach that call's context without having it passed down.
 * The helpers look the context up each time and, where no call is running, fall back to sending
 * nothing, a default token, false or null.
 */
#include "vorn-revision/execution_context.hpp"

#include "vorn-error-set/replace_error.hpp"

namespace vorn::revision {

namespace {
bool running_call_saw_error() {
  auto ctx = current_execution_context();
  return ctx != nullptr && ctx->error_seen.load();
}
}  // namespace

// Each construction installs the same function, so repeats change nothing.
ExecutionContext::ExecutionContext() { error_set::set_error_seen_probe(&running_call_saw_error); }

std::string ExecutionContext::read_identity_setting() const {
  std::lock_guard lock(identity_mu_);
  return identity_setting_;
}

void ExecutionContext::write_identity_setting(std::string identity) const {
  std::lock_guard lock(identity_mu_);
  identity_setting_ = std::move(identity);
}

// Stores a reference so that `held` lives at least as long as this context keeps it. Null is not
// stored.
void ExecutionContext::keep_until_done(std::shared_ptr<const void> held) const {
  if (!held) return;
  std::lock_guard lock(kept_mu_);
  kept_.push_back(std::move(held));
}

std::shared_ptr<const ExecutionContext> current_execution_context() {
  return vorn::base::current_execution_context<ExecutionContext>();
}

void emit_context_event(std::string_view name, std::string_view payload) {
  auto ctx = current_execution_context();
  if (ctx && ctx->emit) ctx->emit(name, payload);
}

facilities::runtime::CancellationToken call_cancel_token() {
  auto ctx = current_execution_context();
  return ctx ? ctx->cancel : facilities::runtime::CancellationToken();
}

// Copies the fields by hand and leaves out `cancel`, so the copy has a token of its own; a field
// added to the context must be added here too. `error_seen` is a snapshot, so later errors in one
// do not show in the other.
std::shared_ptr<const ExecutionContext> uncancelled_call_context() {
  auto ctx = current_execution_context();
  if (!ctx) return nullptr;
  auto copy = std::make_shared<ExecutionContext>();
  copy->globals = ctx->globals;
  copy->session_key = ctx->session_key;
  copy->read_sync = ctx->read_sync;
  copy->working_folder = ctx->working_folder;
  copy->emit = ctx->emit;
  copy->suppress_error_log = ctx->suppress_error_log;
  copy->skip_head_bookkeeping = ctx->skip_head_bookkeeping;
  copy->skip_ignore_filter = ctx->skip_ignore_filter;
  copy->retry_clock = ctx->retry_clock;
  copy->write_identity_setting(ctx->read_identity_setting());
  copy->error_seen.store(ctx->error_seen.load());
  return copy;
}

bool call_cancelled() {
  auto ctx = current_execution_context();
  return ctx && ctx->cancel.is_cancelled();
}

}  // namespace vorn::revision
