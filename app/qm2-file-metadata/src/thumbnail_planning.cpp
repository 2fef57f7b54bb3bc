/*
 * Turns queued thumbnail requests into answers sent at once or into jobs that read the bytes
 * later. next() takes requests from the front and passes each to plan(), which tries a version's
 * render, then a working copy override, then the cached render, and builds a job when none of
 * these will do. A job carries a ContentLoader, a closure over its own copies and shared pointers,
 * so it reads without going back to the planner.
 */
#include "qm2-file-metadata/thumbnail_planning.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qm2::file_metadata {

namespace fs = std::filesystem;

Json thumbnail_result_value(const ThumbnailResult& r) {
  Json j = Json::object();
  j["key"] = r.key;
  // A missing path or metadata is written as null, while `error` is left out altogether, so a
  // reader can count on the first two keys.
  j["path"] = r.path ? Json(*r.path) : Json(nullptr);
  j["metadata"] = r.metadata ? *r.metadata : Json(nullptr);
  j["cancelled"] = r.cancelled;
  j["unsupported"] = r.unsupported;
  if (r.error) j["error"] = *r.error;
  return j;
}

std::string thumbnail_result_json(const ThumbnailResult& r) {
  return core::json_text(thumbnail_result_value(r));
}

namespace {

// One buffer of the file's size, filled by plain reads: no copy while it grows, and no
// capacity beyond the bytes (a 90 MB document held 128 MB, and twice that while it grew).
ExtractResult<Bytes> read_whole(const fs::path& path) {
  const auto io_error = [](int code) {
    return std::unexpected(ExtractError::io(std::error_code(code, std::generic_category())));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Falls back to ENOENT if errno is 0, since a zero code would make an error that reads as
  // success.
  if (fd < 0) return io_error(errno ? errno : ENOENT);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_error(errno);
  // A negative size becomes 0, so the cast cannot turn it into a huge allocation. A file with size
  // 0 is still read, through the `more` branch.
  Bytes bytes(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
  std::size_t done = 0;
  // A file that shrinks while it is read ends early; one that grows is read on to its end.
  for (;;) {
    std::uint8_t more[16384];
    // With a reported size of 100, reads of 60 and 40 bring `done` to 100 and the next read goes
    // to `more`. If that yields 20 bytes, both the vector and `done` reach 120, so `within` stays
    // false until a read returns 0.
    const bool within = done < bytes.size();
    const ssize_t n = within ? ::read(fd, bytes.data() + done, bytes.size() - done)
                             : ::read(fd, more, sizeof more);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error(errno);
    if (n == 0) break;
    if (!within) bytes.insert(bytes.end(), more, more + n);
    done += static_cast<std::size_t>(n);
  }
  // Cuts off the zero-filled tail left when the file ended before its reported size.
  bytes.resize(done);
  return bytes;
}

// Whether a cached render is answered as it is, or first goes to a job for what it lacks: its
// facts (cached while no metadata extractor claimed the extension), a JPEG's or TIFF's
// orientation, or a one-file-per-actor file's picture.
bool answers_as_cached(bool has_metadata_extractor, bool actor, std::string_view extension,
                       bool has_image, const std::optional<Json>& metadata) {
  // With no extractor to supply facts, missing metadata is no reason for a job; an actor file
  // without its picture still is.
  if (!has_metadata_extractor) return has_image || !actor;
  if (!metadata) return false;
  return !needs_orientation_backfill(extension, metadata) && (has_image || !actor);
}

// A committed version as the project's version control keeps it: the Git provider's "HEAD"
// content at the path with "/" separators, else the Vorn backend's stored content at the
// address `version`.
ExtractResult<Bytes> read_recorded(const fs::path& project_root, const std::string& rel_path,
                                   RevisionReader* git, RevisionReader* vorn,
                                   const std::string& version) {
  if (git) return git->read_at(project_root, core::path_with_slashes(rel_path), "HEAD");
  if (vorn) return vorn->read_content(project_root, version);
  return std::unexpected(
      ExtractError::io_text("file is not in the working tree and no provider can read it"));
}

}  // namespace

ContentLoader file_path_loader(fs::path path) {
  return [path = std::move(path)] { return read_whole(path); };
}

ContentLoader working_tree_loader(fs::path project_root, std::string rel_path,
                                  std::shared_ptr<RevisionReader> git,
                                  std::shared_ptr<RevisionReader> vorn, std::string version) {
  return [=]() -> ExtractResult<Bytes> {
    const fs::path file = project_root / rel_path;
    std::error_code ec;
    // Counts as missing just when the check succeeded and said no. If the check itself fails, the
    // file is read anyway, so its own error is reported instead of being hidden behind committed
    // content.
    const bool missing = !fs::exists(file, ec) && !ec;
    if (!missing) return read_whole(file);
    return read_recorded(project_root, rel_path, git.get(), vorn.get(), version);
  };
}

ContentLoader revision_loader(std::shared_ptr<RevisionReader> reader, fs::path project_root,
                              std::string rel_path, std::string revision) {
  // `reader` is used unchecked, so it must not be null; plan() returns before this point if it has
  // none.
  return [=]() { return reader->read_at(project_root, rel_path, revision); };
}

// Looks at the last path component, so a dot in a directory name does not count. "a/b.tar.gz"
// gives "gz", while ".profile" and "name" give an empty string. Case is kept; plan() lowers it for
// its table lookups.
std::string path_extension(std::string_view rel_path) {
  const auto slash = rel_path.find_last_of("/\\");
  const std::string_view name =
      slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot + 1));
}

