#include "vorn/library_start.hpp"

#include <mutex>

#include "facilities/runtime/thread_pool.hpp"
#include "vorn-alloc/thread_cache.hpp"
#include "vorn-notification/client.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/commit/commit_core_steps.hpp"
#include "vorn-revision/repository/transport_connector.hpp"
#include "vorn-revision/revision/sync/merge_files.hpp"
#include "vorn-transport/auth/exchange.hpp"
#include "vorn/event/revision_writers.hpp"
#include "vorn/maintenance_events.hpp"
#include "vorn/revision_tree_handles.hpp"
#include "vorn/storage_calls.hpp"

namespace vorn {

void start_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    transport::auth::install_credential_exchanges();
    notification::register_default_notification_services();
    // Repositories with a remote reach it through the transport's connections.
    revision::install_transport_remote_connector();
    revision::install_commit_core_steps();
    // Conflicts and realized changes reach the working tree and the staged state.
    revision::install_working_tree_realization();
    // Every working-copy body that exists; the seams still empty answer "... is not available".
    revision::install_status_scan_tasks();
    revision::install_access_services();
    revision::install_revision_resolution();
    revision::install_revision_sync();
    revision::install_revision_branch_id_service();
    revision::install_unstage_link_resets();
    revision::install_file_reset_services();
    revision::install_clone_body();
    revision::install_three_way_diff();
    revision::install_merge_file_metadata();
    // The library's per-file and per-tick payloads are written by the record rows.
    event::install_revision_record_writers();
    // Revision trees, then storage handles still open at exit are closed, the stores flushed.
    install_revision_tree_shutdown();
    install_storage_shutdown();
    // Store maintenance that a call starts reports on that call.
    install_maintenance_events();
    // A pool thread that waits for work gives back what its allocator heap keeps for later:
    // a submit leaves a few hundred threads, most of them idle once their stage is done.
    facilities::runtime::set_worker_rest_hook(&alloc::thread_collect);
    // One that stays busy (the 64 upload threads of a push, the stores' writers) takes back
    // what other threads freed into its pages now and then, or its heap grows with the work.
    facilities::runtime::set_worker_busy_hook(&alloc::thread_tidy);
  });
}

}  // namespace vorn
