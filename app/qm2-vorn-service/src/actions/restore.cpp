#include "qm2-vorn-service/actions/restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>

#include "qm2-vorn/backend/event_fields.hpp"
#include "qm2-vorn/ops/file_content.hpp"
#include "qm2-vorn/ops/file_reset.hpp"
#include "qm2-vorn/ops/revision_queries.hpp"
#include "qm2-vorn/ops/store_flush.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/io_file.hpp"
#include "vorn-io/temp_beside.hpp"

namespace qm2::vorn_service {

namespace fs = std::filesystem;
namespace vb = vorn_backend;
using vcs::VcsErrorKind;

namespace {

// The library's own folders: nothing is restored into them.
constexpr std::string_view kMarkers[] = {".vorn", ".hvc"};
constexpr std::size_t kChunk = 1 << 16;

std::error_code code_of(const vorn::io::IoError& e) {
  return {e.raw_os_error().value_or(EIO), std::generic_category()};
}

// The folders copies were placed in; each is made durable once, when the pass ends, instead of
// once per copy: a pass fills few folders with many files.
using PlacedFolders = std::set<fs::path>;

class LibraryTemp final : public vcs::RestoreTemp {
 public:
  LibraryTemp(fs::path path, vorn::io::IoFile file, PlacedFolders& placed_in)
      : path_(std::move(path)), file_(std::move(file)), placed_in_(placed_in) {}
  ~LibraryTemp() override {
    file_ = {};
    if (!placed_) (void)vorn::io::io_remove_file(path_);
  }
  std::error_code write(std::string_view bytes) override {
    auto done = file_.write_all_at(
        offset_, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    if (!done) return code_of(done.error());
    offset_ += bytes.size();
    return {};
  }
  std::error_code finish() override {
    auto synced = file_.sync_all();
    file_ = {};
    return synced ? std::error_code() : code_of(synced.error());
  }
  std::error_code place(const fs::path& name) override {
    // The rename refuses a taken name (a dangling link included) instead of replacing it.
    auto moved = vorn::io::io_rename_noreplace(path_, name);
    if (!moved) return code_of(moved.error());
    placed_ = true;
    placed_in_.insert(name.parent_path());
    return {};
  }

 private:
  fs::path path_;
  vorn::io::IoFile file_;
  std::uint64_t offset_ = 0;
  bool placed_ = false;
  PlacedFolders& placed_in_;
};

class LibraryFiles final : public vcs::RestoreFiles {
 public:
  LibraryFiles() = default;
  LibraryFiles(const LibraryFiles&) = delete;
  LibraryFiles& operator=(const LibraryFiles&) = delete;
  // The names given so far are made durable on every way out.
  ~LibraryFiles() override {
    for (const auto& folder : placed_in_) (void)vorn::io::io_sync_folder(folder);
  }
  std::error_code make_folders(const fs::path& folder) override {
    auto made = vorn::io::io_create_dir_all(folder);
    return made ? std::error_code() : code_of(made.error());
  }
  std::expected<std::unique_ptr<vcs::RestoreTemp>, std::error_code> create_temp(
      const fs::path& target) override {
    auto temp = vorn::io::io_create_temp_beside(target);
    if (!temp) return std::unexpected(code_of(temp.error()));
    vorn::io::IoOpenOptions options;
    options.write = true;
    options.no_follow = true;
    auto file = vorn::io::io_open_file(*temp, options);
    if (!file) {
      (void)vorn::io::io_remove_file(*temp);
      return std::unexpected(code_of(file.error()));
    }
    return std::make_unique<LibraryTemp>(std::move(*temp), std::move(*file), placed_in_);
  }

