#include "qm2-vorn-service/actions/operations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>

#include "facilities/text/utf8_lossy.hpp"
#include "qm2-vorn-service/changes.hpp"
#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/ops/changed_files.hpp"
#include "qm2-vorn/ops/file_content.hpp"
#include "qm2-vorn/ops/resolve.hpp"
#include "qm2-vorn/ops/revision_queries.hpp"
#include "qm2-vorn/ops/store_flush.hpp"
#include "vorn-io/temp_beside.hpp"
#include "vorn/file_write.hpp"

namespace qm2::vorn_service {

namespace fs = std::filesystem;
using vcs::TreeFileStatus;
using vcs::VcsErrorKind;
namespace vb = vorn_backend;

namespace {

VcsErrorKind internal(std::string text) {
  return VcsErrorKind{VcsErrorKind::Internal{std::move(text)}};
}
std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

void progress(const OpContext& ctx, std::string text) {
  vcs::progress_relay_send(ctx.progress, vcs::ProgressUpdate::message(std::move(text)));
}

// A status path that stays inside the working tree: relative, no empty, "." or ".." part.
bool stays_inside(const std::string& rel) {
  if (rel.empty() || rel.front() == '/') return false;
  std::size_t from = 0;
  for (;;) {
    const std::size_t cut = rel.find('/', from);
    const std::string_view part = std::string_view(rel).substr(
        from, cut == std::string::npos ? std::string::npos : cut - from);
    if (part.empty() || part == "." || part == "..") return false;
    if (cut == std::string::npos) return true;
    from = cut + 1;
  }
}

enum class Chain { Folders, Missing, Refused };
// Walks the folders between the root and the path's own entry: each must be a real folder
// (never a link). With `make`, missing ones are made (and checked again after the mkdir, in
// case something else put a link there meanwhile).
Chain walk_parents(const fs::path& root, const std::string& rel, bool make, int& error) {
  fs::path at = root;
  const fs::path relative(rel);
  const fs::path parent = relative.parent_path();
  for (const auto& part : parent) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        error = errno;
        return Chain::Refused;
      }
      if (!make) return Chain::Missing;
      if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) {
        error = errno;
        return Chain::Refused;
      }
      if (::lstat(at.c_str(), &st) != 0) {
        error = errno;
        return Chain::Refused;
      }
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
      error = 0;
      return Chain::Refused;
    }
  }
  return Chain::Folders;
}

}  // namespace

Result delete_in_tree(const fs::path& root, const std::string& rel) {
  auto failed = [&](const std::string& why) {
    return std::unexpected(internal("revert: could not delete " + rel + ": " + why));
  };
  if (!stays_inside(rel)) return failed("invalid path");
  int error = 0;
  switch (walk_parents(root, rel, false, error)) {
    case Chain::Missing:
      return {};
    case Chain::Refused:
      return failed(error ? errno_text(error) : "invalid path");
    case Chain::Folders:
      break;
  }
  const fs::path target = root / rel;
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return failed(errno_text(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::remove_all(target, ec);  // removes links below as links
    if (ec && ec != std::errc::no_such_file_or_directory) return failed(ec.message());
    return {};
  }
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) return failed(errno_text(errno));
  return {};
}

namespace {

// The file's content at `revision`, written by the library into a private temporary file that
// `use` reads; the file is removed afterwards whatever happened.
template <class Use>
Result with_revision_blob(const fs::path& root, std::string_view identity,
                          std::string_view revision, const std::string& rel, Use&& use) {
  auto blob = vb::temp_blob_path();
  if (!blob) return std::unexpected(std::move(blob.error()));
  struct Removed {
    fs::path path;
    ~Removed() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } removed{*blob};
  vorn::VornFileWriteArgs args;
  args.path = facilities::text::path_to_utf8_lossy(root / rel);
  args.revision = std::string(revision);
  args.output = blob->string();
  auto written = vb::run_backend_op("file-write", vb::new_call_globals(root, identity),
                                    std::move(args), vb::fresh_op_context());
  if (!written) return std::unexpected(std::move(written.error()));
  return use(*blob);
}

constexpr std::size_t kCopyChunk = 1 << 16;

}  // namespace

