/*
 * Turns the store's maintenance callbacks into events of the call that is current when the
 * reporter is made. The storage layer is given call_maintenance_reporter as its provider, and each
 * reporter that provider makes encodes a record per callback and passes it to the call's emit
 * function.
 */
#include "vorn/maintenance_events.hpp"

#include <atomic>

#include "vorn-revision/execution_context.hpp"
#include "vorn/event/codec.hpp"
#include "vorn/event/storage_rows.hpp"

namespace vorn {

namespace {

namespace rev = vorn::revision;

class CallMaintenanceReporter final : public storage::MaintenanceReporter {
 public:
  explicit CallMaintenanceReporter(std::weak_ptr<const rev::ExecutionContext> call)
      : call_(std::move(call)) {}

  void begin(std::uint64_t capacity) override {
    evicting_ = true;
    send(base::VornEvictionBeginEventData{capacity});
  }
  void advance(std::uint64_t evicted) override {
    // Progress is sent only between begin and finish, and a step that evicted nothing stays
    // silent.
    if (evicted > 0 && evicting_) send(base::VornEvictionProgressEventData{evicted});
  }
  void finish(std::uint64_t evicted) override {
    // The exchange clears the flag and reads its old value in one step, so one begin yields at
    // most one end event, even if two threads finish together.
    if (evicting_.exchange(false)) send(base::VornEvictionEndEventData{evicted});
  }
  // A compaction resumed from an earlier run's place has no begin of its own; its groups and
  // its end are reported all the same.
  void compaction_start(std::uint64_t max_size) override {
    send(base::VornCompactionBeginEventData{max_size});
  }
  void compaction_advance(std::uint64_t bytes) override {
    if (bytes > 0) send(base::VornCompactionProgressEventData{bytes});
  }
  void compaction_end(std::uint64_t bytes) override {
    send(base::VornCompactionEndEventData{bytes});
  }

 private:
  template <class R>
  void send(const R& record) {
    // The weak pointer keeps a reporter from prolonging its call. Once the call is gone records
    // are dropped, and while one is sent the locked pointer keeps the context alive.
    auto call = call_.lock();
    if (!call || !call->emit) return;
    if (auto payload = event::encode_record(record)) call->emit(R::kName, *payload);
  }

  std::weak_ptr<const rev::ExecutionContext> call_;
  std::atomic<bool> evicting_{false};
};

}  // namespace

std::shared_ptr<storage::MaintenanceReporter> call_maintenance_reporter() {
  auto call = rev::current_execution_context();
  // No reporter is made for work outside a call or for a call that takes no events.
  if (!call || !call->emit) return nullptr;
  return std::make_shared<CallMaintenanceReporter>(call);
}

void install_maintenance_events() { storage::install_reporter_provider(call_maintenance_reporter); }

}  // namespace vorn
