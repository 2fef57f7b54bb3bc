#include "desktop/thumbnail_commands.hpp"

#include <qm2-file-metadata/pins.hpp>
#include <qm2-file-metadata/scheduler.hpp>

#include "desktop/app_state.hpp"
#include "desktop/blocking_task.hpp"
#include "desktop/call.hpp"

namespace desktop {

namespace fm = qm2::file_metadata;
using Result = std::expected<nlohmann::ordered_json, std::string>;

namespace {

std::expected<std::shared_ptr<fm::MetadataProvider>, std::string> cache_of(const Call& call) {
  if (!call.state->metadata_provider)
    return std::unexpected(std::string("thumbnail cache is not open"));
  return call.state->metadata_provider;
}

}  // namespace

Result body_unpin_thumbnail(Call& call) {
  fm::OverrideTarget file{text_arg(call, "relPath"), uuid_arg(call, "projectId")};
  std::optional<qm2::core::ContentRef> key;
  if (auto text = optional_text_arg(call, "key")) key = qm2::core::ContentRef::parse(*text);
  std::optional<std::string> appearance;
  if (key && key->kind() == qm2::core::ContentRef::Kind::Blob) appearance = key->first();
  auto cache = cache_of(call);
  if (!cache) return std::unexpected(cache.error());
  auto cleared = run_blocking([cache = std::move(*cache), file = std::move(file),
                               key = std::move(key), appearance = std::move(appearance)] {
    return fm::clear_recorded_appearance(*cache, file, key, appearance);
  });
  if (!cleared) return std::unexpected(cleared.error());
  if (!*cleared) return std::unexpected(cleared->error());
  return **cleared;
}

Result body_set_custom_thumbnail(Call& call) {
  const std::string text = text_arg(call, "key");
  auto key = qm2::core::ContentRef::parse(text);
  if (!key) return std::unexpected("invalid key: " + text);
  fm::Bytes picture = call.args.at("imageData").get<fm::Bytes>();
  auto cache = cache_of(call);
  if (!cache) return std::unexpected(cache.error());
  auto stored = run_blocking(
      [cache = std::move(*cache), key = std::move(*key), picture = std::move(picture)]() mutable {
        return fm::store_custom_thumbnail(*cache, key, std::move(picture));
      });
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(stored->error());
  return **stored;
}

Result body_cancel_metadata_resolver(Call& call) {
  if (auto& scheduler = call.state->thumbnail_scheduler) {
    scheduler->cancel_caller(kResolverFullGroup);
    scheduler->cancel_caller(kResolverChangesGroup);
  }
  return nullptr;
}

Result body_has_pinned_thumbnails(Call& call) {
  const auto project = uuid_arg(call, "projectId");
  auto paths = call.args.at("relPaths").get<std::vector<std::string>>();
  auto cache = cache_of(call);
  if (!cache) return std::unexpected(cache.error());
  auto found = run_blocking([cache = std::move(*cache), project, paths = std::move(paths)] {
    return fm::find_pinned_thumbnails(*cache, project, paths);
  });
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(found->error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (bool b : **found) out.push_back(b);
  return out;
}

}  // namespace desktop
