/*
 * Resets the given working-tree paths to a target revision, or to the current one when no revision
 * is named. reset_files first unstages covered link nodes, then loads the states and runs two
 * blocking tasks joined by a bounded channel: a path loop that walks the paths and a consumer that
 * takes the file jobs it sends. The calling thread meanwhile polls both tasks and emits progress
 * from counters they share. Once both have ended, the staged state is saved and the recorded file
 * times are stored or dropped.
 */
#include "vorn-revision/file/reset.hpp"

#include <mutex>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/runtime/spawn.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/reset_path.hpp"
#include "vorn-revision/file/unstage_files.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/repository/access_services.hpp"
#include "vorn-revision/repository/user_paths.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace fs = std::filesystem;
namespace rt = facilities::runtime;
using es::FileResetError;

namespace {

constexpr std::string_view kTarget = "vorn_revision::file::reset";
constexpr auto kProgressPeriod = std::chrono::seconds(1);

template <class T>
using Result = std::expected<T, FileResetError>;

std::mutex& services_mu() {
  static std::mutex mu;
  return mu;
}
// Touch the slot only while holding services_mu, as services() and set_reset_services do. A
// function-local static is built on first use, so installing services during static initialisation
// works too.
ResetServices& services_slot() {
  static ResetServices s;
  return s;
}
// Returns a copy, so a running reset keeps the hooks it started with and the lock is not held
// while they run.
ResetServices services() {
  std::lock_guard lock(services_mu());
  return services_slot();
}

// The default argument is evaluated where context() is called, so the location handed to
// with_context is that of the caller and not of this wrapper.
template <class T, class E>
Result<T> context(std::expected<T, E>&& r, const char* message,
                  std::source_location site = std::source_location::current()) {
  return es::with_context<FileResetError>(std::move(r), message, site);
}

void info(const std::string& message) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, message);
}

// nlohmann's default dump() throws on a string that is not valid UTF-8, and a user path can be
// one; payloads go through dump_lossy.
void emit(std::string_view name, const nlohmann::ordered_json& payload) {
  emit_context_event(name, facilities::json::dump_lossy(payload));
}

std::string working_directory() {
  auto ctx = current_execution_context();
  return ctx ? ctx->globals.working_directory : std::string();
}

FileResetError no_worktree() {
  return FileResetError::from_message("repository context has no working-tree path");
}

// Both members can point to one object, in which case an edit made through `staged` is also seen
// through `current`.
struct States {
  SharedState current;
  SharedState staged;  // the current state itself when nothing is staged
};

Result<States> load_states(const Repository& repository) {
  auto loaded = context(load_anchored_states(repository), "Failed to deserialize revision state");
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return States{loaded->current, loaded->staged ? loaded->staged : loaded->current};
}

// Whether entry `p` covers link path `q`: the same path or one below it, whole components.
bool covers(std::string_view p, std::string_view q) {
  // The '/' test keeps siblings apart: for "lib/a", the path "lib/ab" has 'b' at index 5 and
  // fails, while "lib/a/x" has '/' there and passes. An empty `p` would not match "lib/a", so the
  // caller handles the root with its own flag.
  return q == p || (q.size() > p.size() && q.starts_with(p) && q[p.size()] == '/');
}

