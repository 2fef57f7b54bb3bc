/*
 * Makes a thumbnail of a Spine project in two stages: the installed Spine editor exports it to a
 * binary skeleton, then the worker pool renders that skeleton to a PNG, which is decoded and
 * encoded. The editor is looked up in the configured install folders and then among the standard
 * executables or on the PATH. It runs as a child process with a time limit, and its output is
 * searched for known messages to tell a page size that is too small, a missing licence level and
 * other errors apart.
 */
#include "qm2-file-metadata/extractors/spine_export.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "../temp_folder.hpp"
#include "facilities/image/image.hpp"
#include "facilities/process/child.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "facilities/text/white_space.hpp"
#include "qm2-file-metadata/thumbnail_encoding.hpp"

namespace qm2::file_metadata {

namespace fs = std::filesystem;
namespace img = facilities::image;
namespace proc = facilities::process;
namespace rt = facilities::runtime;
using core::ExtractError;
using Outcome = SpineExportOutcome;

namespace {

// Output beyond this is not kept: the texts looked for come first.
constexpr std::size_t kOutputLimit = 1024 * 1024;

// Tests existence only; an error during the lookup counts as not there.
bool readable(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string trimmed(std::string_view s) {
  return std::string(facilities::text::trim_white_space(s));
}

std::unexpected<Outcome> failed(std::string message) {
  return std::unexpected(Outcome{Outcome::Kind::Failed, std::move(message)});
}

std::vector<fs::path> path_executables() {
  std::vector<fs::path> out;
  const char* path = std::getenv("PATH");
  if (!path) return out;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    if (!dir.empty()) out.push_back(fs::path(std::string(dir)) / kSpineExecutable);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// Reads what the pipe holds now into `text` (up to the limit); false at its end.
bool drain(int fd, std::string& text) {
  // The poll with no timeout comes before each read, so the read does not block on an empty pipe:
  // true means nothing more for now, false means end or read error. Beyond the limit the data is
  // still read but dropped, which keeps the writer from stalling.
  char buf[8192];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (text.size() < kOutputLimit)
      text.append(buf,
                  std::min<std::size_t>(static_cast<std::size_t>(n), kOutputLimit - text.size()));
  }
}

struct Run {
  int exit_code;
  std::string output;
};

// Runs the editor to its end or to the time limit. A non-zero exit code is not an error here: it
// comes back in Run with stdout followed by stderr, and the caller interprets both. An Outcome is
// returned only when spawning or waiting fails, or on timeout.
std::expected<Run, Outcome> run_editor(const fs::path& editor, const std::vector<std::string>& args,
                                       const SpineExportOptions& options) {
  rt::SleepClock& clock = options.clock ? *options.clock : rt::system_clock();
  proc::Command cmd(editor);
  cmd.args = args;
  cmd.stdin_mode = proc::Stdio::Null;
  cmd.stdout_mode = proc::Stdio::Pipe;
  cmd.stderr_mode = proc::Stdio::Pipe;
  auto spawned = proc::spawn(cmd);
  if (!spawned) return failed("spawn Spine: " + spawned.error().error.message());
  proc::Child child = std::move(*spawned);
  const auto started = clock.now();
  std::string out, err;
  proc::UniqueFd out_fd = child.take_stdout(), err_fd = child.take_stderr();
  bool out_open = out_fd.valid(), err_open = err_fd.valid();
  // The pipes are drained between polls, so a chatty editor never blocks on a full pipe.
  while (true) {
    if (out_open) out_open = drain(out_fd.get(), out);
    if (err_open) err_open = drain(err_fd.get(), err);
    auto status = child.try_wait();
    if (!status) return failed("wait Spine: " + status.error().message());
    if (*status) {
      // What the editor wrote before it ended; a descendant holding a pipe is not waited for.
      if (out_open) drain(out_fd.get(), out);
      if (err_open) drain(err_fd.get(), err);
      std::string text;
      // A stream that is not valid UTF-8 is left out as a whole, so no message is found in it.
      if (facilities::text::is_valid_utf8(out)) text += out;
      if (facilities::text::is_valid_utf8(err)) text += err;
      return Run{(*status)->shell_code(), std::move(text)};
    }
    // Tested after try_wait, so an editor that has already ended counts as finished even when the
    // limit has passed. The whole process tree is killed, as the editor may have started children.
    if (clock.now() - started >= options.limit) {
      child.kill_tree();
      return std::unexpected(Outcome{Outcome::Kind::Timeout, {}});
    }
    // An injected clock keeps its own time, so waiting has to go through it; a real poll would not
    // move it forward.
    if (&clock == &rt::system_clock()) {
      // Wake early when the editor writes or ends.
      pollfd fds[3];
      // Pipes at their end are left out, because poll would report them at once and the loop would
      // spin. The 100 ms bound makes the time limit be checked even when the editor is silent.
      nfds_t n = 0;
      if (out_open) fds[n++] = {out_fd.get(), POLLIN, 0};
      if (err_open) fds[n++] = {err_fd.get(), POLLIN, 0};
      if (child.pidfd() >= 0) fds[n++] = {child.pidfd(), POLLIN, 0};
      if (n > 0) {
        ::poll(fds, n, 100);
      } else {
        clock.sleep_for(std::chrono::milliseconds(100), rt::CancellationToken());
      }
    } else {
      clock.sleep_for(std::chrono::milliseconds(100), rt::CancellationToken());
    }
  }
}

}  // namespace

std::string SpineExportOutcome::debug() const {
  switch (kind) {
    case Kind::NotInstalled:
      return "NotInstalled";
    case Kind::ProfessionalRequired:
      return "ProfessionalRequired";
    case Kind::Timeout:
      return "Timeout";
    case Kind::Failed:
      // JSON quoting escapes quotes and line breaks, so the message stays on one line.
      return "Failed(" + core::json_text(core::Json(message)) + ")";
  }
  return {};
}

// The user's install folder wins; the machine's is asked only when the user's gives nothing, and
// its value is freed of surrounding quotes. If the chosen folder lacks the executable, the other
// folder is not tried, and the search goes on with the standard executables. When that list is
// set, even to an empty one, it replaces the PATH.
std::optional<fs::path> find_spine_editor(const SpineLocator& locator) {
  std::optional<std::string> folder;
  if (locator.user_install) {
    if (auto v = locator.user_install(); v && !trimmed(*v).empty()) folder = trimmed(*v);
  }
  if (!folder && locator.machine_install) {
    if (auto v = locator.machine_install()) {
      std::string t = trimmed(*v);
      while (!t.empty() && t.front() == '"') t.erase(0, 1);
      while (!t.empty() && t.back() == '"') t.pop_back();
      if (!t.empty()) folder = t;
    }
  }
  if (folder) {
    const fs::path candidate = fs::path(*folder) / kSpineExecutable;
    if (readable(candidate)) return candidate;
  }
  for (const auto& candidate : locator.standard_executables.value_or(path_executables())) {
    if (readable(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string spine_export_settings(std::uint32_t page_size) {
  std::string text = R"({
  "class": "export-binary",
  "extension": ".skel",
  "nonessential": true,
  "cleanUp": true,
  "packAtlas": {
    "stripWhitespaceX": true, "stripWhitespaceY": true, "rotation": true, "alias": true,
    "ignoreBlankImages": false, "alphaThreshold": 3, "minWidth": 16, "minHeight": 16,
    "maxWidth": __MAX__, "maxHeight": __MAX__, "pot": __POT__, "multipleOfFour": false,
    "square": false, "outputFormat": "png", "jpegQuality": 0.9, "premultiplyAlpha": true,
    "bleed": false, "scale": [1], "scaleSuffix": [""], "scaleResampling": ["bicubic"],
    "paddingX": 2, "paddingY": 2, "edgePadding": true, "duplicatePadding": false,
    "filterMin": "Linear", "filterMag": "Linear", "wrapX": "ClampToEdge", "wrapY": "ClampToEdge",
    "format": "RGBA8888", "atlasExtension": ".atlas", "combineSubdirectories": false,
    "flattenPaths": false, "useIndexes": false, "debug": false, "fast": false,
    "limitMemory": true, "currentProject": true, "packing": "rectangles", "prettyPrint": false,
    "legacyOutput": false, "webp": null, "autoScale": false, "bleedIterations": 2, "id": -1,
    "ignore": false, "separator": "_", "silent": false
  },
  "packSource": "attachments",
  "packTarget": "perskeleton",
  "warnings": true,
  "output": "",
  "id": -1,
  "input": "",
  "open": false
})";
  // The search resumes behind the inserted text, so a replacement is not scanned again.
  auto replace_all = [&](std::string_view from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  };
  replace_all("__MAX__", std::to_string(page_size));
  // Only the 2048 page asks for power-of-two sizes. 3072 is not a power of two, and the 4096 page
  // goes without the demand as well.
  replace_all("__POT__", page_size == 2048 ? "true" : "false");
  return text;
}

// Exports into export_dir, which must exist, as the settings file is written there first. Success
// means exit code 0 and nothing more; the caller has to look for the skeleton itself. Larger atlas
// pages are tried only when the editor says that an image does not fit.
std::expected<void, Outcome> run_spine_export(const fs::path& project, const fs::path& export_dir,
                                              const SpineExportOptions& options) {
  const auto editor = find_spine_editor(options.locator);
  if (!editor) return std::unexpected(Outcome{Outcome::Kind::NotInstalled, {}});
  const fs::path settings = export_dir / "_export_settings.json";
  auto remove_settings = [&] {
    std::error_code ec;
    fs::remove(settings, ec);
  };
  const std::uint32_t pages[] = {2048, 3072, 4096};
  for (int attempt = 0;; ++attempt) {
    {
      // The inner block closes the file before the editor reads it, and each attempt overwrites
      // the last one's settings.
      std::ofstream file(settings, std::ios::binary | std::ios::trunc);
      file << spine_export_settings(pages[attempt]);
      file.flush();
      if (!file)
        return failed("write settings: " +
                      std::error_code(errno, std::generic_category()).message());
    }
    auto text = [](const fs::path& p) { return facilities::text::path_to_utf8_lossy(p); };
    auto run = run_editor(*editor,
                          {"--update", kSpineExportVersion, "--input", text(project), "--output",
                           text(export_dir), "--export", text(settings)},
                          options);
    if (!run) return std::unexpected(run.error());
    if (run->exit_code == 0) {
      remove_settings();
      return {};
    }
    const std::string& out = run->output;
    // The loop has no bound of its own; this test provides it. A misfit at 2048 leads to 3072,
    // then to 4096, and a third one, with attempt at 2, falls through to the error handling below.
    if (out.find("Image does not fit within max page size") != std::string::npos && attempt < 2)
      continue;
    remove_settings();
    if (out.find("Spine Professional is required") != std::string::npos)
      return std::unexpected(Outcome{Outcome::Kind::ProfessionalRequired, {}});
    if (const auto at = out.find("ERROR:"); at != std::string::npos) {
      // Skips the 6 characters of the marker and takes the rest of that line: "ERROR: no file"
      // gives "no file".
      const auto start = at + 6;
      const auto end = out.find('\n', start);
      return failed(trimmed(std::string_view(out).substr(
          start, end == std::string::npos ? std::string::npos : end - start)));
    }
    return failed("unknown Spine export error");
  }
}

core::ExtractResult<core::Extraction> SpineExportExtractor::extract(
    std::span<const std::uint8_t> bytes, std::uint32_t max_size, std::string_view,
    std::string_view path) const {
  // Without a pool nothing could render the skeleton, so the costly export is not started.
  if (!pool_) return std::unexpected(ExtractError::unsupported());
  TempFolder temp;
  auto dir = make_temp_folder(temp, ".tmp");
  if (!dir) return std::unexpected(dir.error());
  fs::path project;
  if (!path.empty()) {
    project = fs::path(std::string(path));
  } else {
    project = *dir / "input.spine";
    std::ofstream out(project, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out)
      return std::unexpected(ExtractError::io({errno ? errno : EIO, std::generic_category()}));
  }
  // A folder of its own keeps the copied input and the later PNG apart from what the editor
  // exports.
  const fs::path export_dir = *dir / "export";
  std::error_code ec;
  fs::create_directories(export_dir, ec);
  if (ec) return std::unexpected(ExtractError::io(ec));
  if (auto r = run_spine_export(project, export_dir, options_); !r) {
    if (r.error().kind == Outcome::Kind::NotInstalled)
      return std::unexpected(ExtractError::unsupported());
    return std::unexpected(ExtractError::failed("spine export: " + r.error().debug()));
  }
  std::optional<fs::path> skeleton;
  // Takes the first .skel the iterator meets; with several, which one that is depends on the
  // unspecified directory order.
  fs::directory_iterator it(export_dir, ec);
  if (ec) return std::unexpected(ExtractError::io(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ExtractError::io(ec));
    const auto ext = it->path().extension().string();
    if (ext == ".skel" && facilities::text::is_valid_utf8(ext)) {
      skeleton = it->path();
      break;
    }
  }
  if (!skeleton) return std::unexpected(ExtractError::failed("spine export produced no .skel"));
  const fs::path png = *dir / "thumb.png";
  if (auto r = pool_->render_with_worker(*skeleton, png, max_size, std::nullopt); !r)
    return std::unexpected(r.error());
  std::ifstream in(png, std::ios::binary);
  if (!in) return std::unexpected(ExtractError::io({ENOENT, std::generic_category()}));
  const std::vector<std::uint8_t> data(std::istreambuf_iterator<char>(in), {});
  auto image = img::decode(data);
  if (!image)
    return std::unexpected(ExtractError::failed("decode spine png: " + image.error().message));
  img::Image picture = std::move(*image);
  if (img::bytes_per_sample(picture.layout) != 1) picture = img::to_rgba8(picture);
  auto thumb = encode_thumbnail(std::move(picture), max_size);
  if (!thumb) return std::unexpected(thumb.error());
  return core::Extraction{std::move(*thumb), std::nullopt};
}

}  // namespace qm2::file_metadata
