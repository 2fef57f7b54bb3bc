/*
 * Makes thumbnails of 3D models with two extractors that share one pattern: get an input file, let
 * the worker pool render it to a PNG, run a sidecar tool if the pool is absent or fails, then
 * decode and encode the PNG. The general extractor may convert the model to GLB first and adds
 * polygon, vertex and texture figures as metadata. The Cineware one has the same worker do the job
 * either way.
 */
#include "qm2-file-metadata/extractors/three_d.hpp"

#include <stdlib.h>

#include <fstream>

#include "../temp_folder.hpp"
#include "facilities/image/image.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "qm2-file-metadata/sidecar_tool.hpp"
#include "qm2-file-metadata/thumbnail_encoding.hpp"

namespace qm2::file_metadata {

namespace fs = std::filesystem;
namespace img = facilities::image;
using core::ExtractError;

namespace {

// A given path is used as it is and the bytes are ignored; only without one are they written to
// dir under name.
core::ExtractResult<fs::path> input_file(std::span<const std::uint8_t> bytes, std::string_view path,
                                         const fs::path& dir, const std::string& name) {
  if (!path.empty()) return fs::path(std::string(path));
  const fs::path file = dir / name;
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a failure of the last write shows in the test below.
  out.close();
  if (!out) return std::unexpected(ExtractError::io(std::make_error_code(std::errc::io_error)));
  return file;
}

core::ExtractResult<core::Thumbnail> thumbnail_from(const fs::path& png, std::uint32_t size,
                                                    std::string_view prefix) {
  std::ifstream in(png, std::ios::binary);
  if (!in)
    return std::unexpected(
        ExtractError::io(std::make_error_code(std::errc::no_such_file_or_directory)));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  auto decoded = img::decode(bytes);
  if (!decoded)
    return std::unexpected(ExtractError::failed(std::string(prefix) + decoded.error().message));
  img::Image image = std::move(*decoded);
  if (img::bytes_per_sample(image.layout) != 1) image = img::to_rgba8(image);
  return encode_thumbnail(std::move(image), size);
}

std::string text_of(const fs::path& p) { return facilities::text::path_to_utf8_lossy(p); }

// What a model may reference: its project (the nearest folder above it holding a ".git",
// ".hvc" or ".vorn" entry), else its own folder. Nothing outside is read into a preview.
fs::path model_root(const fs::path& model) {
  std::error_code ec;
  fs::path folder = fs::absolute(model, ec).parent_path();
  if (ec || folder.empty()) return model.parent_path();
  for (fs::path at = folder;; at = at.parent_path()) {
    // The nearest marker wins: with /w/game/.git, a model in /w/game/art gets /w/game.
    // symlink_status doesn't follow links, so a marker that is a dangling link counts too. The
    // file system root is tested as well before the loop ends.
    for (const char* marker : {".git", ".hvc", ".vorn"}) {
      if (fs::exists(fs::symlink_status(at / marker, ec))) return at;
    }
    if (!at.has_relative_path()) break;
  }
  return folder;
}

}  // namespace

core::ExtractResult<core::Extraction> ThreeDThumbnailExtractor::extract(
    std::span<const std::uint8_t> bytes, std::uint32_t max_size, std::string_view extension,
    std::string_view path) const {
  TempFolder temp;
  auto dir = make_temp_folder(temp, "qm-3d-thumb-");
  if (!dir) return std::unexpected(dir.error());
  const std::string lower = core::ascii_lower(extension);
  auto input = input_file(bytes, path, *dir,
                          extension.empty() ? "input" : "input." + std::string(extension));
  if (!input) return std::unexpected(input.error());
  // The original stays the input to render unless the conversion succeeds, so a failed conversion
  // is not an error. The root passed along is the bound for what the model may reference.
  fs::path render_input = *input;
  const fs::path root = model_root(*input);
  if (tools_ && (lower == "gltf" || lower == "fbx" || lower == "obj")) {
    const fs::path glb = *dir / "converted.glb";
    if (tools_->convert_to_glb(*input, glb, root)) render_input = glb;
  }
  const fs::path output = *dir / "thumbnail.png";
  const fs::path hdri = sidecar_tool_path(tool_dir_, "venice_sunset_1k.hdr");
  std::error_code ec;
  const bool has_hdri = fs::exists(hdri, ec);
  bool rendered = false;
  if (pool_) {
    // Only success or failure is kept. The pool's error is dropped, because f3d gets its turn next
    // and its error is the one the caller sees.
    rendered = pool_
                   ->render_with_worker(render_input, output, max_size,
                                        has_hdri ? std::optional<fs::path>(hdri) : std::nullopt)
                   .has_value();
  }
  if (!rendered) {
    std::vector<std::string> args = {
        text_of(render_input),
        "--output=" + text_of(output),
        "--resolution=" + std::to_string(max_size) + "," + std::to_string(max_size),
        "--filename=false",
        "--grid=false",
        "--axis=false",
        "--hdri-ambient",
        "--ambient-occlusion",
        "--anti-aliasing",
        "--tone-mapping",
        "--camera-azimuth-angle=20",
        "--camera-elevation-angle=20"};
    if (has_hdri) args.push_back("--hdri-file=" + text_of(hdri));
    if (auto r = run_sidecar_tool(tool_dir_, "f3d", args, output, std::chrono::seconds(120)); !r) {
      return std::unexpected(r.error());
    }
  }
  auto thumb = thumbnail_from(output, max_size, "image decode: ");
  if (!thumb) return std::unexpected(thumb.error());
  std::optional<core::Json> metadata;
  if (tools_) {
    // Counts the original model, not the converted GLB. If no figures can be had, the metadata
    // stays empty and the thumbnail is still returned.
    if (auto stats = tools_->model_stats(*input, root)) {
      metadata = core::Json::object();
      (*metadata)["polygons"] = stats->polygons;
      (*metadata)["vertices"] = stats->vertices;
      (*metadata)["texture_bytes"] = stats->texture_bytes;
    }
  }
  return core::Extraction{std::move(*thumb), std::move(metadata)};
}

// Takes no account of the extension: bytes without a path are always stored as input.c4d.
core::ExtractResult<core::Extraction> CinewareThumbnailExtractor::extract(
    std::span<const std::uint8_t> bytes, std::uint32_t max_size, std::string_view,
    std::string_view path) const {
  TempFolder temp;
  auto dir = make_temp_folder(temp, "qm-3d-thumb-");
  if (!dir) return std::unexpected(dir.error());
  auto input = input_file(bytes, path, *dir, "input.c4d");
  if (!input) return std::unexpected(input.error());
  const fs::path output = *dir / "output.png";
  bool rendered = false;
  if (pool_) {
    // The job carries the same input, output and size as the command line below, so both ways
    // leave their picture in the same file.
    core::Json job = core::Json::object();
    job["kind"] = "cineware";
    job["src"] = text_of(*input);
    job["out"] = text_of(output);
    job["size"] = max_size;
    rendered = pool_->run_worker_job(std::move(job), output, std::chrono::seconds(180)).has_value();
  }
  if (!rendered) {
    // Starts the worker as a separate process, with the same 180 seconds as the pool's job; in the
    // worst case the two waits add up.
    if (auto r = run_sidecar_tool(
            tool_dir_, "qm-thumb-worker",
            {"cineware", text_of(*input), text_of(output), "--size", std::to_string(max_size)},
            output, std::chrono::seconds(180));
        !r) {
      return std::unexpected(r.error());
    }
  }
  auto thumb = thumbnail_from(output, max_size, "decode: ");
  if (!thumb) return std::unexpected(thumb.error());
  return core::Extraction{std::move(*thumb), std::nullopt};
}

}  // namespace qm2::file_metadata