ThumbnailPlanner::ThumbnailPlanner(std::vector<ThumbnailRequest> requests,
                                   ThumbnailPlanContext context)
    : requests_(std::make_move_iterator(requests.begin()), std::make_move_iterator(requests.end())),
      ctx_(std::move(context)) {}

// Skips over requests that plan() has answered itself, so nullopt means the queue is empty and not
// that one request failed.
std::optional<PlannedThumbnailJob> ThumbnailPlanner::next() {
  while (!requests_.empty()) {
    ThumbnailRequest request = std::move(requests_.front());
    requests_.pop_front();
    if (auto job = plan(std::move(request))) return job;
  }
  return std::nullopt;
}

// True when the file on disk can stand in for the committed content: the changed paths are known,
// this path is not among them, and the tree records the same version. Without a list of changed
// paths it says false, as an edit could go unnoticed.
bool ThumbnailPlanner::working_tree_holds(const ContentRef& content,
                                          const std::string& path) const {
  if (content.kind() == ContentRef::Kind::WorkingCopy || ctx_.skip_working_copy ||
      !ctx_.changed_paths)
    return false;
  if (ctx_.changed_paths->contains(path)) return false;
  auto it = ctx_.tree_versions.find(path);
  return it != ctx_.tree_versions.end() && it->second == content.first();
}

// While facts are pending, a path with no recorded version, or with this very version, cannot be
// judged yet. A different recorded version gives false, and plan() then treats the key as
// outdated.
bool ThumbnailPlanner::tree_cannot_place(const ContentRef& content, const std::string& path) const {
  if (content.kind() == ContentRef::Kind::WorkingCopy || !ctx_.facts_pending) return false;
  auto it = ctx_.tree_versions.find(path);
  return it == ctx_.tree_versions.end() || it->second == content.first();
}

