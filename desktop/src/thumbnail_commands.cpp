/*
 * Answers the thumbnail commands and feeds resolved file metadata back into the loaded trees. The
 * pin commands read their arguments, take the shared metadata cache and run the cache work through
 * run_blocking. A thumbnail request instead gathers what is known about the project's files, lets
 * a planner turn the requests into jobs and hands these to the scheduler; pictures travel back
 * over the call's channel, not in the return value. Metadata replies take another path: they are
 * collected in a locked list, which a separate task drains about every 500 ms into the tree and
 * the change list.
 */
#include "desktop/thumbnail_commands.hpp"

#include <unordered_set>

#include <facilities/image/image.hpp>
#include <facilities/runtime/clock.hpp>
#include <facilities/text/utf8_lossy.hpp>
#include <qm2-file-metadata/pins.hpp>
#include <qm2-file-metadata/scheduler.hpp>
#include <qm2-file-metadata/thumbnail_planning.hpp>
#include <qm2-git-service/state.hpp>
#include <qm2-git/provider.hpp>
#include <qm2-logging/event.hpp>
#include <qm2-vcs/vcs_error.hpp>
#include <qm2-vorn-service/service.hpp>
#include <qm2-vorn/ops/file_content.hpp>

#include "desktop/app_state.hpp"
#include "desktop/blocking_task.hpp"
#include "desktop/call.hpp"
#include "desktop/commit_files.hpp"
#include "desktop/project_service.hpp"

namespace desktop {

namespace fm = qm2::file_metadata;
using Result = std::expected<nlohmann::ordered_json, std::string>;

namespace {

// Hands out its own shared pointer, so work that outlives the look-up keeps the cache alive. A
// cache that is not open becomes an error text here, before a command starts any blocking work.
std::expected<std::shared_ptr<fm::MetadataProvider>, std::string> cache_of(const Call& call) {
  if (!call.state->metadata_provider)
    return std::unexpected(std::string("thumbnail cache is not open"));
  return call.state->metadata_provider;
}

}  // namespace

// The key is optional, and what it parses to decides how much is passed on: the file target always
// goes along, the key only if it parsed, the appearance only for a blob key.
Result body_unpin_thumbnail(Call& call) {
  fm::OverrideTarget file{text_arg(call, "relPath"), uuid_arg(call, "projectId")};
  std::optional<qm2::core::ContentRef> key;
  // A key that does not parse is treated like an absent one and raises no error, unlike in
  // body_set_custom_thumbnail, which refuses it.
  if (auto text = optional_text_arg(call, "key")) key = qm2::core::ContentRef::parse(*text);
  std::optional<std::string> appearance;
  // Only a blob reference carries an appearance to clear; for the other kinds it stays empty and
  // just the target and key are used.
  if (key && key->kind() == qm2::core::ContentRef::Kind::Blob) appearance = key->first();
  auto cache = cache_of(call);
  if (!cache) return std::unexpected(cache.error());
  // The closure owns its inputs and refers to no local of this function.
  auto cleared = run_blocking([cache = std::move(*cache), file = std::move(file),
                               key = std::move(key), appearance = std::move(appearance)] {
    return fm::clear_recorded_appearance(*cache, file, key, appearance);
  });
  // Two layers can fail: the outer result tells whether the blocking run itself worked, the inner
  // one whether the cache operation did. The inner one may be read only after the outer has been
  // checked.
  if (!cleared) return std::unexpected(cleared.error());
  if (!*cleared) return std::unexpected(cleared->error());
  return **cleared;
}

// Checks the key before the picture is copied out of the arguments and the cache is touched, so a
// bad key costs nothing and changes nothing.
Result body_set_custom_thumbnail(Call& call) {
  const std::string text = text_arg(call, "key");
  auto key = qm2::core::ContentRef::parse(text);
  if (!key) return std::unexpected("invalid key: " + text);
  fm::Bytes picture = call.args.at("imageData").get<fm::Bytes>();
  auto cache = cache_of(call);
  if (!cache) return std::unexpected(cache.error());
  // The lambda is mutable because it moves the picture on into the store call; as a const closure
  // it would copy the bytes instead. It therefore has its picture for one run only.
  auto stored = run_blocking(
      [cache = std::move(*cache), key = std::move(*key), picture = std::move(picture)]() mutable {
        return fm::store_custom_thumbnail(*cache, key, std::move(picture));
      });
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(stored->error());
  return **stored;
}

// Cancels by caller name, so just the jobs submitted under the two resolver groups are addressed.
// Without a scheduler there is nothing to cancel, and the command still succeeds with null.
Result body_cancel_metadata_resolver(Call& call) {
  if (auto& scheduler = call.state->thumbnail_scheduler) {
    scheduler->cancel_caller(kResolverFullGroup);
    scheduler->cancel_caller(kResolverChangesGroup);
  }
  return nullptr;
}

Result body_has_pinned_thumbnails(Call& call) {
  const auto project = uuid_arg(call, "projectId");
  auto paths = call.args.at("relPaths").get<std::vector<std::string>>();
  auto cache = cache_of(call);
  if (!cache) return std::unexpected(cache.error());
  auto found = run_blocking([cache = std::move(*cache), project, paths = std::move(paths)] {
    return fm::find_pinned_thumbnails(*cache, project, paths);
  });
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(found->error());
  // Started as an array explicitly: a default JSON value is null, so an empty answer would
  // otherwise reach the caller as null instead of [].
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (bool b : **found) out.push_back(b);
  return out;
}

}  // namespace desktop