// The working-tree paths of the staged link nodes (each node once, staged list first).
std::expected<std::vector<std::string>, std::string> staged_link_paths(const Repository& repository,
                                                                       const States& s) {
  std::vector<std::string> out;
  // With nothing staged, both lists come from the same state and the second pass adds nothing.
  std::unordered_set<std::uint32_t> seen;
  for (const auto& [state, what] : {std::pair{s.staged, "Failed to list staged links"},
                                    std::pair{s.current, "Failed to list current links"}}) {
    auto links = es::with_context<es::StateError>(get_link_list(*state, repository), what);
    if (!links) return std::unexpected(links.error().to_string());
    for (const LinkRecord& record : *links) {
      const std::uint32_t id = LinkRecordFields::of(record).local_node;
      if (!seen.insert(id).second) continue;
      // Ids from both lists are looked up in the staged state, so a link listed by the current
      // state counts only if its node can be loaded there and carries the Staged flag.
      auto node = load_state_node(*s.staged, repository, id);
      if (!node || !(node->flags & node_flags::Staged)) continue;
      auto path = resolve_node_path(*s.staged, repository, id);
      if (!path) continue;
      // Checked once a staged link has been found, so a repository without a worktree and without
      // staged links still gets an empty list.
      if (repository.worktree.empty()) {
        return std::unexpected(std::string("repository context has no working-tree path"));
      }
      out.push_back((repository.worktree / *path).string());
    }
  }
  return out;
}

// Unstages the staged link nodes the input paths cover; returns how many.
Result<std::uint64_t> unstage_covered_links(const SharedRepository& repository,
                                            const FileResetArgs& args) {
  auto states = load_states(*repository);
  if (!states) return std::unexpected(std::move(states.error()));
  auto links = staged_link_paths(*repository, *states);
  if (!links) {
    return std::unexpected(
        FileResetError::from_string("Failed to list staged link nodes: " + links.error()));
  }
  if (links->empty()) return 0;
  if (repository->worktree.empty()) return std::unexpected(no_worktree());
  const std::string cwd = working_directory();
  std::vector<std::string> entries;
  bool root = false;
  for (const std::string& p : args.paths) {
    auto rel = repository_relative_path(repository->worktree, p, cwd);
    // A path that has no repository-relative form is passed over silently here; the path loop in
    // reset_files meets it again and emits pathIgnore for it.
    if (!rel) continue;
    if (rel->empty()) {
      root = true;  // the root covers every link
      break;
    }
    entries.push_back(std::move(*rel));
  }
  std::vector<std::string> selected;
  for (const std::string& link : *links) {
    // Links go through the same conversion as the input paths, so covers() compares two strings of
    // the same form. The unconverted link path is what goes on to unstage_files.
    auto rel = repository_relative_path(repository->worktree, link, cwd);
    if (!rel) continue;
    const bool take = root || std::any_of(entries.begin(), entries.end(),
                                          [&](const std::string& e) { return covers(e, *rel); });
    if (take) selected.push_back(link);
  }
  if (selected.empty()) return 0;
  auto unstaged = context(unstage_files(repository, selected, UnstageOptions{}),
                          "Failed to unstage staged link nodes");
  if (!unstaged) return std::unexpected(std::move(unstaged.error()));
  return selected.size();
}

// Each counter is loaded on its own while the tasks may still be adding to them, so a progress
// payload can mix slightly different moments. The figures are final once both tasks have been
// joined.
nlohmann::ordered_json counts(const ResetCounters& t) {
  nlohmann::ordered_json c;
  c["directoryResetCount"] = t.directory_count.load();
  c["directoryDeleteCount"] = t.purged_count.load();
  c["fileResetCount"] = t.restored_count.load();
  c["fileDeleteCount"] = t.removed_count.load();
  return c;
}

// Saves what the reset changed in the staged state. Both child checks start at node 0, the root,
// so they decide for the whole tree whether there is still anything worth keeping.
Result<void> persist_staged(const Repository& repository, const SharedState& staged) {
  if (!state_is_modified(*staged)) return {};
  constexpr const char* kBlock = "Failed deserializing state node block";
  auto any_staged = context(has_staged_children(*staged, repository, 0), kBlock);
  if (!any_staged) return std::unexpected(std::move(any_staged.error()));
  auto any_dirty = context(has_dirty_children(*staged, repository, 0), kBlock);
  if (!any_dirty) return std::unexpected(std::move(any_dirty.error()));
  // With no staged and no dirty node left, the staged state has nothing to add to the current one,
  // so its anchor is dropped instead of writing a new state.
  if (!*any_staged && !*any_dirty) return context(clear_staged_anchor(repository), kBlock);
  if (!repository.write_token) {
    return std::unexpected(FileResetError::from_message("reset requires write access"));
  }
  // The state is written before the anchor is stored, because the anchor needs the address the
  // write returns; a failed write leaves the old anchor in place.
  auto written = context(write_revision_state(*staged, repository), kBlock);
  if (!written) return std::unexpected(std::move(written.error()));
  return context(store_staged_anchor(repository, *written), kBlock);
}

}  // namespace