Result replace_in_tree(const fs::path& root, const std::string& rel, const fs::path& blob) {
  auto failed = [&](const std::string& why) {
    return std::unexpected(internal("revert: write " + rel + ": " + why));
  };
  if (!stays_inside(rel)) return failed("invalid path");
  int error = 0;
  if (walk_parents(root, rel, true, error) != Chain::Folders) {
    if (error)
      return std::unexpected(internal("revert: mkdir " + (root / rel).parent_path().string() +
                                      ": " + errno_text(error)));
    return failed("invalid path");
  }
  const fs::path target = root / rel;
  auto sync_folder = [&] {
    const int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      (void)::fsync(folder);
      ::close(folder);
    }
  };
  // A folder where the revision has a file or link (its files reverted before it): it goes
  // while it is empty; one that still holds anything stays, and the revert fails.
  struct stat there {};
  if (::lstat(target.c_str(), &there) == 0 && S_ISDIR(there.st_mode) &&
      ::rmdir(target.c_str()) != 0)
    return failed(errno_text(errno));
  // The revision's link comes back as a link holding the same text, never written through.
  struct stat source {};
  if (::lstat(blob.c_str(), &source) == 0 && S_ISLNK(source.st_mode)) {
    auto text = vorn::io::io_read_link(blob);
    if (!text) return failed(text.error().message());
    if (auto put = vorn::io::io_replace_with_link(target, *text); !put)
      return failed(put.error().message());
    sync_folder();
    return {};
  }
  const int in = ::open(blob.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return failed(errno_text(errno));
  auto temp = vorn::io::io_create_temp_beside(target);
  if (!temp) {
    ::close(in);
    return failed(temp.error().message());
  }
  const int out = ::open(temp->c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  auto give_up = [&](int error) {
    ::close(in);
    if (out >= 0) ::close(out);
    ::unlink(temp->c_str());
    return failed(errno_text(error));
  };
  if (out < 0) return give_up(errno);
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(errno);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return give_up(errno);
      done += w;
    }
  }
  struct stat old {};
  if (::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode))
    if (::fchmod(out, old.st_mode & 07777) != 0) return give_up(errno);
  if (::fsync(out) != 0) return give_up(errno);
  ::close(in);
  if (::close(out) != 0) {
    const int error = errno;
    ::unlink(temp->c_str());
    return failed(errno_text(error));
  }
  if (::rename(temp->c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp->c_str());
    return failed(errno_text(error));
  }
  sync_folder();
  return {};
}

namespace {

Result restore_file(VornProjectService& service, const std::string& revision,
                    const std::string& rel) {
  const fs::path& root = service.state()->root();
  if (!stays_inside(rel))
    return std::unexpected(internal("revert: write " + rel + ": invalid path"));
  return with_revision_blob(root, service.identity_name(), revision, rel,
                            [&](const fs::path& blob) { return replace_in_tree(root, rel, blob); });
}

}  // namespace

std::expected<void, VcsErrorKind> VornProjectService::resolve_with_side(
    const std::vector<std::string>& paths, Side side) {
  const fs::path root = state_->root();
  const std::string email = identity_email();
  const std::string name = identity_name();
  auto status = vb::branch_info(root, email, vb::fresh_op_context(), false);
  if (!status) return std::unexpected(std::move(status.error()));
  using K = vb::ResolveKind;
  const bool ours = side == Side::Ours;
  K first, fallback;
  bool has_fallback = true;
  const auto op = active_op();
  if (op && op->kind == ActiveOp::Kind::Revert) {
    first = ours ? K::RevertMine : K::RevertTheirs;
    has_fallback = false;
    fallback = first;
  } else if (status->merge_staged) {
    // A merge whose incoming side is the revision the working copy is on has its sides
    // swapped: ours is what the record calls theirs.
    const bool matches_head = status->revision_merged == status->revision;
    first = (ours != matches_head) ? K::MergeMine : K::MergeTheirs;
    fallback = ours ? K::CherryPickMine : K::CherryPickTheirs;
  } else {
    first = ours ? K::CherryPickMine : K::CherryPickTheirs;
    fallback = ours ? K::RevertMine : K::RevertTheirs;
  }
  Result resolved;
  {
    // The resolve writes into the working copy: the watcher waits, as for unresolve.
    auto hold = begin_operation();
    resolved = vb::resolve_files(first, root, name, paths, vb::fresh_op_context());
    if (!resolved && has_fallback && is_invalid_merge_type(resolved.error()))
      resolved = vb::resolve_files(fallback, root, name, paths, vb::fresh_op_context());
  }
  if (!resolved) return resolved;
  if (auto loaded = load_changes(true); !loaded) return loaded;
  state_->notify_state_sections({VcsStateSection::changes});
  return {};
}

