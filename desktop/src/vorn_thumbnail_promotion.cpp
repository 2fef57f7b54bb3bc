/*
 * Gives committed content the thumbnails already made for the working files it came from. The hook
 * records a pending row and starts a background task, which looks up each staged file's address in
 * the service's tree; the start-up replay takes the rows still recorded and looks up the addresses
 * in a dump of each commit. Both then copy cached entries from fingerprint to address, carry over
 * user-chosen thumbnails, and submit render jobs for what still has no low-resolution entry. The
 * row is written before the task starts and removed once the pass is over, so an interrupted
 * promotion is found again at the next replay.
 */
#include "desktop/vorn_thumbnail_promotion.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <unordered_map>

#include <facilities/image/image.hpp>
#include <facilities/runtime/spawn.hpp>
#include <facilities/text/utf8_lossy.hpp>
#include <qm2-core/projects.hpp>
#include <qm2-file-metadata/provider.hpp>
#include <qm2-file-metadata/scheduler.hpp>
#include <qm2-vcs/arena_tree.hpp>
#include <qm2-vorn/ops/file_content.hpp>

namespace desktop {

namespace fs = std::filesystem;
namespace fm = qm2::file_metadata;
using qm2::core::ContentRef;
using qm2::core::Resolution;

namespace {

void report(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

std::int64_t now_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives a negative count, which is stored as 0.
  return std::max<std::int64_t>(0, s.count());
}

// A failed lookup and a path without a project both give nullopt; the promotion then still copies
// and renders but carries no overrides.
std::optional<facilities::text::Uuid> project_of(const PromotionHandles& handles,
                                                 const fs::path& root) {
  if (!handles.projects) return std::nullopt;
  auto found = handles.projects->find_project_by_path(root);
  if (!found || !*found) return std::nullopt;
  return (*found)->id;
}

// Path -> content address; a later entry of one path replaces an earlier one.
using AddressMap = std::unordered_map<std::string, std::string>;

// The committed content of an address, from the Vorn store.
fm::ContentLoader read_committed_blob(
    std::shared_ptr<qm2::vorn_service::VornProjectService> service, std::string address) {
  // The loader owns its share of the service and its own copy of the address, because it may be
  // called after the promotion that built it has ended.
  return [service = std::move(service),
          address = std::move(address)]() -> fm::ExtractResult<fm::Bytes> {
    // What no decoder may hold is not read into memory either.
    auto bytes = qm2::vorn_backend::read_content_at_address(
        service->state()->root(), service->identity_name(), address,
        facilities::image::kMaxDecodedBytes);
    if (!bytes)
      return std::unexpected(qm2::core::ExtractError::failed(
          "vorn cat_file_blob: " + qm2::vcs::display_vcs_error(bytes.error())));
    return std::move(*bytes);
  };
}

// The working file while it still has its commit-time fingerprint, else the fallback. A file
// larger than any decoder may hold goes to the fallback, which refuses it unread: a commit of
// big binaries must not have each of them read whole into memory here.
fm::ContentLoader prefer_unchanged_working_file(ContentRef key, fs::path file, std::string path,
                                                fm::ContentLoader fallback) {
  return [key = std::move(key), file = std::move(file), path = std::move(path),
          fallback = std::move(fallback)]() -> fm::ExtractResult<fm::Bytes> {
    // Rendering an edited file would store the new picture under the old content's address, so the
    // fingerprint is taken again at load time.
    if (auto now = ContentRef::working_copy(file, path); now && *now == key) {
      std::error_code ec;
      const std::uintmax_t size = fs::file_size(file, ec);
      if (!ec && size <= facilities::image::kMaxDecodedBytes) {
        // Read at its known size: growing a buffer by doubling would hold up to twice the file.
        std::ifstream in(file, std::ios::binary);
        fm::Bytes bytes(static_cast<std::size_t>(size));
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
        // A file that shrank since its size was taken fails the read, and one that grew still has
        // a byte to peek at; both go to the fallback.
        if (in && in.peek() == std::char_traits<char>::eof()) return bytes;
      }
    }
    return fallback();
  };
}

std::string extension_of(const std::string& path) {
  std::string ext = facilities::text::path_to_utf8_lossy(fs::path(path).extension());
  // The dot is dropped: "a/b.png" gives "png", and a name without an extension gives an empty
  // string.
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return ext;
}

// What differs between the promotion after a commit and its replay at start-up.
struct Pass {
  bool startup = false;
};

// Pins belong to a project, so without one there is nothing to carry. A pin that cannot be
// recorded is reported and the loop goes on with the next.
void carry_overrides(const PromotionJob& job, const AddressMap& addresses) {
  if (!job.project) return;
  for (const auto& [path, address] : addresses) {
    const qm2::core::OverrideTarget target{path, *job.project};
    for (const Resolution& r : {Resolution::low(), Resolution::high(kPromotedHighResolution)}) {
      if (auto done = job.handles.cache->promote_override(target, address, r, false); !done)
        report("thumbnail promotion: recording pin for " + path + ": " + done.error().message());
    }
  }
}

// Steps shared by both passes, from the staged files' addresses on. `carried` are the
// addresses whose user-chosen thumbnails go over to the commit.
void promote(const PromotionJob& job, const AddressMap& staged, const AddressMap& carried,
             Pass pass) {
  auto& cache = *job.handles.cache;
  std::vector<ContentRef> keys;
  std::vector<std::string> paths;
  // emplace keeps the first index when two paths hold equal content: with a.png at 0 and b.png at
  // 1 sharing an address, both look up index 0. keys and paths stay parallel, one element per
  // staged path.
  std::unordered_map<std::string, std::size_t> first_key;  // address -> first index
  for (const auto& [path, address] : staged) {
    first_key.emplace(address, keys.size());
    keys.push_back(ContentRef::blob(address));
    paths.push_back(path);
  }
  auto flags = cache.has_entries(keys, Resolution::low());
  if (!flags) {
    report((pass.startup ? "vorn startup promotion has_thumbnails failed: "
                         : "vorn thumbnail promotion async: ") +
           flags.error().message());
    return;
  }
  std::vector<std::pair<ContentRef, ContentRef>> pairs;
  for (const auto& f : job.fingerprints) {
    const auto it = staged.find(qm2::core::path_with_slashes(f.rel_path));
    if (it == staged.end()) continue;
    const std::size_t j = first_key.at(it->second);
    // Only addresses without a low-resolution entry receive a copy, from the working file's key to
    // the blob key.
    if (!(*flags)[j]) pairs.emplace_back(f.key, keys[j]);
  }

  // The replay carries pins before the copies. After a commit they come later, so a failed copy
  // returns before any pin is recorded.
  if (pass.startup) carry_overrides(job, carried);
  // One transaction for all the copies: a commit of many files would wait on a disk flush
  // per file otherwise.
  if (!pairs.empty()) {
    if (auto copied = cache.promote_render_pairs(pairs); !copied && !pass.startup) {
      // After a commit a failed copy ends the promotion; a replay goes on to the renders.
      report("vorn thumbnail promotion async: " + copied.error().message());
      return;
    }
  }
  if (!pass.startup) carry_overrides(job, carried);

  // Asked again because the copies may have filled some addresses; what is still missing had no
  // usable thumbnail under its fingerprint and has to be rendered.
  auto still = cache.has_entries(keys, Resolution::low());
  if (!still) {
    if (!pass.startup) report("vorn thumbnail promotion async: " + still.error().message());
    return;
  }
  // The pointers refer into job.fingerprints, which does not change while this function runs.
  std::unordered_map<std::string, const StagedFingerprint*> fingerprint_of;
  for (const auto& f : job.fingerprints)
    fingerprint_of[qm2::core::path_with_slashes(f.rel_path)] = &f;
  std::vector<fm::SubmittedJob> jobs;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if ((*still)[i]) continue;
    const std::string& address = staged.at(paths[i]);
    fm::ContentLoader loader = read_committed_blob(job.handles.service, address);
    // A replay takes its fingerprints at start-up and not at commit time, so its loaders read from
    // the store alone.
    if (!pass.startup) {
      if (auto f = fingerprint_of.find(paths[i]); f != fingerprint_of.end())
        loader = prefer_unchanged_working_file(f->second->key, job.root / paths[i], paths[i],
                                               std::move(loader));
    }
    fm::PlannedThumbnailJob planned{
        keys[i],      extension_of(paths[i]), keys[i].text(),    std::nullopt,      std::nullopt,
        std::nullopt, std::nullopt,           Resolution::low(), std::move(loader), false};
    fm::SubmittedJob submitted{std::move(planned), {}};
    jobs.push_back(std::move(submitted));
  }
  // Without a scheduler the copies and pins above still count; only the missing renders are left
  // out.
  if (!jobs.empty() && job.handles.scheduler)
    job.handles.scheduler->submit_jobs(pass.startup ? kStartupPromotionCaller : kPromotionCaller, 0,
                                       std::move(jobs));
}

void remove_row(const PromotionJob& job) {
  (void)job.handles.cache->remove_pending_promotion(job.commit_id, job.root);
}

// Pins are carried for each file with an address in the commit, renders only for the staged ones.
// With a.png and b.png in the tree and a.png and gone.png in the row, staged holds a.png while all
// holds both.
void run_startup_promotion(const PromotionJob& job, const std::vector<std::string>& staged_paths) {
  auto dump = job.handles.service->provider().fetch_tree_at_revision(
      job.commit_id, job.root, qm2::vorn_backend::fresh_op_context());
  if (!dump) {
    report("vorn startup promotion dump failed: " + qm2::vcs::display_vcs_error(dump.error()));
    // A commit that cannot be dumped loses its row too, so it is not tried again at each start.
    remove_row(job);
    return;
  }
  AddressMap all;
  for (const auto& entry : *dump)
    if (entry.hash && !entry.hash->empty())
      all[qm2::core::path_with_slashes(entry.path)] = *entry.hash;
  AddressMap staged;
  for (const auto& path : staged_paths)
    if (auto it = all.find(path); it != all.end()) staged.insert(*it);
  if (!staged.empty()) promote(job, staged, all, Pass{true});
  remove_row(job);
}

}  // namespace