void set_reset_services(ResetServices s) {
  std::lock_guard lock(services_mu());
  services_slot() = std::move(s);
}

// Runs the whole reset and blocks until both tasks have ended. Errors found before fileResetBegin
// return at once; task errors are held in `result` until the closing steps are done.
Result<void> reset_files(const SharedRepository& repository, const FileResetArgs& args,
                         rt::SleepClock& clock) {
  const ResetServices svc = services();
  if (!svc.reset_path || !svc.reset_file_consumer) {
    return std::unexpected(FileResetError::from_message("file reset is not available"));
  }
  auto unstaged_links = unstage_covered_links(repository, args);
  if (!unstaged_links) return std::unexpected(std::move(unstaged_links.error()));

  // Loaded after the unstaging, so that the walk starts from the staged state as that step left
  // it.
  auto states = load_states(*repository);
  if (!states) return std::unexpected(std::move(states.error()));
  const SharedState current = states->current;
  const SharedState staged = states->staged;
  const es::Hash current_address = state_address(*current);
  SharedState target = current;
  if (!args.revision.empty()) {
    // Whatever error the resolver gives, the caller receives RevisionNotFound carrying the
    // revision text as it was passed in.
    auto resolved = resolve_revision_in_call(repository, args.revision);
    if (!resolved) {
      auto not_found = FileResetError::make(es::kinds::RevisionNotFound{args.revision});
      return context(Result<void>(std::unexpected(std::move(not_found))),
                     "target revision not found");
    }
    auto read = context(read_state_data(state_content_address(*resolved), *repository),
                        "Failed to deserialize revision state");
    if (!read) return std::unexpected(std::move(read.error()));
    target = *read;
  }
  const es::Hash target_address = state_address(*target);

  // No return lies between this event and fileResetEnd, so a task that fails still leaves the two
  // events paired.
  emit("fileResetBegin", nlohmann::ordered_json{{"pathCount", args.paths.size()}});
  auto tracker = std::make_shared<ResetCounters>();
  // Links unstaged beforehand count as reset directories and so appear in the first progress
  // event.
  tracker->directory_count += *unstaged_links;
  auto records = std::make_shared<FileMtimeQueue>();
  auto [sender, receiver] = rt::bounded_channel<FileResetJob>(kResetChannelCapacity);

  // The interval starts before the work does: its first tick is due at once.
  auto next_tick = clock.now();
  // Both block on the channel: the blocking pool, inside this call's context.
  auto consumer =
      rt::spawn_blocking([consume = svc.reset_file_consumer, rx = std::move(receiver), tracker,
                          records]() mutable { return consume(std::move(rx), tracker, records); });
  // Captures locals by reference, so reset_files must not return before this task is joined. The
  // wait loop below holds to that: it leaves once the path loop and then the consumer have
  // delivered their results.
  auto path_loop = rt::spawn_blocking([&, tx = std::move(sender)]() mutable -> Result<void> {
    auto work = std::move(tx);  // dropped when the loop ends: the consumer then drains and ends
    if (repository->worktree.empty()) return std::unexpected(no_worktree());
    const std::string cwd = working_directory();
    for (const std::string& p : args.paths) {
      auto rel = repository_relative_path(repository->worktree, p, cwd);
      if (!rel) {
        emit("pathIgnore", nlohmann::ordered_json{{"path", p}});
        continue;
      }
      info(fmt::format("User path [{}] transformed to relative path [{}] in repository {}", p, *rel,
                       repository->worktree.string()));
      const SharedPath path = SharedPath::from_str(*rel);
      // `work` is passed as a copy and stays usable for the next path. The literal false is the
      // `second` argument, which lets an empty path reset from the root.
      auto done =
          svc.reset_path(repository, target, staged, tracker, work, args.purge, false, path);
      // The first failing path ends the loop, and jobs already sent for earlier paths stay with
      // the consumer. The metadata lookup only chooses the wording of the message.
      if (!done) {
        const bool exists = io::io_file_metadata(repository->worktree / *rel).has_value();
        return std::unexpected(FileResetError::with_context(
            std::move(done.error()), (exists ? "Failed resetting an existing path: "
                                             : "Failed resetting a non-existent path: ") +
                                         *rel));
      }
    }
    return {};
  });

  // Deadlines advance by a fixed second and do not drift with late polls. If polling stalls from
  // just after the start until 3.5 seconds in, the next call emits three events, for seconds 1, 2
  // and 3.
  auto tick = [&] {
    while (clock.now() >= next_tick) {
      emit("fileResetProgress", nlohmann::ordered_json{{"count", counts(*tracker)}});
      next_tick += kProgressPeriod;
    }
  };
  // An empty optional means not joined yet, a JoinError means the task itself failed, and the
  // innermost value is what the task returned.
  std::optional<std::expected<Result<void>, rt::JoinError>> loop_result;
  std::optional<std::expected<std::expected<void, es::StateError>, rt::JoinError>> consumer_result;
  while (!consumer_result) {
    tick();
    // The path loop is joined first because the consumer normally ends only after the sender is
    // gone. The 20 ms limit on each wait keeps tick() running in between.
    if (!loop_result) {
      loop_result = path_loop.join_for(std::chrono::milliseconds(20));
    } else {
      consumer_result = consumer.join_for(std::chrono::milliseconds(20));
    }
  }
  tick();

  Result<void> result;
  if (!*consumer_result) {
    result = std::unexpected(FileResetError::from_message("Consumer task failed"));
  } else if (!*loop_result) {
    result = std::unexpected(FileResetError::from_message("Path loop task failed"));
  } else if (!**consumer_result) {
    // A consumer that failed stopped taking jobs, so the walk's own failure is most often
    // only that ("File consumer dropped"); the file's failure (a full disk) is the answer.
    result = context(std::move(**consumer_result), "File task failed");
  } else if (!**loop_result) {
    result = std::move(**loop_result);
  }

  // For 2 directories and 5 files reset, 1 directory and 3 files deleted, the log line reads "7
  // reset (2 directories, 5 files), 4 deleted (1 directories, 3 files)".
  const ResetCounters& t = *tracker;
  const std::uint64_t dr = t.directory_count, fr = t.restored_count, dd = t.purged_count,
                      fd = t.removed_count;
  info(
      fmt::format("Reset complete: {} reset ({} directories, {} files), {} deleted ({} "
                  "directories, {} files)",
                  dr + fr, dr, fr, dd + fd, dd, fd));
  emit("fileResetEnd", nlohmann::ordered_json{{"count", counts(t)}});

  // Runs even when `result` holds an error, since paths handled before the failure may have
  // changed the staged state in memory. A failure to save replaces that earlier error and skips
  // the file times.
  if (auto persisted = persist_staged(*repository, staged); !persisted) return persisted;
  // Recorded times are stored only if the files were reset to the current revision; for another
  // target the queue is emptied and its records are discarded.
  if (current_address == target_address) {
    mark_racy_file_mtimes(*records);
    flush_file_mtimes(*records, *repository, clock);
  } else {
    while (records->pop()) {
    }
  }
  return result;
}

}  // namespace vorn::revision