// Each nullopt return comes after an answer was sent, provided ctx_.send is set, so a request ends
// in either a reply or a job.
std::optional<PlannedThumbnailJob> ThumbnailPlanner::plan(ThumbnailRequest request) {
  auto content = ContentRef::parse(request.key);
  if (!content) {
    // The page waits for a reply to every request; silence would leave its tile loading.
    if (ctx_.send) {
      ThumbnailResult r;
      r.key = request.key;
      r.error = "invalid thumbnail key: " + request.key;
      ctx_.send(r);
    }
    return std::nullopt;
  }
  const std::string extension = path_extension(request.rel_path);
  const std::string path = core::path_with_slashes(request.rel_path);
  const OverrideTarget target{path, ctx_.project};
  const bool committed = content->kind() != ContentRef::Kind::WorkingCopy;
  auto answer = [&](std::optional<fs::path> image, std::optional<Json> metadata,
                    bool unsupported = false, std::optional<std::string> error = std::nullopt) {
    if (!ctx_.send) return;
    ThumbnailResult r;
    r.key = request.key;
    if (image) r.path = image->string();
    r.metadata = std::move(metadata);
    r.unsupported = unsupported;
    r.error = std::move(error);
    ctx_.send(r);
  };

  const std::string lower = core::ascii_lower(extension);
  const bool has_metadata_extractor = core::has_extension(ctx_.registry->metadata_table(), lower);
  const bool actor = request.rel_path.find("__ExternalActors__") != std::string::npos;
  // A version's render that waits for its facts: what is answered if no job can read the file.
  std::optional<RenderView> unfilled;
  if (committed) {
    auto view = ctx_.provider->render_for_version(target, content->first(), ctx_.resolution);
    if (view && *view && (*view)->image &&
        !needs_orientation_backfill(extension, (*view)->metadata)) {
      const RenderView& v = **view;
      // A picture chosen for the version stands in for the render: the job's answer would be
      // the render's own picture, so it is answered as it is.
      bool chosen = false;
      const bool as_cached =
          answers_as_cached(has_metadata_extractor, actor, extension, true, v.metadata);
      if (!as_cached) {
        auto plain = ctx_.provider->read_render_and_touch(*content, ctx_.resolution);
        // A plain render that is absent, unreadable or has another picture cannot be the source of
        // the version's picture, which then counts as chosen.
        chosen = !plain || !*plain || (*plain)->image != v.image;
      }
      if (as_cached || chosen) {
        answer(v.image, v.metadata);
        return std::nullopt;
      }
      unfilled = v;
    }
  }
  const bool holds = working_tree_holds(*content, path);
  std::optional<OverrideTarget> remembered;
  // An override belongs to the working copy, so a committed key sees it just when the tree holds
  // that version, and a request for a given revision skips it.
  if (!request.fetch_rev && (!committed || holds)) {
    auto image = ctx_.provider->working_copy_override_image(target, ctx_.resolution);
    if (image && *image) {
      std::optional<Json> metadata;
      if (auto map = ctx_.provider->metadata_batch({*content}); map) {
        if (auto it = map->find(*content); it != map->end()) metadata = it->second;
      }
      answer(**image, std::move(metadata));
      return std::nullopt;
    }
    remembered = target;
  }
  if (auto render = ctx_.provider->read_render_and_touch(*content, ctx_.resolution);
      render && *render) {
    const CachedRender& r = **render;
    // A render without a picture can be answered too, along with its recorded error, as for an
    // ordinary file whose extension has no metadata extractor.
    if (answers_as_cached(has_metadata_extractor, actor, extension, r.image.has_value(),
                          r.metadata)) {
      answer(r.image, r.metadata, false, r.error);
      return std::nullopt;
    }
  }
  // Comes after the cache lookups, so an extension with no extractor can still show an override or
  // a cached picture.
  if (!core::has_extension(ctx_.registry->thumbnail_table(), lower) && !has_metadata_extractor) {
    answer(std::nullopt, std::nullopt, true);
    return std::nullopt;
  }

  ContentLoader loader;
  std::optional<fs::path> file_path;
  if (request.external_path) {
    file_path = fs::path(*request.external_path);
    loader = file_path_loader(*file_path);
  } else if (request.fetch_rev || (!holds && tree_cannot_place(*content, path))) {
    // A version the tree cannot place yet is no changed file: it is read as it was committed.
    auto reader = ctx_.git ? ctx_.git : ctx_.vorn;
    // With neither provider, the render that still lacks facts is the best answer; failing that,
    // whatever picture the cache has, possibly none.
    if (!reader) {
      if (unfilled) {
        answer(unfilled->image, unfilled->metadata);
        return std::nullopt;
      }
      auto render = ctx_.provider->read_render_and_touch(*content, ctx_.resolution);
      std::optional<fs::path> image;
      if (render && *render) image = (*render)->image;
      answer(image, std::nullopt);
      return std::nullopt;
    }
    if (request.fetch_rev) {
      loader = revision_loader(reader, ctx_.project_root, request.rel_path, *request.fetch_rev);
    } else {
      loader = [root = ctx_.project_root, rel_path = request.rel_path, git = ctx_.git,
                vorn = ctx_.vorn, version = content->first()] {
        return read_recorded(root, rel_path, git.get(), vorn.get(), version);
      };
    }
  } else if (committed) {
    // The tree does not vouch for this version here, but an incomplete render of the right version
    // beats the error below.
    if (!holds && unfilled) {
      answer(unfilled->image, unfilled->metadata);
      return std::nullopt;
    }
    // Loading the file here could pair the bytes of some other version with this key, so the
    // request ends in an error.
    if (!holds) {
      answer(std::nullopt, std::nullopt, false,
             "thumbnail key no longer describes the working-tree file: " + path);
      return std::nullopt;
    }
    file_path = ctx_.project_root / request.rel_path;
    loader = working_tree_loader(ctx_.project_root, request.rel_path, ctx_.git, ctx_.vorn,
                                 content->first());
  } else {
    file_path = ctx_.project_root / request.rel_path;
    loader = file_path_loader(*file_path);
  }
  return PlannedThumbnailJob{*content,          extension,     request.key, ctx_.project_root,
                             request.rel_path,  file_path,     remembered,  ctx_.resolution,
                             std::move(loader), ctx_.read_only};
}

}  // namespace qm2::file_metadata