Result unresolve_paths(VornProjectService& service, const std::vector<std::string>& paths,
                       const OpContext& ctx) {
  const fs::path root = service.state()->root();
  auto status = vb::branch_info(root, service.identity_email(), ctx, false);
  if (!status) return std::unexpected(std::move(status.error()));
  using K = vb::ResolveKind;
  std::vector<K> chain = {K::CherryPickUnresolve, K::RevertUnresolve};
  if (const auto op = service.active_op(); op && op->kind == ActiveOp::Kind::Revert)
    chain = {K::RevertUnresolve};
  else if (status->merge_staged)
    chain = {K::MergeUnresolve, K::CherryPickUnresolve, K::RevertUnresolve};
  const std::string name = service.identity_name();
  Result done;
  {
    auto hold = service.begin_operation();
    for (K kind : chain) {
      done = vb::resolve_files(kind, root, name, paths, ctx);
      if (done || !is_invalid_merge_type(done.error())) break;
    }
  }
  if (!done) return done;
  if (auto loaded = service.load_changes(true); !loaded) return loaded;
  service.state()->notify_state_sections({VcsStateSection::changes});
  return {};
}

std::expected<std::pair<std::vector<HistoryRecord>, std::vector<HistoryRecord>>, VcsErrorKind>
merge_side_ancestors(const fs::path& root, std::string_view identity, std::string_view first,
                     const OpContext& ctx, std::string_view second) {
  constexpr std::uint32_t kWalk = 500;
  auto a = vb::ancestors_from(kWalk, root, identity, first, ctx);
  if (!a) return std::unexpected(std::move(a.error()));
  auto b = vb::ancestors_from(kWalk, root, identity, second, ctx);
  if (!b) return std::unexpected(std::move(b.error()));
  return std::pair{std::move(*a), std::move(*b)};
}

std::expected<std::string, VcsErrorKind> resolve_blob_address(VornProjectService& service,
                                                              std::string_view revision,
                                                              std::string_view path) {
  auto entry = vb::file_entry_at_rev(service.state()->root(), service.identity_name(), revision,
                                     fs::path(path), vb::fresh_op_context());
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto text = [&](std::string_view what) {
    std::string out = "vorn resolve_blob_address: `" + std::string(path) + "` ";
    out += what;
    out += " at revision `" + std::string(revision) + "`";
    return out;
  };
  if (!*entry) return std::unexpected(internal(text("not found")));
  // The dump of one path names its nodes from that path's own node: a file comes back under
  // its name, a folder as its files below the folder's name. A folder's first file is not
  // the folder's address.
  if (!(*entry)->hash) return std::unexpected(internal(text("is a directory")));
  const fs::path wanted = fs::path(path).lexically_normal();
  const fs::path got = fs::path((*entry)->path).lexically_normal();
  if (got != wanted && got != wanted.filename()) {
    auto starts_with = [&](const fs::path& base) {
      auto [b, g] = std::mismatch(base.begin(), base.end(), got.begin(), got.end());
      return b == base.end() && g != got.end();
    };
    const bool below = starts_with(wanted) || starts_with(wanted.filename());
    return std::unexpected(internal(text(below ? "is a directory" : "not found")));
  }
  return *(*entry)->hash;
}

namespace {

// Whether `path` is one of `bases` or lies below one, compared component by component.
bool at_or_below_any(const std::string& path, const std::set<fs::path>& bases) {
  const fs::path p(path);
  for (fs::path up = p; !up.empty(); up = up.parent_path())
    if (bases.contains(up)) return true;
  return false;
}

// A folder that stands where a file is restored must be empty once the new files are
// deleted: a file of the user's that the revert does not remove (an ignored one most often)
// refuses the revert before anything changed, with the text the write would fail with.
Result check_restore_target(const fs::path& root, const std::string& rel,
                            const std::set<fs::path>& deleted) {
  const fs::path target = root / rel;
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
    const std::string below = fs::path(rel) / it->path().lexically_relative(target);
    if (!at_or_below_any(below, deleted))
      return std::unexpected(internal("revert: write " + rel + ": " + errno_text(ENOTEMPTY)));
  }
  if (ec) return std::unexpected(internal("revert: write " + rel + ": " + ec.message()));
  return {};
}

// Removes the new folders that the deletions left empty, deepest first: a folder the status
// lists as new is ours to take away once nothing of the user's is left in it.
void remove_emptied_folders(const fs::path& root, const std::vector<std::string>& deleted,
                            const std::set<fs::path>& new_folders) {
  std::set<fs::path, std::greater<>> candidates;
  for (const auto& rel : deleted)
    for (fs::path up = fs::path(rel); !up.empty(); up = up.parent_path())
      if (new_folders.contains(up)) candidates.insert(up);
  for (const auto& folder : candidates) {
    const fs::path at = root / folder;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) (void)::rmdir(at.c_str());
  }
}

}  // namespace

