/*
 * Builds the registry of thumbnail and metadata extractors that the program uses, according to the
 * options it is given. The built-in extractors are added unconditionally; those that rely on
 * external tools need a tool directory, and the media metadata extractor needs a library that
 * loads. A part that is not configured is left out, so the function returns a registry in any of
 * these cases.
 */
#include "qm2-file-metadata/extractor_set.hpp"

#include "qm2-convert3d/model_tools.hpp"

#include "qm2-file-metadata/extractors/archive_previews.hpp"
#include "qm2-file-metadata/extractors/audio.hpp"
#include "qm2-file-metadata/extractors/blender.hpp"
#include "qm2-file-metadata/extractors/clip_studio.hpp"
#include "qm2-file-metadata/extractors/dravel.hpp"
#include "qm2-file-metadata/extractors/dwg.hpp"
#include "qm2-file-metadata/extractors/embedded_png.hpp"
#include "qm2-file-metadata/extractors/exr_hdr.hpp"
#include "qm2-file-metadata/extractors/image.hpp"
#include "qm2-file-metadata/extractors/media_info.hpp"
#include "qm2-file-metadata/extractors/ole.hpp"
#include "qm2-file-metadata/extractors/psd.hpp"
#include "qm2-file-metadata/extractors/raw.hpp"
#include "qm2-file-metadata/extractors/schematic.hpp"
#include "qm2-file-metadata/extractors/spine_export.hpp"
#include "qm2-file-metadata/extractors/svg.hpp"
#include "qm2-file-metadata/extractors/three_d.hpp"
#include "qm2-file-metadata/extractors/zbrush.hpp"

namespace qm2::file_metadata {

// The registry shares ownership of what is added to it, and the caller shares ownership of the
// registry.
std::shared_ptr<core::ExtractorRegistry> build_extractor_registry(
    const ExtractorSetOptions& options) {
  auto registry = std::make_shared<core::ExtractorRegistry>();
  // The extractors from here down to the tool_dir check take no settings.
  registry->add_thumbnail(std::make_shared<ImageExtractor>());
  registry->add_thumbnail(std::make_shared<RawExtractor>());
  registry->add_thumbnail(std::make_shared<SvgExtractor>());
  registry->add_thumbnail(std::make_shared<ExrHdrExtractor>());
  registry->add_thumbnail(std::make_shared<PsdExtractor>());
  registry->add_thumbnail(std::make_shared<SketchPreviewExtractor>());
  registry->add_thumbnail(std::make_shared<EmbeddedThumbnailArchiveExtractor>());
  registry->add_thumbnail(std::make_shared<EmbeddedPngExtractor>());
  registry->add_thumbnail(std::make_shared<BlenderExtractor>());
  registry->add_thumbnail(std::make_shared<DwgExtractor>());
  registry->add_thumbnail(std::make_shared<FreeCadExtractor>());
  registry->add_thumbnail(std::make_shared<SchematicExtractor>());
  registry->add_thumbnail(std::make_shared<AudioExtractor>());
  registry->add_thumbnail(std::make_shared<OleExtractor>());
  registry->add_thumbnail(std::make_shared<ClipStudioExtractor>());
  registry->add_thumbnail(std::make_shared<ZBrushExtractor>());
  registry->add_thumbnail(std::make_shared<DravelPackageExtractor>());
  registry->add_thumbnail(std::make_shared<ShellThumbnailExtractor>());
  // Without a tool directory none of the three extractors below is registered, even if model tools
  // or a pool were supplied.
  if (options.tool_dir) {
    // Without tools of the caller's, the 3D preview converter supplies them.
    auto tools = options.model_tools ? options.model_tools : convert3d::make_model_tools();
    // The same pool goes to all three extractors in this branch, so their work draws on one set of
    // workers. The tools are moved because only this extractor uses them.
    registry->add_thumbnail(std::make_shared<ThreeDThumbnailExtractor>(
        *options.tool_dir, options.pool, std::move(tools)));
    registry->add_thumbnail(std::make_shared<SpineExportExtractor>(options.pool, options.spine));
    registry->add_thumbnail(
        std::make_shared<CinewareThumbnailExtractor>(*options.tool_dir, options.pool));
    // The log callback is optional and is tested before each call.
    if (options.log)
      options.log("3D + Cineware thumbnail extractors enabled (shared warm worker pool)");
  }
  // Stays null when no library path is given or when load returns null; both cases end in the same
  // log message, and the registry is returned without this extractor.
  std::shared_ptr<MediaInfoExtractor> media;
  if (options.mediainfo_library) media = MediaInfoExtractor::load(*options.mediainfo_library);
  if (media) {
    // Added under the metadata role only, so it does not take part in making thumbnails.
    registry->add_metadata(media);
    if (options.log) options.log("MediaInfo metadata extractor registered");
  } else if (options.log) {
    options.log("MediaInfo library not staged; media file properties limited");
  }
  return registry;
}

}  // namespace qm2::file_metadata