// A path whose fingerprint cannot be taken is left out, so the result may be shorter than paths.
// rel_path stays as given; lookups convert it to slashes.
std::vector<StagedFingerprint> compute_staged_fingerprints(const fs::path& root,
                                                           const std::vector<std::string>& paths) {
  std::vector<StagedFingerprint> out;
  for (const auto& rel : paths) {
    if (auto key = ContentRef::working_copy(root / rel, qm2::core::path_with_slashes(rel)))
      out.push_back({rel, std::move(*key)});
  }
  return out;
}

// The hook keeps only a weak reference, since the service runs its hooks and a strong one here
// could keep the service alive for good. Members are initialised in declaration order, so service_
// has to be declared before handles_ or it would copy from a moved-from pointer.
ThumbnailPromotionHook::ThumbnailPromotionHook(PromotionHandles handles)
    : service_(handles.service), handles_(std::move(handles)) {
  handles_.service.reset();
}

// Each path returns success: a promotion that cannot start must not make the finished commit look
// failed.
std::expected<void, std::string> ThumbnailPromotionHook::after(
    const fs::path& root, const std::string& revision, const std::vector<std::string>& paths) {
  if (!handles_.cache) return {};
  // The service runs its hooks, so it is alive here; the promotion task holds it while it runs.
  PromotionHandles handles = handles_;
  handles.service = service_.lock();
  if (!handles.service) return {};
  // Braced initialisers are evaluated left to right, so project_of reads handles before the last
  // element moves it away.
  PromotionJob job{root, revision, compute_staged_fingerprints(root, paths),
                   project_of(handles, root), std::move(handles)};
  if (auto added = handles_.cache->add_pending_promotion(revision, root, paths, now_seconds());
      !added) {
    report("vorn thumbnail promotion: " + added.error().message());
    return {};
  }
  // Counted before the task is spawned; otherwise wait_idle could see 0 while a task is about to
  // start.
  running_->fetch_add(1);
  facilities::runtime::spawn_blocking([job = std::move(job), running = running_] {
    run_thumbnail_promotion(job);
    running->fetch_sub(1);
  }).detach();
  return {};
}