Result revert_files(VornProjectService& service, const std::vector<std::string>& selection,
                    const OpContext& ctx, const std::function<void(const std::string&)>& emit) {
  progress(ctx, "Classifying files...");
  const fs::path root = service.state()->root();
  auto finish = [&]() -> Result {
    if (emit) {
      emit("vcs://state/changes");
      emit("vcs://state/tree");
    }
    return {};
  };
  if (selection.empty()) return finish();
  auto status = vb::branch_info(root, service.identity_email(), ctx, true);
  if (!status) return std::unexpected(std::move(status.error()));

  // A selected folder stands for what is below it, committed and new, as the tree of the
  // changes shows it.
  std::set<fs::path> selected;
  for (std::string path : selection) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    selected.insert(fs::path(path));
  }
  std::set<fs::path> new_folders;
  for (const auto& file : status->files)
    if (file.node_type == 1 &&
        (file.state == static_cast<std::uint8_t>(TreeFileStatus::untracked) ||
         file.state == static_cast<std::uint8_t>(TreeFileStatus::added)))
      new_folders.insert(fs::path(file.path));
  std::vector<std::string> unstage, remove, restore, restore_folders;
  for (const auto& e : changed_entries(*status)) {
    if (!at_or_below_any(e.path, selected)) continue;
    if (e.worktree_status == TreeFileStatus::conflicted || e.conflicted)
      return std::unexpected(VcsErrorKind{VcsErrorKind::ConflictsInIndex{}});
    if (e.index_status != TreeFileStatus::unchanged) unstage.push_back(e.path);
    switch (e.worktree_status) {
      case TreeFileStatus::unchanged:
        break;
      case TreeFileStatus::added:
      case TreeFileStatus::untracked:
        remove.push_back(e.path);
        break;
      default:
        // A folder comes back through the files below it, which the status lists; one that
        // held none is made again.
        (e.folder ? restore_folders : restore).push_back(e.path);
        break;
    }
  }
  if (unstage.empty() && remove.empty() && restore.empty() && restore_folders.empty())
    return finish();

  // The revision the working copy is on: a pending pull's newer revision is not what the
  // user's files were changed from.
  std::string revision;
  if (!restore.empty()) {
    if (vb::all_zero_hex(status->revision))
      return std::unexpected(internal("revert: repository has no revisions"));
    revision = status->revision;
  }
  // What can be checked is checked before anything changes.
  const std::set<fs::path> deleted(remove.begin(), remove.end());
  for (const auto& rel : restore) {
    if (!stays_inside(rel))
      return std::unexpected(internal("revert: write " + rel + ": invalid path"));
    if (auto r = check_restore_target(root, rel, deleted); !r) return r;
  }

  // From here on the tree changes: whatever stops the revert, the lists show what it did.
  auto refreshed = [&](Result failed) -> Result {
    (void)service.load_changes(true);
    (void)service.load_tree();
    service.state()->notify_state_sections({VcsStateSection::changes, VcsStateSection::tree});
    return failed;
  };
  if (!unstage.empty()) {
    progress(ctx, "Unstaging...");
    const auto& seams = service.seams();
    auto whole = vb::paths_to_cstring_list(root, unstage);
    Result unstaged =
        seams.unstage ? seams.unstage(root, whole, ctx)
                      : vb::unstage_paths(root, service.identity_email(), std::move(whole), ctx);
    vb::store_flush(root);
    if (!unstaged) return unstaged;
  }
  if (!remove.empty()) {
    progress(ctx, "Deleting new files...");
    std::vector<std::string> done;
    for (const auto& rel : remove) {
      if (auto r = delete_in_tree(root, rel); !r) {
        remove_emptied_folders(root, done, new_folders);
        return refreshed(std::move(r));
      }
      done.push_back(rel);
    }
    remove_emptied_folders(root, done, new_folders);
  }
  if (!restore.empty() || !restore_folders.empty()) {
    progress(ctx, "Restoring files...");
    for (const auto& rel : restore)
      if (auto r = restore_file(service, revision, rel); !r) return refreshed(std::move(r));
    for (const auto& rel : restore_folders) {
      int error = 0;
      if (!stays_inside(rel) || walk_parents(root, rel + "/.", true, error) != Chain::Folders)
        return refreshed(
            std::unexpected(internal("revert: mkdir " + (root / rel).string() + ": " +
                                     (error ? errno_text(error) : std::string("invalid path")))));
    }
  }
  vcs::progress_relay_send(ctx.progress, vcs::ProgressUpdate::cancelable(false));
  progress(ctx, "Updating workspace\u2026");
  if (auto r = service.load_changes(true); !r) return r;
  if (auto r = service.load_tree(); !r) return r;
  service.state()->notify_state_sections({VcsStateSection::changes, VcsStateSection::tree});
  return finish();
}

}  // namespace qm2::vorn_service
