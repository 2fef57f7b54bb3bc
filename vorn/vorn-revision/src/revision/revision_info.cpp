/*
 * Describes one revision as a series of events: its identity and parents, its metadata and, on
 * request, one event per entry of its delta block. The revision is the one named in the arguments
 * or the one the anchor holds. Asking for metadata also turns on the delta events, because each
 * file's metadata is sent right after its delta entry. Events go out as they are produced, so an
 * error midway leaves the earlier ones sent.
 */
#include "vorn-revision/revision/revision_info.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/wire_enums.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/commit/delta_block.hpp"
#include "vorn-revision/commit/history_weave.hpp"
#include "vorn-revision/commit/pipeline_metadata_events.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/repository/access_services.hpp"
#include "vorn-revision/state/file_metadata_block.hpp"

namespace vorn::revision {

namespace es = error_set;
using es::RevisionInfoError;

namespace {

constexpr const char* kInfoTarget = "vorn_revision::revision::info";

std::expected<SharedState, RevisionInfoError> read_state(const Repository& repository,
                                                         const es::Hash& at) {
  return es::with_context<RevisionInfoError>(read_state_data(state_content_address(at), repository),
                                             "deserializing state");
}

void emit_json(std::string_view name, const nlohmann::json& payload) {
  emit_context_event(name, facilities::json::dump_lossy(payload));
}

// The blob's entries as "metadata" events; a blob that cannot be read sends nothing.
void emit_blob_metadata(const Repository& repository, const es::Hash& address) {
  // The zero address means there is no blob, so no read is tried.
  if (address == es::Hash{}) return;
  if (auto record = read_metadata_blob(repository, address)) emit_metadata_events(*record);
}

std::expected<es::Hash, RevisionInfoError> chosen_revision(const SharedRepository& repository,
                                                           const RevisionInfoArgs& args) {
  // A missing revision and an empty one both mean the current anchor's revision.
  if (!args.revision || args.revision->empty()) {
    auto anchor = es::with_context<RevisionInfoError>(load_current_anchor(*repository),
                                                      "deserializing current anchor");
    if (!anchor) return std::unexpected(std::move(anchor.error()));
    return anchor->revision;
  }
  return es::with_context<RevisionInfoError>(resolve_revision_in_call(repository, *args.revision),
                                             "invalid revision");
}

}  // namespace

// Hands a failed read to the caller, unlike emit_blob_metadata, which drops it.
std::expected<MetadataBytes, RevisionInfoError> load_revision_metadata(
    const RevisionState& state, const Repository& repository) {
  return es::with_context<RevisionInfoError>(
      read_metadata_blob(repository, state_metadata_address(state)),
      "Failed to deserialize metadata");
}

std::expected<void, RevisionInfoError> revision_info(const SharedRepository& repository,
                                                     const RevisionInfoArgs& args) {
  auto revision = chosen_revision(repository, args);
  if (!revision) return std::unexpected(std::move(revision.error()));
  auto state = read_state(*repository, *revision);
  if (!state) return std::unexpected(std::move(state.error()));
  const RevisionState& S = **state;
  const auto [first, other] = read_state_parents(S);
  emit_json("revisionInfo",
            nlohmann::json{{"repository", facilities::text::hex_encode(repository->repository_id)},
                           {"revision", es::hash_to_text(state_address(S))},
                           {"revisionNumber", state_revision_number(S)},
                           {"parent", {es::hash_to_text(first), es::hash_to_text(other)}}});
  emit_blob_metadata(*repository, state_metadata_address(S));
  if (!args.delta && !args.metadata) return {};

  // A delta block that cannot be read leaves the answer without its changes, said once.
  auto block = es::with_context<RevisionInfoError>(read_delta_block(*repository, S),
                                                   "deserializing delta block");
  if (!block) {
    if (base::log_level_enabled(base::kLogWarn))
      base::vorn_log(base::kLogWarn, kInfoTarget,
                     fmt::format("Revision {} is shown without its changes: {}",
                                 es::hash_to_text(state_address(S)), block.error().to_string()));
    return {};
  }
  // The first parent's state is read at the first deleted entry and kept for the later ones; a
  // revision that deletes nothing does not read it.
  SharedState parent;
  for (const DeltaEntry& entry : read_delta_entries(*block)) {
    const bool deleted = entry.action == DeltaAction::Deleted;
    if (deleted && !parent) {
      auto read = read_state(*repository, first);
      if (!read) return std::unexpected(std::move(read.error()));
      parent = *read;
    }
    // A deleted node is no longer in this revision's tree, so its number has meaning only in the
    // first parent. Path, node and file metadata must all come from the same holder, since the
    // same number may stand for another node in the other state.
    const RevisionState& holder = deleted ? *parent : S;
    auto path = es::with_context<RevisionInfoError>(
        resolve_node_path(holder, *repository, entry.node), "accessing node path");
    if (!path) return std::unexpected(std::move(path.error()));
    auto node = es::with_context<RevisionInfoError>(
        load_state_node(holder, *repository, entry.node), "accessing node block");
    if (!node) return std::unexpected(std::move(node.error()));
    // As in the diff events, a value above 4 is sent with the name at index 0. A deleted entry
    // reports size 0 below, although the node loaded from the parent still has its old size.
    const auto action = static_cast<std::uint16_t>(entry.action);
    emit_json("revisionInfoDelta",
              nlohmann::json{
                  {"path", *path},
                  {"action", es::WireNames<es::VornChangeAction>::names[action <= 4 ? action : 0]},
                  {"size", deleted ? 0 : node->size},
                  {"flagModify", (entry.change_bits & DeltaEntry::kModified) != 0},
                  {"flagMerged", (entry.change_bits & DeltaEntry::kMerged) != 0},
                  {"flagFile", (node->flags & node_flags::File) != 0}});
    if (!args.metadata) continue;
    // The node number is used in two parts: node_block_index picks the metadata block, and
    // node_slot picks the entry inside it.
    auto metadata_block = es::with_context<RevisionInfoError>(
        get_file_metadata_block(holder, *repository, node_block_index(entry.node)),
        "deserializing metadata block");
    if (!metadata_block) return std::unexpected(std::move(metadata_block.error()));
    es::Hash address;
    {
      // The entry's bytes belong to the guarded image, so the first 32, which are the metadata
      // address, are copied out while the guard is held. The block then ends the guard before the
      // blob is read and its events are sent.
      auto guard = (*metadata_block)->read();
      const auto bytes = guard->image->entry(node_slot(entry.node));
      std::copy(bytes.begin(), bytes.begin() + 32, address.bytes.begin());
    }
    // A file whose blob cannot be read simply gets no metadata events, and the loop goes on,
    // whereas a metadata block that cannot be read ends the call.
    emit_blob_metadata(*repository, address);
  }
  return {};
}

}  // namespace vorn::revision