namespace desktop {

namespace {

namespace fs = std::filesystem;
using qm2::core::ContentRef;
using qm2::core::ExtractError;

// What no decoder may hold is not read into memory either.
constexpr std::uint64_t kMostSourceBytes = facilities::image::kMaxDecodedBytes;

// The Git service's filtered read ("cat-file --filters").
class GitContentReader final : public fm::RevisionReader {
 public:
  explicit GitContentReader(std::shared_ptr<qm2::git_service::GitService> service)
      : service_(std::move(service)) {}
  // The root is ignored, since the service already knows its repository. A failed read is turned
  // into an I/O extract error carrying the version control message.
  qm2::core::ExtractResult<fm::Bytes> read_at(const fs::path&, const std::string& rel_path,
                                              const std::string& revision) override {
    auto out =
        qm2::git::read_file_at_revision(service_->repo(), revision, rel_path, kMostSourceBytes);
    if (!out)
      return std::unexpected(ExtractError::io_text(qm2::vcs::display_vcs_error(out.error())));
    return fm::Bytes(out->begin(), out->end());
  }

 private:
  std::shared_ptr<qm2::git_service::GitService> service_;
};

// The Vorn backend's file write, by revision and path or by content address.
class VornContentReader final : public fm::RevisionReader {
 public:
  explicit VornContentReader(std::shared_ptr<ProjectService> project)
      : project_(std::move(project)) {}
  // Unlike the Git reader this needs the root, and it works out the identity from the project at
  // each read rather than keeping one from construction.
  qm2::core::ExtractResult<fm::Bytes> read_at(const fs::path& root, const std::string& rel_path,
                                              const std::string& revision) override {
    return bytes(qm2::vorn_backend::read_file_at_revision(root, vorn_identity(*project_), revision,
                                                          fs::path(rel_path), kMostSourceBytes));
  }
  qm2::core::ExtractResult<fm::Bytes> read_content(const fs::path& root,
                                                   const std::string& address) override {
    return bytes(qm2::vorn_backend::read_content_at_address(root, vorn_identity(*project_), address,
                                                            kMostSourceBytes));
  }

