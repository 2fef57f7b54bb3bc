/*
 * Fetches the content of a single file, from disk or from a revision of a Git or Vorn project, and
 * answers path questions about it. The `body_` functions read their arguments from a Call, find
 * the project where one is needed and return JSON or an error text. Disk reads of project files
 * first pass `project_file`, which resolves the path and keeps it below the root, and then
 * `open_regular_file`, which refuses anything that is not a plain file. Reads at a revision branch
 * on the project kind. These reads meet in FileContent, which `content_json` turns into the reply.
 */
#include "desktop/file_content.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <variant>

#include <facilities/text/utf8_lossy.hpp>
#include <facilities/text/uuid.hpp>
#include <qm2-core/file_metadata.hpp>
#include <qm2-git-service/state.hpp>
#include <qm2-git/binary_detector.hpp>
#include <qm2-git/lfs.hpp>
#include <qm2-git/provider.hpp>
#include <qm2-git/runner.hpp>
#include <qm2-vcs/vcs_error.hpp>
#include <qm2-vorn/ops/file_content.hpp>

#include "desktop/app_state.hpp"
#include "desktop/call.hpp"
#include "desktop/commit_files.hpp"

namespace desktop {

namespace {

namespace fs = std::filesystem;
namespace vcs = qm2::vcs;

// Words an errno through IoFailure with its second field left empty. Callers pass errno at once,
// before another call can overwrite it.
std::string os_text(int error) {
  return vcs::IoFailure{std::error_code(error, std::generic_category()), {}}.display();
}

FileContent content_of(qm2::git::FileText text) {
  return FileContent{std::move(text.text), text.is_binary, text.size};
}

// Reads up to `limit` bytes; the error is errno.
std::expected<std::string, int> read_up_to(int fd, std::uint64_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // The last request is trimmed so that `out` never outgrows `limit`: with a limit of 100000, a
    // full first read of 65536 leaves 34464 to ask for.
    const std::size_t want = std::min<std::uint64_t>(sizeof buf, limit - out.size());
    const ssize_t n = ::read(fd, buf, want);
    // A signal that interrupts the read is no failure. This test has to come before the general
    // one below.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    // End of file before the limit is a success with fewer bytes.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Whether `inner` is `outer` or lies below it (both canonical), part by part.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  // Whole parts are compared, not text, so /a/bc does not count as lying within /a/b.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Precondition: `projectId` is present and is a valid UUID. The parse result is dereferenced
// without a check, and `at` throws on a missing key.
facilities::text::Uuid project_id_of(const Call& call) {
  return *facilities::text::parse_uuid(call.args.at("projectId").get<std::string>());
}

// Goes through the text that `write_file_content` produces and parses it back, so the reply has
// the fields and the order of that writer.
Result content_json(const std::expected<FileContent, std::string>& content) {
  if (!content) return std::unexpected(content.error());
  std::string out;
  write_file_content(out, *content);
  return nlohmann::ordered_json::parse(out);
}

// An LFS pointer is far below this; a larger blob of a binary extension is binary anyway.
constexpr std::uint64_t kPointerLimit = 1024;

// Streams the blob out of `git cat-file`. A path with a binary extension is read raw, so that an
// LFS pointer arrives as the pointer; anything else is read with the filters configured for the
// path and scanned chunk by chunk, without collecting the output here first.
std::expected<FileContent, std::string> git_file_at_revision(const qm2::git::GitRepoHandles& repo,
                                                             std::string_view rev,
                                                             std::string_view path) {
  // The revision opens the object argument, so git would read a leading dash as an option.
  if (rev.starts_with('-'))
    return std::unexpected(vcs::display_vcs_error(qm2::git::option_like_revision_error(rev)));
  // Git's own notation, for example HEAD:src/a.txt.
  const std::string object = std::string(rev) + ":" + std::string(path);
  const bool binary = qm2::git::is_binary_extension(path);
  auto cmd = qm2::git::git_command_new(repo.context, repo.repo_dir, repo.run_lock);
  for (std::string_view arg :
       {std::string_view("cat-file"), binary ? std::string_view("blob") : "--filters"})
    cmd = qm2::git::git_command_arg(std::move(cmd), arg);
  cmd = qm2::git::git_command_arg(std::move(cmd), object);
  // With --filters git holds the whole blob in memory before writing; for a large one,
  // faulting that in by small pages costs git about as long as inflating it.
  if (!binary) cmd = qm2::git::git_command_huge_pages(std::move(cmd));
  std::string head;
  std::uint64_t size = 0;
  qm2::git::FileTextScanner scanner(path);
  auto run = qm2::git::run_git_command_to_sink(std::move(cmd), {}, [&](std::string_view bytes) {
    size += bytes.size();
    if (!binary) return scanner.feed(bytes);
    // Keeps at most 1025 bytes while `size` counts them all. Chunks of 1000 and 500 leave 1000 +
    // 25 bytes in `head` and a size of 1500, which is then reported without text.
    if (head.size() <= kPointerLimit) head.append(bytes.substr(0, kPointerLimit + 1 - head.size()));
  });
  if (!run) return std::unexpected(vcs::display_vcs_error(run.error()));
  if (!binary) return content_of(std::move(scanner).finish());
  // Up to the limit, `head` is the complete blob, so the pointer check sees all of it.
  if (size <= kPointerLimit) return content_of(qm2::git::lfs_file_text(path, std::move(head)));
  return FileContent{std::nullopt, true, size};
}

std::expected<FileContent, std::string> vorn_file_at_revision(const ProjectService& project,
                                                              std::string_view rev,
                                                              std::string_view path) {
  auto read = qm2::vorn_backend::read_file_at_rev(project.root, vorn_identity(project), rev, path,
                                                  kLargeFile, kHeadLength,
                                                  qm2::vorn_backend::fresh_op_context());
  if (!read) return std::unexpected(vcs::display_vcs_error(read.error()));
  // The backend answers with either the whole file or only its head. Only whole files are decoded
  // into text.
  if (auto* whole = std::get_if<std::vector<std::uint8_t>>(&*read))
    return content_of(qm2::git::decode_file_text(path, std::string(whole->begin(), whole->end())));
  const auto& head = std::get<qm2::vorn_backend::FileHead>(*read);
  const std::string bytes(head.bytes.begin(), head.bytes.end());
  // The size is that of the full file, not of the head; the head only serves to judge whether the
  // file is binary.
  return FileContent{std::nullopt, qm2::git::is_binary_file(path, bytes), head.total_size};
}

}  // namespace

// Opens `file` for reading and hands the descriptor to the caller, who owns it. `name` appears
// only in messages, and `system_prefix` goes only before system errors, not before the "not a
// regular file" text.
std::expected<facilities::process::UniqueFd, std::string> open_regular_file(
    const fs::path& file, std::string_view name, bool follow_links,
    std::string_view system_prefix) {
  const auto failed = [&](int error) {
    return std::unexpected(std::string(system_prefix) + os_text(error));
  };
  // Looked at before the open too: even a non-blocking open of a FIFO counts as its reader,
  // and its close would then end a writer that waits there.
  struct stat seen {};
  // A failed look is not reported here: the open below meets the same path and supplies the errno.
  // A link with `follow_links` off passes this test and is refused by O_NOFOLLOW.
  if ((follow_links ? ::stat(file.c_str(), &seen) : ::lstat(file.c_str(), &seen)) == 0 &&
      (S_ISFIFO(seen.st_mode) || S_ISSOCK(seen.st_mode) || S_ISCHR(seen.st_mode) ||
       S_ISBLK(seen.st_mode)))
    return std::unexpected("not a regular file: " + std::string(name));
  // The path may have become a FIFO since the look above; O_NONBLOCK keeps the open from waiting
  // for a writer then. O_NOFOLLOW covers only the last part of the path.
  facilities::process::UniqueFd fd(
      ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW)));
  if (!fd) return failed(errno);
  struct stat st {};
  // The type is checked again on the descriptor, which stays the same file whatever happens to the
  // path.
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  if (S_ISDIR(st.st_mode)) return failed(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file: " + std::string(name));
  return fd;
}

// `file` is what gets opened, while `name` decides by its extension how the bytes are treated and
// appears in messages. The descriptor closes when `opened` goes out of scope.
std::expected<FileContent, std::string> read_file_content(const fs::path& file,
                                                          const fs::path& name, bool lfs_aware,
                                                          bool follow_links) {
  auto opened = open_regular_file(file, name.native(), follow_links);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = opened->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Above the limit only the head is read, to tell binary from text, and no text is returned. A
  // file of exactly `kLargeFile` bytes is still read whole.
  if (size > kLargeFile) {
    auto head = read_up_to(fd, kHeadLength);
    if (!head) return std::unexpected(os_text(head.error()));
    return FileContent{std::nullopt, qm2::git::is_binary_file(name, *head), size};
  }
  // One byte more than the limit tells a file that grew meanwhile; it is still cut there.
  auto bytes = read_up_to(fd, kLargeFile + 1);
  if (!bytes) return std::unexpected(os_text(bytes.error()));
  if (lfs_aware && qm2::git::is_binary_extension(name))
    return content_of(qm2::git::lfs_file_text(name, std::move(*bytes)));
  return content_of(qm2::git::decode_file_text(name, std::move(*bytes)));
}

// Turns a project-relative path into a resolved one at or below `root`. The root must exist, but
// the file need not.
std::expected<fs::path, std::string> project_file(const fs::path& root, std::string_view rel) {
  const auto invalid = [&] { return std::unexpected("invalid path: " + std::string(rel)); };
  if (auto checked = check_path_text(rel); !checked) return std::unexpected(checked.error());
  // Any ".." in the text is refused, even within a name such as a..b. A leading slash must go
  // because joining an absolute path would replace `base`.
  if (rel.find("..") != std::string_view::npos || rel.starts_with('/')) return invalid();
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return std::unexpected(os_text(ec.value()));
  // Links are resolved as far as the path exists; the rest must stay below the folder too.
  const fs::path file = fs::weakly_canonical(base / fs::path(rel), ec);
  if (ec) return std::unexpected(os_text(ec.value()));
  // Catches what the text cannot show: if `link` points to /etc, then link/x resolves to /etc/x
  // and is refused.
  if (!lies_within(file, base)) return invalid();
  return file;
}

std::expected<FileContent, std::string> file_at_revision(const ProjectService& project,
                                                         std::string_view rev,
                                                         std::string_view path) {
  if (project.kind == ProjectKind::Vorn) return vorn_file_at_revision(project, rev, path);
  auto service = project.git ? project.git->git_service() : nullptr;
  if (!service) return std::unexpected("project " + project.project_text + " is not open");
  return git_file_at_revision(service->repo(), rev, path);
}

// The relative path is passed on as the name, so messages show it rather than the resolved path.
// LFS pointers are considered only for Git projects.
Result body_get_working_copy_file(Call& call) {
  auto project = lookup_project(*call.state, project_id_of(call));
  if (!project) return std::unexpected(project.error());
  const std::string rel = call.args.at("path").get<std::string>();
  auto file = project_file((*project)->root, rel);
  if (!file) return std::unexpected(file.error());
  // The resolved path holds no link any more: one that appears meanwhile is not followed.
  return content_json(read_file_content(*file, rel, (*project)->kind == ProjectKind::Git, false));
}

Result body_path_exists(Call& call) {
  auto project = lookup_project(*call.state, project_id_of(call));
  if (!project) return std::unexpected(project.error());
  // Only paths inside the project are looked at, as for reading one. Links are followed: a
  // broken one does not exist. Any other failure reads as absent.
  const std::string rel = call.args.at("path").get<std::string>();
  auto file = project_file((*project)->root, rel);
  if (!file) {
    // Recognised by its wording, which has to stay identical to the `invalid` text in
    // `project_file`; otherwise a refused path would read as merely absent.
    if (file.error() == "invalid path: " + rel) return std::unexpected(file.error());
    return false;
  }
  std::error_code ec;
  return fs::exists(*file, ec);
}

// No project is involved, so the given path is both the file to open and its name, and LFS
// handling is off.
Result body_read_external_file_text(Call& call) {
  const std::string path = call.args.at("path").get<std::string>();
  return content_json(read_file_content(path, path, false));
}

// Works from `stat` alone, without reading content. Links are followed, so size and type are those
// of the target.
Result body_describe_external_file(Call& call) {
  const std::string path = call.args.at("path").get<std::string>();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected("cannot read " + path + ": " + os_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(path + " is not a file");
  std::string text = path;
  std::replace(text.begin(), text.end(), '\\', '/');
  auto key = qm2::core::ContentRef::working_copy(path, text);
  if (!key) return std::unexpected("cannot address " + path);
  const std::string name = fs::path(path).filename().string();
  nlohmann::ordered_json out;
  // File names on disk need not be valid UTF-8, and the JSON library throws by default when it
  // serialises invalid bytes.
  out["path"] = facilities::text::utf8_lossy(text);
  out["filename"] = facilities::text::utf8_lossy(name.empty() ? text : name);
  out["thumbnail_key"] = facilities::text::utf8_lossy(key->text());
  out["size"] = static_cast<std::uint64_t>(st.st_size);
  return out;
}

// The path names an entry of the revision, not of the disk, so it skips `project_file`; a file
// deleted since then can still be read.
Result body_get_file_at_rev(Call& call) {
  auto project = lookup_project(*call.state, project_id_of(call));
  if (!project) return std::unexpected(project.error());
  return content_json(file_at_revision(**project, call.args.at("rev").get<std::string>(),
                                       call.args.at("path").get<std::string>()));
}

}  // namespace desktop