 private:
  PlacedFolders placed_in_;
};

std::string slash_text(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

void say(const OpContext& ctx, std::string text) {
  vcs::progress_relay_send(ctx.progress, vcs::ProgressUpdate::message(std::move(text)));
}

std::unexpected<VcsErrorKind> internal(std::string text) {
  return std::unexpected(VcsErrorKind{VcsErrorKind::Internal{std::move(text)}});
}

// A commit version written out by the library into the backend's private temporary folder;
// removed with its owner.
class Spool {
 public:
  explicit Spool(fs::path path) : path_(std::move(path)) {}
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool() { ::unlink(path_.c_str()); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads the whole open file in pieces into `use`; false on a read error.
template <class Use>
bool read_pieces(int fd, Use&& use) {
  std::string buffer(kChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    use(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

// Whether the working file at `working` (a regular file, not followed through a link) holds
// exactly the bytes of `spool`, which has `size` bytes. Sizes first: only a file of the same
// size is read.
bool same_content(const fs::path& working, const fs::path& spool, std::uint64_t size) {
  struct stat st {};
  if (::lstat(working.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) != size) return false;
  const int a = ::open(working.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (a < 0) return false;
  const int b = ::open(spool.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (b < 0) {
    ::close(a);
    return false;
  }
  bool same = true;
  std::uint64_t seen = 0;
  std::string other(kChunk, '\0');
  const bool read_all = read_pieces(a, [&](std::string_view piece) {
    if (!same) return;
    std::size_t got = 0;
    while (got < piece.size()) {
      const ssize_t n = ::read(b, other.data() + got, piece.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        same = false;
        return;
      }
      got += static_cast<std::size_t>(n);
    }
    same = std::string_view(other.data(), got) == piece;
    seen += piece.size();
  });
  ::close(a);
  ::close(b);
  return read_all && same && seen == size;
}

struct PendingCopy {
  std::string rel;                   // the entry's slash text
  std::optional<std::string> bytes;  // held in memory
  std::unique_ptr<Spool> spool;      // or waiting in a private file
};

std::expected<std::uint64_t, VcsErrorKind> restore_by_reset(
    VornProjectService& service, const std::unordered_set<std::string>& commit_files,
    std::string_view commit, const std::vector<std::string>& selection, const OpContext& ctx) {
  std::vector<std::string> kept;
  for (const auto& entry : selection)
    if (const auto rel = slash_text(entry); commit_files.contains(rel)) kept.push_back(rel);
  if (kept.empty()) return 0;
  say(ctx, "Restoring files...");
  std::expected<std::vector<std::string>, VcsErrorKind> reset;
  {
    auto hold = service.take_operation_hold();
    reset = vb::file_reset(service.state()->root(), service.identity_name(), kept,
                           std::string(commit), ctx);
  }
  if (!reset) return std::unexpected(std::move(reset.error()));
  return reset->size();
}

// One selected file of the commit in the first pass: where it lives in the working copy (or
// why it may not be restored), the commit's version the library wrote out for it, and what
// was found looking at that version.
struct CommitRead {
  std::string rel;
  std::expected<fs::path, std::string> working;
  std::unique_ptr<Spool> spool;
  std::optional<std::expected<void, VcsErrorKind>> written;  // none: not read (cancelled)
  std::optional<std::string> problem;  // the version cannot be used: the pass's answer
  bool same = false;                   // the working file holds these bytes already
  std::optional<std::string> bytes;    // the version, taken into memory
};

// Most commit versions the library writes out at once: each read is one library call that
// mostly waits, so a few side by side keep its store busy.
constexpr std::size_t kParallelReads = 8;

// Looks at the version the library wrote out for `read`: unusable, the same as the working
// file, or different, and then taken into memory when `in_memory` still has room for it (the
// room is taken before the bytes are read, so the pending bytes never pass the budget).
void look_at_version(CommitRead& read, std::atomic<std::uint64_t>& in_memory) {
  auto& spool = read.spool;
  struct stat st {};
  if (::lstat(spool->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    read.problem = "restore: read " + read.rel + ": the library wrote no file";
    return;
  }
  (void)::chmod(spool->path().c_str(), 0600);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (same_content(*read.working, spool->path(), size)) {
    read.same = true;
    spool.reset();
    return;
  }
  std::uint64_t held = in_memory.load();
  do {
    if (held + size > kRestoreMemoryBudget) return;  // it waits in its private file
  } while (!in_memory.compare_exchange_weak(held, held + size));
  std::string bytes;
  bytes.reserve(size);
  const int fd = ::open(spool->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  const bool read_all = fd >= 0 && read_pieces(fd, [&](std::string_view p) { bytes.append(p); });
  if (fd >= 0) ::close(fd);
  if (!read_all) {
    read.problem = "restore: read " + read.rel + ": the library's copy is unreadable";
    return;
  }
  read.bytes = std::move(bytes);
  spool.reset();
}

// The library's writes of the commit versions, side by side, each looked at by the thread
// that read it; each read's outcome stays with its file, to be judged in selection order.
void read_commit_versions(VornProjectService& service, std::string_view commit,
                          std::vector<CommitRead>& reads, const OpContext& ctx) {
  const fs::path root = service.state()->root();
  const std::string identity = service.identity_name();
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> in_memory{0};
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < reads.size();) {
      CommitRead& read = reads[i];
      if (!read.working || ctx.token.is_cancelled()) continue;
      auto blob = vb::temp_blob_path();
      if (!blob) {
        read.written = std::unexpected(std::move(blob.error()));
        continue;
      }
      read.spool = std::make_unique<Spool>(*blob);
      read.written = vb::write_file_at_rev(root, identity, commit, read.rel, read.spool->path(),
                                           vb::fresh_op_context());
      if (*read.written) look_at_version(read, in_memory);
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < std::min(reads.size(), kParallelReads); ++t)
    helpers.emplace_back(worker);
  worker();
  for (auto& t : helpers) t.join();
}

// First pass: the commit's version of every selected file that differs from its working file;
// nothing is written in the working copy. The versions are read side by side, then judged in
// selection order: the first refusal or failure there is the pass's answer.
std::expected<std::vector<PendingCopy>, VcsErrorKind> decide_copies(
    VornProjectService& service, const std::unordered_set<std::string>& commit_files,
    std::string_view commit, const std::vector<std::string>& selection, const OpContext& ctx) {
  const fs::path root = service.state()->root();
  std::vector<CommitRead> reads;
  for (const auto& entry : selection) {
    std::string rel = slash_text(entry);
    if (!commit_files.contains(rel)) continue;
    auto working = vcs::checked_worktree_path(root, rel, kMarkers, vcs::LastEntry::MayBeLink);
    reads.push_back(CommitRead{std::move(rel), std::move(working), nullptr, std::nullopt,
                               std::nullopt, false, std::nullopt});
    if (!reads.back().working) break;  // nothing after a refused path is looked at
  }
  if (ctx.token.is_cancelled()) return std::unexpected(vb::cancelled_error());
  read_commit_versions(service, commit, reads, ctx);

  std::vector<PendingCopy> pending;
  for (auto& read : reads) {
    if (ctx.token.is_cancelled() || (read.working && !read.written))
      return std::unexpected(vb::cancelled_error());
    if (!read.working) return internal("restore: " + read.rel + ": " + read.working.error());
    if (!*read.written) return std::unexpected(std::move(read.written->error()));
    if (read.problem) return internal(std::move(*read.problem));
    if (read.same) continue;
    pending.push_back(
        PendingCopy{std::move(read.rel), std::move(read.bytes), std::move(read.spool)});
  }
  return pending;
}

// Second pass: each pending copy written as a new file, named in selection order; a failure
// stops there, earlier files stay written.
std::expected<std::uint64_t, VcsErrorKind> write_copies(VornProjectService& service,
                                                        std::vector<PendingCopy> pending,
                                                        const OpContext& ctx) {
  say(ctx, "Restoring files...");
  const fs::path root = service.state()->root();
  auto hold = service.take_operation_hold();
  auto files = vorn_restore_files();  // let go (its folders made durable) inside the hold
  std::vector<vcs::RestoreItem> items;
  items.reserve(pending.size());
  for (auto& copy : pending)
    items.push_back(
        {copy.rel, [&copy](const vcs::RestoreSink& sink) -> std::expected<void, VcsErrorKind> {
           // What is written is let go at once.
           const auto bytes = std::exchange(copy.bytes, std::nullopt);
           const auto spool = std::move(copy.spool);
           if (bytes) {
             for (std::size_t at = 0; at < bytes->size(); at += kChunk)
               sink(std::string_view(*bytes).substr(at, kChunk));
             return {};
           }
           const int fd = ::open(spool->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
           const bool read = fd >= 0 && read_pieces(fd, sink);
           if (fd >= 0) ::close(fd);
           if (!read) return internal("restore: read " + copy.rel + ": the spooled copy is gone");
           return {};
         }});
  auto written = vcs::write_restored_files(*files, root, kMarkers, items,
                                           [&]() -> std::optional<VcsErrorKind> {
                                             if (ctx.token.is_cancelled())
                                               return vb::cancelled_error();
                                             return std::nullopt;
                                           });
  if (!written) return std::unexpected(std::move(written.error()));
  return written->size();
}

}  // namespace

std::unique_ptr<vcs::RestoreFiles> vorn_restore_files() { return std::make_unique<LibraryFiles>(); }

std::expected<std::vector<std::string>, VcsErrorKind> list_commit_files(VornProjectService& service,
                                                                        std::string_view commit) {
  const fs::path root = service.state()->root();
  auto info = vb::revision_info(root, service.identity_email(), commit, vb::fresh_op_context());
  if (!info) return std::unexpected(std::move(info.error()));
  std::vector<std::string> out;
  if (!vb::all_zero_hex(info->parent)) {
    auto changed = service.provider().changed_files_query(root, info->parent, commit);
    if (!changed) return std::unexpected(std::move(changed.error()));
    for (auto& change : *changed)
      if (change.change != 2) out.push_back(std::move(change.path));
    return out;
  }
  auto listed = service.provider().fetch_tree_at_revision(commit, root, vb::fresh_op_context());
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (auto& entry : *listed)
    if (entry.is_file()) out.push_back(std::move(entry.path));
  return out;
}

std::expected<RestoreOutcome, VcsErrorKind> run_restore(VornProjectService& service,
                                                        std::string_view commit,
                                                        const std::vector<std::string>& selection,
                                                        bool keep_original, const OpContext& ctx) {
  say(ctx, "Classifying files...");
  // The listing, one read of the commit per selected file and the reloads share one open
  // store.
  const vb::StoreHold store(service.state()->root());
  auto listed = list_commit_files(service, commit);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::unordered_set<std::string> commit_files;
  for (const auto& path : *listed) commit_files.insert(slash_text(path));

  std::expected<std::uint64_t, VcsErrorKind> restored;
  if (!keep_original) {
    restored = restore_by_reset(service, commit_files, commit, selection, ctx);
  } else {
    auto pending = decide_copies(service, commit_files, commit, selection, ctx);
    if (!pending) return std::unexpected(std::move(pending.error()));
    restored = pending->empty() ? 0 : write_copies(service, std::move(*pending), ctx);
  }
  if (!restored) return std::unexpected(std::move(restored.error()));
  RestoreOutcome outcome;
  outcome.restored = *restored;
  outcome.skipped = selection.size() > *restored ? selection.size() - *restored : 0;
  if (outcome.restored == 0) return outcome;

  vcs::progress_relay_send(ctx.progress, vcs::ProgressUpdate::cancelable(false));
  say(ctx, "Updating workspace\u2026");
  if (auto r = service.load_changes(true); !r) return std::unexpected(std::move(r.error()));
  if (auto r = service.load_tree(); !r) return std::unexpected(std::move(r.error()));
  service.state()->notify_state_sections({VcsStateSection::changes, VcsStateSection::tree});
  return outcome;
}

std::expected<RestoreOutcome, std::unique_ptr<VcsErrorKind>> restore_task(
    std::shared_ptr<VornProjectService> service, std::string commit,
    std::vector<std::string> selection, bool keep_original, const OpContext& ctx,
    operations::AppHandle& app) {
  auto restored = run_restore(*service, commit, selection, keep_original, ctx);
  service.reset();
  if (!restored)
    return std::unexpected(std::make_unique<VcsErrorKind>(std::move(restored.error())));
  (void)operations::emit_empty_event(app, "vcs://state/changes");
  (void)operations::emit_empty_event(app, "vcs://state/tree");
  return *restored;
}

}  // namespace qm2::vorn_service