 private:
  // Shared by both reads, so a revision and a content address fail with the same kind of error.
  static qm2::core::ExtractResult<fm::Bytes> bytes(
      std::expected<std::vector<std::uint8_t>, qm2::vcs::VcsErrorKind> read) {
    if (!read)
      return std::unexpected(ExtractError::io_text(qm2::vcs::display_vcs_error(read.error())));
    return std::move(*read);
  }
  std::shared_ptr<ProjectService> project_;
};

// Maps the caller's number to the scheduler level: 1 gives 2, 2 gives 3, and anything else, such
// as 0 or 7, falls back to 1.
std::uint8_t priority_level(std::uint64_t priority) {
  if (priority == 1) return 2;
  if (priority == 2) return 3;
  return 1;
}

// The result of the send is dropped on purpose: a reply that cannot be delivered must not disturb
// the job that produced it.
void send_reply(const facilities::webview::Channel& channel, const fm::ThumbnailResult& r) {
  (void)channel.send(fm::thumbnail_result_value(r));
}

// Whether `ready` holds within `limit` on `clock`: asked every 50 ms, and once more at the end.
bool ready_within(facilities::runtime::SleepClock& clock, std::chrono::nanoseconds limit,
                  const std::function<bool()>& ready) {
  const auto deadline = clock.now() + limit;
  const facilities::runtime::CancellationToken never;
  for (;;) {
    // Asked before the time is looked at, so even a limit of zero gets one real answer.
    if (ready()) return true;
    const auto now = clock.now();
    if (now >= deadline) return false;
    // The last step is cut to the time left. With a limit of 120 ms and exact sleeps the steps are
    // 50, 50 and 20 ms, and ready() is asked at 0, 50, 100 and 120 ms.
    const auto step = std::min<facilities::runtime::Clock::duration>(deadline - now,
                                                                     std::chrono::milliseconds(50));
    clock.sleep_for(step, never);
  }
}

}  // namespace

// Accepts a request either as an array, with fields by position, or as an object, with fields by
// name. Both forms are first reduced to four pointers into the input, so the checks below are
// written once. Unknown object fields are ignored.
std::expected<fm::ThumbnailRequest, std::string> read_thumbnail_request(const nlohmann::json& v) {
  static const char* const kFields[] = {"key", "rel_path", "fetch_rev", "external_path"};
  const nlohmann::json* fields[4] = {nullptr, nullptr, nullptr, nullptr};
  if (v.is_array()) {
    // The first two fields are required and the last two optional, hence 2 to 4 elements; the
    // upper bound also keeps the loop below inside the four slots.
    if (v.size() < 2 || v.size() > 4)
      return std::unexpected("invalid length " + std::to_string(v.size()) +
                             ", expected struct ThumbnailRequest");
    for (std::size_t i = 0; i < v.size(); ++i) fields[i] = &v[i];
  } else if (v.is_object()) {
    for (int i = 0; i < 4; ++i)
      if (auto it = v.find(kFields[i]); it != v.end()) fields[i] = &*it;
  } else {
    return std::unexpected("expected struct ThumbnailRequest");
  }
  fm::ThumbnailRequest out;
  // For the required fields a null is a wrong type, not a missing field.
  for (int i = 0; i < 2; ++i) {
    if (!fields[i]) return std::unexpected(std::string("missing field `") + kFields[i] + "`");
    if (!fields[i]->is_string())
      return std::unexpected(std::string("invalid type for `") + kFields[i] +
                             "`, expected a string");
  }
  out.key = fields[0]->get<std::string>();
  out.rel_path = fields[1]->get<std::string>();
  for (int i = 2; i < 4; ++i) {
    // For the optional fields, absent and null mean the same: the member stays unset.
    if (!fields[i] || fields[i]->is_null()) continue;
    if (!fields[i]->is_string())
      return std::unexpected(std::string("invalid type for `") + kFields[i] +
                             "`, expected a string or null");
    (i == 2 ? out.fetch_rev : out.external_path) = fields[i]->get<std::string>();
  }
  return out;
}

// Logs the outcome first and builds the reply second, because the reply moves the key, metadata
// and error out of the outcome.
void deliver_thumbnail_outcome(const ThumbnailReplyContext& context, fm::JobReply outcome) {
  namespace qlog = qm2::logging;
  std::string rel_path = "<unknown>";
  if (auto it = context.key_paths->find(outcome.key); it != context.key_paths->end())
    rel_path = it->second;
  // A missing picture is worth a warning only when one was really attempted: cancelled jobs and
  // read-only requests may end without one. A picture that was not freshly made is logged in
  // neither branch.
  if (!outcome.cancelled && !context.read_only && !outcome.image) {
    qlog::emit("app", qlog::Level::Warn,
               {{"message", "preview: no thumbnail could be generated"},
                {"key", outcome.key},
                {"rel_path", rel_path},
                {"extension", fm::path_extension(rel_path)},
                {"elapsed_ms", outcome.elapsed_ms},
                {"reason", outcome.error.value_or("produced no image")}});
  } else if (outcome.image && outcome.fresh && !outcome.cancelled) {
    qlog::emit("app", qlog::Level::Info,
               {{"message", "preview: thumbnail generated"},
                {"key", outcome.key},
                {"rel_path", rel_path},
                {"elapsed_ms", outcome.elapsed_ms}});
  }
  fm::ThumbnailResult reply;
  reply.key = std::move(outcome.key);
  if (outcome.image) reply.path = facilities::text::path_to_utf8_lossy(*outcome.image);
  reply.metadata = std::move(outcome.metadata);
  reply.cancelled = outcome.cancelled;
  reply.error = std::move(outcome.error);
  send_reply(*context.channel, reply);
}

namespace {

// The |= evaluates its right side even when changed is already true, so every entry is applied; a
// short-circuiting || would stop labelling after the first change.
bool label_tree(qm2::vcs::ArenaTree& tree, const std::vector<const ResolvedFileMetadata*>& list) {
  bool changed = false;
  for (const auto* r : list)
    changed |= qm2::vcs::set_node_metadata(tree, r->rel_path, {r->actor_label, r->object_class});
  return changed;
}

// Splits the batch by where the metadata belongs: working copy entries label the tree inside the
// change list, the others the main tree. A cell with no entries is not modified at all. The result
// is true if either one changed.
bool apply_to(const qm2::vcs::WatchedCell<qm2::vcs::ArenaTree>& tree,
              const qm2::vcs::WatchedCell<qm2::vcs::ChangesRecord>& changes,
              const std::vector<ResolvedFileMetadata>& batch) {
  std::vector<const ResolvedFileMetadata*> in_tree, in_changes;
  for (const auto& r : batch) (r.working_copy ? in_changes : in_tree).push_back(&r);
  bool changed = false;
  if (!in_tree.empty())
    changed |= tree.modify([&](qm2::vcs::ArenaTree& t) { return label_tree(t, in_tree); });
  if (!in_changes.empty())
    changed |=
        changes.modify([&](qm2::vcs::ChangesRecord& c) { return label_tree(c.tree, in_changes); });
  return changed;
}

// Swaps the list for an empty one under the lock, so collectors are held up only for the swap and
// not while the batch is applied.
std::vector<ResolvedFileMetadata> take_pending(ResolverReplySink::Results& pending) {
  std::lock_guard lock(pending.mutex);
  return std::exchange(pending.list, {});
}

}  // namespace

// A Vorn service is preferred; Git is tried if there is none. With neither service the batch is
// dropped and the answer is false, so no change event follows.
bool apply_resolved_metadata(const ProjectService& project,
                             const std::vector<ResolvedFileMetadata>& batch) {
  if (project.vorn) {
    if (auto service = project.vorn->vorn_service())
      return apply_to(service->state()->tree, service->state()->changes, batch);
  }
  if (project.git) {
    if (auto service = project.git->git_service())
      return apply_to(service->state()->tree, service->state()->changes, batch);
  }
  return false;
}

void metadata_apply_task(std::shared_ptr<ResolverReplySink::Results> pending,
                         std::shared_ptr<std::atomic<bool>> done,
                         std::shared_ptr<ProjectService> project,
                         std::shared_ptr<qm2::operations::AppHandle> app,
                         facilities::runtime::SleepClock& clock) {
  // The event is sent only when labels really changed, which spares listeners a refresh for an
  // empty or repeated batch.
  auto round = [&] {
    auto batch = take_pending(*pending);
    if (!batch.empty() && apply_resolved_metadata(*project, batch) && app)
      (void)app->emit("vcs://state/tree", "null");
  };
  const facilities::runtime::CancellationToken never;
  for (;;) {
    (void)clock.sleep_for(std::chrono::milliseconds(500), never);
    round();
    // The flag is set after the last entry was pushed, but that may happen between the round above
    // and this check. The extra round picks up such late entries before the task ends.
    if (done->load()) {
      round();
      return;
    }
  }
}

void collect_resolved_metadata(const ResolverReplySink& sink, fm::JobReply outcome) {
  if (outcome.metadata) {
    auto text = [&](const char* name) -> std::optional<std::string> {
      if (!outcome.metadata->is_object()) return std::nullopt;
      auto it = outcome.metadata->find(name);
      if (it == outcome.metadata->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    // The reply knows only its key, so the path comes from the map; a key not found there is
    // skipped but still counted below. Metadata that is not an object gives an entry without
    // labels.
    if (auto it = sink.key_paths->find(outcome.key); it != sink.key_paths->end()) {
      ResolvedFileMetadata entry{it->second, text("actor_label"), text("object_class"),
                                 outcome.key.starts_with("wc:")};
      std::lock_guard lock(sink.results->mutex);
      sink.results->list.push_back(std::move(entry));
    }
  }
  // Every reply counts, with or without metadata, or the total would not be reached. fetch_add
  // returns the old value: with a total of 3 the third reply sees 2, and 2 + 1 sets the flag.
  // Counting comes after the push, so done implies that the entries are in the list.
  if (sink.completed->fetch_add(1) + 1 == sink.total) sink.done->store(true);
}

// Returns copies of the file nodes in their given order, so the result does not depend on the tree
// the pointers lead into. The pointers must not be null.
std::vector<qm2::vcs::TreeNode> select_metadata_files(
    const std::vector<const qm2::vcs::TreeNode*>& entries) {
  std::vector<qm2::vcs::TreeNode> out;
  for (const auto* e : entries)
    if (e->kind == qm2::vcs::GitEntryKind::File) out.push_back(*e);
  return out;
}

// Runs in a fixed order: read the arguments, find the project and the shared parts, wait a limited
// time for the tree and changes, then plan and submit. Running out of that wait is no error; the
// planner is told that facts are pending.
Result body_request_thumbnails(Call& call) {
  const auto project_id = uuid_arg(call, "projectId");
  std::vector<fm::ThumbnailRequest> requests;
  for (const auto& item : call.args.at("requests"))
    requests.push_back(*read_thumbnail_request(item));
  const auto resolution = text_arg(call, "resolution") == "full"
                              ? qm2::core::Resolution::high(fm::kPinHighResSide)
                              : qm2::core::Resolution::low();
  const std::uint8_t level = priority_level(call.args.at("priority").get<std::uint64_t>());
  const std::string caller = text_arg(call, "caller");
  const bool read_only = call.args.at("readOnly").get<bool>();
  // A call without a channel gets a placeholder, so the reply code needs no null check. The
  // channel is shared because jobs use it after this command has returned.
  auto channel = std::make_shared<const facilities::webview::Channel>(
      call.channels.contains("channel") ? call.channels.at("channel")
                                        : facilities::webview::Channel(0, nullptr));

  // The table's lock is held for the look-up only: an opening waits for no command's wait.
  auto project = lookup_project(*call.state, project_id);
  if (!project) return std::unexpected(project.error());
  auto cache = call.state->metadata_provider;
  auto scheduler = call.state->thumbnail_scheduler;
  if (!cache || !scheduler || !call.state->extractors)
    return std::unexpected(std::string("thumbnail cache is not open"));

  fm::ThumbnailPlanContext ctx;
  ctx.project = project_id;
  ctx.provider = cache;
  ctx.resolution = resolution;
  ctx.registry = call.state->extractors;
  ctx.project_root = (*project)->root;
  ctx.read_only = read_only;
  ctx.send = [channel](const fm::ThumbnailResult& r) { send_reply(*channel, r); };
  ctx.tree_versions.reserve(requests.size());
  std::vector<std::string> paths;
  paths.reserve(requests.size());
  // Paths are normalised to slashes for the tree look-ups, while the requests keep the spelling
  // they came with.
  for (const auto& r : requests) paths.push_back(qm2::core::path_with_slashes(r.rel_path));

  if (ServiceAccess* service = (*project)->service()) {
    std::shared_ptr<qm2::git_service::GitService> git;
    if ((*project)->kind == ProjectKind::Git) {
      // git stays null for a project whose Git service is absent and for the other kind; the
      // loading checks below then count as not loading.
      git = (*project)->git ? (*project)->git->git_service() : nullptr;
      if (git) ctx.git = std::make_shared<GitContentReader>(git);
    } else {
      ctx.vorn = std::make_shared<VornContentReader>(*project);
    }
    // The tree versions are read with the changes, once both are in: read while the tree
    // still loads (right after an open), every committed file would count as changed. Git's
    // cells seeded from the snapshot with no refresh done yet may not match the disk. A tree
    // load that failed ends the wait at once: no tree is coming, so the keys are taken as past
    // the wait.
    std::optional<ChangesRecord> changes;
    bool listed = false;
    const bool ready = ready_within(*call.state->clock, kThumbnailFactsWait, [&] {
      // Emptied on each attempt, so versions from an earlier look at the tree do not mix with
      // those of the attempt that ends the wait.
      ctx.tree_versions.clear();
      listed = service->visit_loaded_trees(
          true, [&](const qm2::vcs::ArenaTree& model, const qm2::vcs::ChangesView&) {
            for (const auto& p : paths)
              if (const TreeNode* node = qm2::vcs::node_at(model, p); node && node->blob_id)
                ctx.tree_versions.emplace(p, *node->blob_id);
          });
      if (!listed) return service->tree_load_failed();
      if (git && git->is_loading()) return false;
      changes = service->cached_changes();
      return changes.has_value();
    });
    // A failed tree load also makes ready true, so listed must be checked too: only both together
    // mean that the facts are in.
    const bool in = ready && listed;
    // After an unsuccessful wait the change list may still be there even though the tree is not,
    // so whatever is cached is used.
    if (!in) changes = service->cached_changes();
    ctx.skip_working_copy = git && git->is_loading();
    ctx.facts_pending = !in;
    // Without a change list changed_paths is left untouched, which differs from an empty set:
    // empty says that none of the requested paths changed.
    if (changes) {
      std::unordered_set<std::string> changed;
      for (const auto& p : paths)
        if (qm2::vcs::node_at(changes->tree, p)) changed.insert(p);
      ctx.changed_paths = std::move(changed);
    }
  }

  // Must be filled before the requests are moved into the planner. If two requests share a key,
  // the later path wins.
  auto key_paths = std::make_shared<std::unordered_map<std::string, std::string>>();
  for (const auto& r : requests) (*key_paths)[r.key] = r.rel_path;
  ThumbnailReplyContext replies{key_paths, channel, read_only};

  fm::ThumbnailPlanner planner(std::move(requests), std::move(ctx));
  std::vector<fm::SubmittedJob> jobs;
  // The callback holds its own copy of the shared pointers, so the key map and channel live until
  // the last job has replied.
  while (auto job = planner.next())
    jobs.push_back({std::move(*job), [replies](fm::JobReply outcome) {
                      deliver_thumbnail_outcome(replies, std::move(outcome));
                    }});
  // All jobs go in with one call under one caller name, the name by which cancel_caller can
  // address them later.
  scheduler->submit_jobs(caller, level, std::move(jobs));
  return nullptr;
}

}  // namespace desktop