// Polls without a time limit until each started task has counted itself down.
void ThumbnailPromotionHook::wait_idle() const {
  while (running_->load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// The tree's read lock is held just for the address lookups and released before the cache work,
// which may take long.
void run_thumbnail_promotion(const PromotionJob& job) {
  AddressMap staged;
  {
    auto tree = job.handles.service->state()->tree.read();
    if (!tree->has_value()) {
      tree.unlock();
      remove_row(job);
      return;
    }
    // A staged path with no node in the tree, or whose node has no blob, has no address to promote
    // to and is skipped.
    for (const auto& f : job.fingerprints) {
      const auto* node = qm2::vcs::node_at(**tree, f.rel_path);
      if (node && node->blob_id) staged[qm2::core::path_with_slashes(f.rel_path)] = *node->blob_id;
    }
  }
  if (!staged.empty()) promote(job, staged, staged, Pass{false});
  remove_row(job);
}

// Rows are handled one after another on the calling thread, with the project looked up once for
// all of them. A list that cannot be read ends the replay silently.
void replay_pending_promotions(const PromotionHandles& handles, const fs::path& root) {
  if (!handles.cache || !handles.service) return;
  auto rows = handles.cache->list_pending_promotions(root);
  if (!rows) return;
  const auto project = project_of(handles, root);
  for (const auto& row : *rows) {
    std::vector<std::string> paths = row.staged_paths;
    PromotionJob job{root, row.commit_id, compute_staged_fingerprints(root, paths), project,
                     handles};
    run_startup_promotion(job, paths);
  }
}

}  // namespace desktop
