/*
 * Reads a project of either kind through one interface and saves its state to disk. Reads go
 * through service(), which picks the Git or the Vorn service; the tree readers load the model when
 * it is missing, and the changes come from the service's cache, which is filled when empty. A save
 * runs in steps: capture_snapshot gathers the items, encode_snapshot turns them into bytes, and
 * write_snapshot puts these in place through a temporary file and a rename. Failures come back as
 * texts.
 */
#include "desktop/project_service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <facilities/text/uuid.hpp>

namespace desktop {

namespace {

// Appends v lowest byte first whatever the host's byte order: 0x01020304 as a 32-bit value goes
// out as 04 03 02 01. The width is sizeof(T), so callers name T and the format does not hang on a
// deduced type.
template <class T>
void put_le(std::vector<std::uint8_t>& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The two kinds word their failures differently; each stage gets its prefix.
struct SnapshotTexts {
  const char* mkdir;
  const char* serialize;
  const char* write;
};
constexpr SnapshotTexts kGitTexts{"IO error: ", "serialization error: ", "IO error: "};
constexpr SnapshotTexts kVornTexts{
    "vorn snapshot mkdir: ", "vorn snapshot serialize: ", "vorn snapshot write: "};

const char* not_loaded_text(const ProjectService& p) {
  return p.kind == ProjectKind::Git ? "tree not loaded" : "vorn tree not loaded";
}

}  // namespace

// The pointer is borrowed from the project's own member and is null when that kind's service is
// not set.
ServiceAccess* ProjectService::service() const {
  return kind == ProjectKind::Git ? static_cast<ServiceAccess*>(git.get())
                                  : static_cast<ServiceAccess*>(vorn.get());
}

std::expected<std::shared_ptr<GitServiceAccess>, std::string> require_git_service(
    const ProjectService& p) {
  if (p.kind != ProjectKind::Git)
    return std::unexpected("operation not yet supported on Vorn projects");
  return p.git;
}

std::expected<std::shared_ptr<VornServiceAccess>, std::string> require_vorn_service(
    const ProjectService& p) {
  if (p.kind != ProjectKind::Vorn) return std::unexpected("this operation is Vorn-only");
  return p.vorn;
}

std::expected<ChangesRecord, std::string> project_changes(const ProjectService& p) {
  ServiceAccess* service = p.service();
  if (service == nullptr) return std::unexpected(std::string("changes unavailable after load"));
  if (auto cached = service->cached_changes()) return std::move(*cached);
  if (auto loaded = service->load_changes(); !loaded) return std::unexpected(loaded.error());
  // load_changes reports only success or failure, so the result is read back from the cache; a
  // cache still empty after a good load ends in the error below.
  if (auto cached = service->cached_changes()) return std::move(*cached);
  return std::unexpected(std::string("changes unavailable after load"));
}

namespace {
// The service of the project with its model loaded; the error names what is missing.
std::expected<ServiceAccess*, std::string> loaded_service(const ProjectService& p) {
  ServiceAccess* service = p.service();
  if (service == nullptr) return std::unexpected(std::string(not_loaded_text(p)));
  if (!service->tree_loaded()) {
    if (auto loaded = service->load_tree(); !loaded) return std::unexpected(loaded.error());
  }
  return service;
}
}  // namespace

std::expected<std::vector<TreeNode>, std::string> folder_entries(const ProjectService& p,
                                                                 std::string_view folder) {
  auto service = loaded_service(p);
  if (!service) return std::unexpected(service.error());
  const bool override_set = (*service)->override_present();
  auto entries = (*service)->list_loaded_folder(folder, override_set);
  // An empty result is taken to mean that the tree is not loaded, even though loaded_service has
  // just checked; it is reported, not retried.
  if (!entries) return std::unexpected(std::string(not_loaded_text(p)));
  return std::move(*entries);
}

std::expected<void, std::string> visit_project_trees(const ProjectService& p,
                                                     const ServiceAccess::TreeVisit& visit) {
  auto service = loaded_service(p);
  if (!service) return std::unexpected(service.error());
  const bool override_set = (*service)->override_present();
  if (!(*service)->visit_loaded_trees(override_set, visit))
    return std::unexpected(std::string(not_loaded_text(p)));
  return {};
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock before 1970 gives a negative count, which would turn into a huge unsigned number; -5
  // is stored as 0 instead.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

ServiceSnapshot capture_snapshot(const ProjectService& p,
                                 std::chrono::system_clock::time_point now) {
  ServiceAccess* service = p.service();
  // Without a service the snapshot still has its kind but null items, and encode_body then writes
  // the header alone.
  auto items = service ? service->snapshot_items() : nullptr;
  if (p.kind == ProjectKind::Git) return GitStateSnapshot{unix_seconds(now), std::move(items)};
  return VornStateSnapshot{std::move(items)};
}

namespace {

const SnapshotTexts& texts_of(const ServiceSnapshot& s) {
  return std::holds_alternative<GitStateSnapshot>(s) ? kGitTexts : kVornTexts;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_body(const ServiceSnapshot& s) {
  const SnapshotItems* items = std::visit([](const auto& v) { return v.items.get(); }, s);
  const bool git = std::holds_alternative<GitStateSnapshot>(s);
  std::vector<std::uint8_t> out;
  // The header is 4 bytes of version, plus 8 of time for Git: 12 or 4 bytes before the items. This
  // only reserves room; the order of the writes below sets the format.
  out.reserve(4 + (git ? 8 : 0) + (items ? items->encoded_size() : 0));
  if (const auto* g = std::get_if<GitStateSnapshot>(&s)) {
    put_le<std::uint32_t>(out, GitStateSnapshot::kVersion);
    put_le<std::uint64_t>(out, g->saved_at);
  } else {
    put_le<std::uint32_t>(out, VornStateSnapshot::kVersion);
  }
  if (items) {
    if (auto ok = items->encode(out); !ok) return std::unexpected(ok.error());
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_snapshot(const ServiceSnapshot& s) {
  auto body = encode_body(s);
  if (!body) return std::unexpected(texts_of(s).serialize + body.error());
  return body;
}

std::expected<void, std::string> write_snapshot(const ServiceSnapshot& s,
                                                const std::filesystem::path& path) {
  const SnapshotTexts& texts = texts_of(s);
  // The folder is made here, ahead of the same step in write_snapshot_file, so that a failure gets
  // the mkdir prefix and not the write one.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(texts.mkdir + ec.message());
  }
  // Encoding ends before the target is touched, so a failure here leaves an earlier snapshot as it
  // was. Its error already has its prefix.
  auto body = encode_snapshot(s);
  if (!body) return std::unexpected(body.error());
  auto written = write_snapshot_file(path, *body);
  if (!written) return std::unexpected(texts.write + written.error());
  return {};
}

std::expected<void, std::string> write_snapshot_file(const std::filesystem::path& path,
                                                     std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  // A temporary of this save's own, made new: two saves of one project never share one, and
  // nothing that stands in the folder under such a name is written through.
  auto tmp = path;
  // The suffix is added to the target's own path, so both names lie in one folder and the rename
  // stays within it.
  tmp += "." + facilities::text::uuid_to_string(facilities::text::uuid_v4()) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  std::size_t done = 0;
  // write may take fewer bytes than offered: if it takes 4 of 10, done is 4 and the next call
  // offers the last 6. Empty input skips the loop and gives an empty file.
  while (done < bytes.size()) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept before close and unlink, either of which may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // The bytes are flushed before the rename, so the target's name does not come to stand for
  // content that has not reached the disk.
  bool synced = ::fsync(fd) == 0;
  int err = errno;
  // close runs in either case to release the descriptor; its error counts only when fsync
  // succeeded, so the first failure is the one reported.
  if (::close(fd) != 0 && synced) {
    synced = false;
    err = errno;
  }
  // rename swaps the new file in as one step, so a reader finds the old content or the new, not a
  // part. After a failed flush it is skipped and the old file stays.
  if (!synced || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (synced) err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(std::strerror(err));
  }
  return {};
}

}  // namespace desktop
