/*
 * Creates a repository from a URL for an API call and announces the result as an event. The frame
 * body calls run, which gathers the call globals, the global config and the arguments into
 * creation parameters. A failure to resolve the path or the configuration ends the call before the
 * creation step is reached. On success the new id, name and path are encoded and sent out. Beside
 * this path stand helpers that render the arguments as text and read the remote URL stored in a
 * repository's config.
 */
#include <cctype>
#include <filesystem>

#include "../call/call_frame.hpp"
#include "call_path.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/config_file.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/global_config.hpp"
#include "vorn-revision/repository_create.hpp"
#include "vorn-revision/repository_folder.hpp"
#include "vorn-revision/repository_url.hpp"
#include "vorn/event/codec.hpp"
#include "vorn/event/repository_rows.hpp"
#include "vorn/repository_create.hpp"

namespace vorn {

namespace es = vorn::error_set;
namespace rev = vorn::revision;
namespace fs = std::filesystem;

namespace {

// Takes exactly 32 hex digits of either case, two per byte with the high nibble first: "1f"
// becomes 1 * 16 + 15 = 31. A different length or a character outside the hex digits yields
// nullopt.
std::optional<rev::RepositoryId> decode_id(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  rev::RepositoryId id;
  for (std::size_t i = 0; i < 16; ++i) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

rev::RepositoryResult<rev::RepositoryCreated> run(const VornRepositoryCreateArgs& args) {
  auto ctx = rev::current_execution_context();
  const VornCallGlobals globals = ctx ? ctx->globals : VornCallGlobals{};
  rev::CreateParameters p;
  auto path = es::with_context<es::RepositoryError>(
      resolve_call_path(globals.repository_path, globals.working_directory),
      "resolving repository path");
  if (!path) return std::unexpected(std::move(path.error()));
  p.repository_path = std::move(*path);
  // Text that does not decode leaves the id unset instead of ending the call.
  p.id = decode_id(args.id);
  auto global =
      es::with_context<es::RepositoryError>(rev::GlobalConfig::load(), "loading global config");
  if (!global) return std::unexpected(std::move(global.error()));
  if (!args.description.empty()) p.description = args.description;
  // The global setting counts as false when the config does not mention it; the call's own choice
  // and path are weighed together with it.
  auto shared = es::with_context<es::RepositoryError>(
      choose_shared_store(global->use_shared_store_automatically.value_or(false),
                          args.use_shared_store, args.shared_store_path, globals.working_directory),
      "resolving shared store config");
  if (!shared) return std::unexpected(std::move(shared.error()));
  p.shared_store = std::move(*shared);
  return rev::create_repository_from_url(p, args.repository_url);
}

}  // namespace

std::string_view shared_store_use_name(std::uint32_t use) {
  return use == 0 ? "Inherit" : use == 1 ? "Enabled" : "Disabled";
}

// A config that cannot be loaded also gives nullopt, so the caller learns only that no URL could
// be read.
std::optional<std::string> repository_remote_url(const fs::path& folder) {
  auto config = rev::load_repository_config(rev::repository_folder(folder) / "config.toml");
  if (!config) return std::nullopt;
  return std::move(config->remote_url);
}

std::string debug_arguments(const VornRepositoryCreateArgs& a) {
  // User info is cut from the URL first, so a name or password embedded in it stays out of this
  // text.
  return "VornRepositoryCreateArgs { repository_url: " +
         debug_text(rev::url_without_user_info(a.repository_url)) +
         ", description: " + debug_text(a.description) + ", id: " + debug_text(a.id) +
         ", use_shared_store: " + std::string(shared_store_use_name(a.use_shared_store)) +
         ", shared_store_path: " + debug_text(a.shared_store_path) + " }";
}

CallStatus repository_create(VornRepositoryCreateArgs args, const CallRunOptions& options) {
  return run_frame(std::move(args), options, [](VornRepositoryCreateArgs& a) {
    auto created = run(a);
    if (!created) return call_status_of(created.error());
    base::VornRepositoryCreateEventData record;
    record.id = created->id;
    record.name = base::vorn_text_from(created->name);
    record.path = base::vorn_text_from(created->path);
    auto payload = event::encode_record(record);
    // Must come after the encoding, which reads the record's texts, and before the payload check,
    // so that a failed encoding releases them too.
    event::release_record(record);
    // An encoding failure drops only the event: the repository exists by now and the call still
    // succeeds.
    if (payload) rev::emit_context_event("repositoryCreate", *payload);
    return CallStatus{};
  });
}

}  // namespace vorn
