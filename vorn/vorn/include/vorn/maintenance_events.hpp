#pragma once

#include <memory>

#include "vorn-storage/maintenance_trigger.hpp"

namespace vorn {

// The reporter of the call running on this thread: a store maintenance run that the call's
// store reads or writes started sends evictionBegin, evictionProgress (for steps that evicted
// something), evictionEnd (only after a begin), compactionBegin, compactionProgress (for
// groups that gave bytes back) and compactionEnd (also for a run resumed where an earlier
// one stopped) on that call's channel. It holds the call weakly: a run that outlives the
// call keeps nothing of it open and sends no more. Null outside a call. Thread-safe.
std::shared_ptr<storage::MaintenanceReporter> call_maintenance_reporter();

// Installs call_maintenance_reporter as the provider of trigger-started runs (library start).
void install_maintenance_events();

}  // namespace vorn
