#include "qm2-vorn-service/actions/branches.hpp"

#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>

#include "facilities/runtime/spawn.hpp"
#include "qm2-vorn-service/refresh.hpp"
#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/backend/event_fields.hpp"

namespace qm2::vorn_service {

namespace fs = std::filesystem;
namespace rt = facilities::runtime;
using nlohmann::json;

namespace {

struct MetadataCache {
  std::mutex mutex;
  std::unordered_map<std::string, RevisionMetadata> pairs;
  std::deque<std::string> order;  // stored keys, oldest first
};

MetadataCache& metadata_cache() {
  static MetadataCache* cache = new MetadataCache();
  return *cache;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The tagged value of a metadata record: its tag and its data.
std::pair<std::string, const json*> tagged(const json& record) {
  const auto it = record.find("value");
  if (it == record.end() || !it->is_object()) return {"", nullptr};
  const auto tag = it->find("tagName");
  const auto data = it->find("data");
  if (tag == it->end() || data == it->end() || !tag->is_string()) return {"", nullptr};
  return {tag->get<std::string>(), &*data};
}

std::expected<std::vector<VornBranchEntry>, vcs::VcsErrorKind> remote_list(
    VornProjectService& service) {
  const fs::path root = service.state()->root();
  const auto& seams = service.seams();
  // An abandoned list may end after the service is gone: the task holds what it reads.
  auto task = rt::spawn_blocking([provider = service.shared_provider(), root, seams]() {
    const auto ctx = vorn_backend::fresh_op_context();
    if (seams.remote_branches) return seams.remote_branches(root, ctx);
    return provider->list_remote_branches(root, ctx);
  });
  auto joined = vorn_backend::with_remote_deadline(
      task, seams.clock->now() + kRemoteBranchesDeadline, *seams.clock);
  if (!joined)
    return std::unexpected(vcs::VcsErrorKind{vcs::VcsErrorKind::Internal{joined.error()}});
  return std::move(*joined);
}

vcs::BranchInfo branch_info_of(const VornBranchEntry& e, const RevisionMetadata& meta,
                               const std::map<std::string, std::string>& remote_heads) {
  vcs::BranchInfo b;
  b.name = e.name;
  b.is_current = e.current;
  b.is_remote = e.location == 1;
  const auto head = remote_heads.find(e.id);
  if (head != remote_heads.end()) {
    b.upstream = e.name;
    b.out_of_sync = head->second != e.latest;
  }
  b.last_commit_date = meta.timestamp ? *meta.timestamp : e.created;
  if (meta.author)
    b.last_commit_name = meta.author;
  else if (!e.creator.empty())
    b.last_commit_name = e.creator;
  b.id = e.id;
  if (!vorn_backend::all_zero_hex(e.latest)) b.head = e.latest;
  return b;
}

}  // namespace

std::optional<RevisionMetadata> cached_revision_metadata(const std::string& revision) {
  auto& cache = metadata_cache();
  std::lock_guard lock(cache.mutex);
  auto it = cache.pairs.find(revision);
  if (it == cache.pairs.end()) return std::nullopt;
  return it->second;
}

void cache_revision_metadata(const std::string& revision, RevisionMetadata metadata) {
  auto& cache = metadata_cache();
  std::lock_guard lock(cache.mutex);
  auto [it, fresh] = cache.pairs.insert_or_assign(revision, std::move(metadata));
  if (!fresh) return;
  cache.order.push_back(revision);
  while (cache.order.size() > kRevisionMetadataCapacity) {
    cache.pairs.erase(cache.order.front());
    cache.order.pop_front();
  }
}

void clear_revision_metadata_cache() {
  auto& cache = metadata_cache();
  std::lock_guard lock(cache.mutex);
  cache.pairs.clear();
  cache.order.clear();
}

RevisionMetadata revision_metadata(const vorn_backend::EventList& events) {
  RevisionMetadata out;
  for (const auto& e : events) {
    if (e.name != "metadata") continue;
    const json record = vorn_backend::event_record(e);
    const std::string key = vorn_backend::field_text(record, "key");
    const auto [tag, data] = tagged(record);
    if (!data) continue;
    if (key == "timestamp" && data->is_number_integer()) {
      const std::int64_t ms = data->is_number_unsigned()
                                  ? static_cast<std::int64_t>(data->get<std::uint64_t>())
                                  : data->get<std::int64_t>();
      out.timestamp = floor_div(ms, 1000);
    } else if (key == "created-by" && data->is_string() && !data->get<std::string>().empty()) {
      out.author = data->get<std::string>();
    }
  }
  return out;
}

Result VornProjectService::load_branches() {
  const fs::path& root = state_->root();
  auto local = provider_->list_local_branches(root, vorn_backend::fresh_op_context());
  if (!local) return std::unexpected(std::move(local.error()));
  std::set<std::string> local_ids;
  vorn_backend::branch_id_set(*local, local_ids);

  auto remote = remote_list(*this);
  std::map<std::string, std::string> heads =
      remote ? vorn_backend::latest_by_branch_id(*remote) : state_->remote_heads_snapshot();
  std::vector<VornBranchEntry> entries = std::move(*local);
  if (remote) {
    for (auto& e : *remote)
      if (!local_ids.contains(e.id)) entries.push_back(std::move(e));
  }

  auto& clock = *seams_.clock;
  const auto deadline = clock.now() + kMetadataDeadline;
  std::size_t runs = 0;
  std::vector<vcs::BranchInfo> result;
  result.reserve(entries.size());
  for (const auto& e : entries) {
    const std::string identity = identity_name();
    RevisionMetadata meta;
    if (auto hit = cached_revision_metadata(e.latest)) {
      meta = *hit;
    } else if (runs < kMaxMetadataRuns && clock.now() < deadline) {
      ++runs;
      vorn::VornRevisionInfoArgs args;
      args.revision = e.latest;
      auto events = vorn_backend::run_backend_op("revision-info",
                                                 vorn_backend::new_call_globals(root, identity),
                                                 std::move(args), vorn_backend::fresh_op_context());
      if (events) {
        meta = revision_metadata(*events);
        if (meta.author || meta.timestamp) cache_revision_metadata(e.latest, meta);
      }
    }
    result.push_back(branch_info_of(e, meta, heads));
  }
  vorn_backend::sort_branch_infos(result);
  state_->branches.set(std::move(result));
  return {};
}

Result switch_branch(VornProjectService& service, const std::string& branch, const OpContext& ctx) {
  const fs::path root = service.state()->root();
  const auto& seams = service.seams();
  if (!seams.branch_switch)
    return std::unexpected(vcs::VcsErrorKind{
        vcs::VcsErrorKind::Internal{"Branch switch is not available in this build"}});
  if (auto switched = seams.branch_switch(root, branch, ctx); !switched) return switched;
  service.set_viewed_branch(std::nullopt);
  RefreshPlan plan;
  plan.lane_hint = branch;
  return judge_refresh(run_refresh(service, plan), "vorn: load_branches after branch op failed: ");
}

}  // namespace qm2::vorn_service
