/*
 * Keeps the dirty paths of a staged state across a merge, so that the merge commit can pick them
 * up. Storing collects the paths, encodes them with both parent hashes into an immutable blob, and
 * points one fixed mutable key at the blob's hash. Reading goes from key to blob to parsed paths.
 * Consuming does the same but also clears the key, and yields the paths only if the commit has the
 * same two parents. A zero hash under the key stands for no carry.
 */
#include "vorn-revision/merge_carry/merge_carry.hpp"

#include <fmt/format.h>

#include <cstring>
#include <string_view>

#include "facilities/text/hex.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/dirty_paths.hpp"
#include "vorn-revision/state/fragment_collection.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-revision/util/path/path_normalize.hpp"
#include "vorn-storage/hash.hpp"

namespace vorn::revision {

namespace es = error_set;
using facilities::text::hex_encode;

namespace {

constexpr std::string_view kTarget = "vorn_revision::merge_carry";
constexpr std::uint32_t kUntyped = 0;

void info(std::string_view message) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, message);
}

}  // namespace

// Writes a fixed header (magic, version, both parents, path count), then for each path a 4-byte
// length and its bytes. The paths "a" and "b/c" add 5 and 7 bytes, so the blob is kEntriesAt + 12
// bytes long. decode() must follow the same layout.
std::vector<std::uint8_t> MergeCarryBlob::encode() const {
  std::size_t size = kEntriesAt;
  for (const auto& p : paths) size += 4 + p.size();
  // Sized once for the whole blob: the loop below writes by index and never grows it, so its steps
  // must add up to the sum above.
  std::vector<std::uint8_t> out(size, 0);
  store_u32(&out[kMagicAt], kMagic);
  store_u32(&out[kVersionAt], kVersion);
  store_hash(&out[kParentAt], parent);
  store_hash(&out[kOtherParentAt], other_parent);
  store_u32(&out[kCountAt], static_cast<std::uint32_t>(paths.size()));
  std::size_t at = kEntriesAt;
  for (const auto& p : paths) {
    store_u32(&out[at], static_cast<std::uint32_t>(p.size()));
    // For an empty last path, at + 4 equals the buffer size, and indexing there would be out of
    // range.
    if (!p.empty()) std::memcpy(&out[at + 4], p.data(), p.size());
    at += 4 + p.size();
  }
  return out;
}

std::optional<MergeCarryBlob> MergeCarryBlob::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kEntriesAt) return std::nullopt;
  if (load_u32(&bytes[kMagicAt]) != kMagic || load_u32(&bytes[kVersionAt]) != kVersion) {
    return std::nullopt;
  }
  MergeCarryBlob blob;
  blob.parent = load_hash(&bytes[kParentAt]);
  blob.other_parent = load_hash(&bytes[kOtherParentAt]);
  // With 10 bytes behind the header, 10 / 4 = 2, so the check below refuses a count of 3.
  const std::uint64_t count = load_u32(&bytes[kCountAt]);
  // Every entry takes at least its 4 length bytes: a count the blob cannot hold is refused
  // before anything is reserved for it.
  if (count > (bytes.size() - kEntriesAt) / 4) return std::nullopt;
  blob.paths.reserve(count);
  std::uint64_t at = kEntriesAt;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The offset moves only after a check that the bytes are there, so it never passes the end and
    // this unsigned subtraction cannot wrap.
    if (bytes.size() - at < 4) return std::nullopt;
    const std::uint64_t length = load_u32(&bytes[at]);
    at += 4;
    if (bytes.size() - at < length) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(bytes.data() + at), length);
    // One path that is not UTF-8 rejects the whole blob, whereas carried_paths drops just the
    // single path it cannot parse.
    if (!facilities::text::is_valid_utf8(text)) return std::nullopt;
    blob.paths.push_back(std::move(text));
    at += length;
  }
  return blob;
}

// Succeeds without writing anything when there is no staged state or it has no dirty paths. The
// parents are saved with the paths so that consume_merge_carry can tell whether a later commit
// belongs to this merge.
std::expected<void, es::MergeError> store_merge_carry(const es::Hash& parent,
                                                      const es::Hash& other_parent,
                                                      const SharedState& staged,
                                                      const Repository& repository) {
  if (!staged) return {};
  // The blob has room for paths only, so staged nodes could not be carried in it; finding any
  // stops the merge with an error.
  auto staged_children = es::with_context<es::MergeError>(
      has_staged_children(*staged, repository, 0), "checking staged nodes");
  if (!staged_children) return std::unexpected(std::move(staged_children.error()));
  if (*staged_children)
    return std::unexpected(es::MergeError::from_message("Cannot merge with staged state"));
  PathPair pair;
  std::vector<SharedPath> dirty;
  const auto [root, force] = with_force_flag(0);
  auto collected = es::with_context<es::MergeError>(
      collect_dirty_paths(*staged, repository, pair, dirty, root, force, false),
      "collecting dirty paths from staged state");
  if (!collected) return std::unexpected(std::move(collected.error()));
  if (dirty.empty()) return {};
  MergeCarryBlob blob;
  blob.parent = parent;
  blob.other_parent = other_parent;
  blob.paths.reserve(dirty.size());
  for (const SharedPath& path : dirty) blob.paths.emplace_back(path.display());
  // The blob is written before the key, so the key is never pointed at content whose write failed.
  // The lambda gathers the failures of both steps so that one outer context covers them.
  auto store = [&]() -> std::expected<void, es::MergeError> {
    const std::vector<std::uint8_t> bytes = blob.encode();
    auto written = es::with_context<es::MergeError>(
        write_immutable_content(repository, bytes,
                                state_write_flags(repository, kStateBlockWriteFlags)),
        "Failed to write merge dirty-tracking blob");
    if (!written) return std::unexpected(std::move(written.error()));
    if (!repository.write_token) {
      return std::unexpected(
          es::MergeError::from_message("Write token required to store merge carry"));
    }
    return es::with_context<es::MergeError>(
        repository.mutable_store->store(repository.partition(), merge_carry_key(), written->hash,
                                        kUntyped),
        "Failed to store merge dirty-tracking key");
  };
  auto stored = es::with_context<es::MergeError>(store(), "storing merge dirty-tracking carry");
  if (!stored) return stored;
  // Tested before formatting, so the hex strings and the message are built only when debug logging
  // is on.
  if (base::log_level_enabled(base::kLogDebug)) {
    base::vorn_log(
        base::kLogDebug, kTarget,
        fmt::format("Stored merge dirty-tracking carry: {} paths, parents {} / {}",
                    blob.paths.size(), hex_encode(parent.bytes), hex_encode(other_parent.bytes)));
  }
  return {};
}

// The key is the content hash of a fixed text, so a partition holds one carry at a time and a new
// store takes the place of the old. Changing the text would leave carries stored under the old key
// unfound.
es::Hash merge_carry_key() {
  static constexpr std::string_view kKey = "hvcmerge-dirty-tracking";
  return storage::content_hash({reinterpret_cast<const std::uint8_t*>(kKey.data()), kKey.size()});
}

namespace {

// The carry key's value: nothing for a missing or zero key or a failed lookup.
std::optional<es::Hash> load_carry_key(const Repository& repository) {
  if (!repository.mutable_store) return std::nullopt;
  auto stored = repository.mutable_store->get(repository.partition(), merge_carry_key(), kUntyped);
  // Zero is what clear_merge_carry stores, so a cleared carry reads the same as one that was never
  // stored.
  if (!stored || *stored == es::Hash{}) return std::nullopt;
  return *stored;
}

// The blob the key points at, decoded: nothing for an unreadable blob (logged) or one that
// does not decode.
std::optional<MergeCarryBlob> load_carry_blob(const Repository& repository, const es::Hash& key) {
  auto bytes = read_immutable_data(repository, state_content_address(key),
                                   state_block_read_options(repository));
  if (!bytes) {
    info(fmt::format("Merge dirty-tracking blob {} not readable, ignoring", hex_encode(key.bytes)));
    return std::nullopt;
  }
  return MergeCarryBlob::decode({bytes->data(), bytes->size()});
}

// Moves the texts out of the blob, so its paths are spent afterwards while its parent hashes stay
// usable. Paths that do not parse or come out empty are left out, so the result can be an empty
// list.
std::vector<SharedPath> carried_paths(MergeCarryBlob& blob) {
  std::vector<SharedPath> paths;
  for (auto& text : blob.paths) {
    auto path = parse_relative_path_owned(std::move(text));
    if (path && !path->empty()) paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace

// Looks at the carry without ending it: the key stays set, no write token is needed, and the
// parents are not compared with anything.
std::optional<std::vector<SharedPath>> read_merge_carry(const Repository& repository) {
  auto key = load_carry_key(repository);
  if (!key) return std::nullopt;
  auto blob = load_carry_blob(repository, *key);
  if (!blob) return std::nullopt;
  return carried_paths(*blob);
}

// Overwrites the key with a zero hash, which load_carry_key treats as absent; the blob itself is
// not touched. The token is checked first, so a repository without one gets an error even if there
// is nothing to clear.
std::expected<void, es::MergeError> clear_merge_carry(const Repository& repository) {
  if (!repository.write_token)
    return std::unexpected(
        es::MergeError::from_message("Write token required to delete merge carry"));
  if (!repository.mutable_store) return {};
  return es::with_context<es::MergeError>(
      repository.mutable_store->store(repository.partition(), merge_carry_key(), es::Hash{},
                                      kUntyped),
      "Failed to clear merge dirty-tracking key");
}

// Takes the carry once: after a successful clear, a second call finds no key. The key is cleared
// before the parents are compared, so a carry of another merge is dropped too. If clearing fails,
// the error is returned and the paths are withheld.
std::expected<std::optional<std::vector<SharedPath>>, es::CommitError> consume_merge_carry(
    const Repository& repository, const es::Hash& parent, const es::Hash& other_parent) {
  using Result = std::optional<std::vector<SharedPath>>;
  auto key = load_carry_key(repository);
  if (!key) return Result();
  // A carry that cannot be read is ended too: left in place, a later merge commit would meet
  // an older merge's carry again.
  auto blob = load_carry_blob(repository, *key);
  if (auto cleared = clear_merge_carry(repository); !cleared)
    return std::unexpected(es::convert<es::CommitError>(std::move(cleared.error())));
  if (!blob) return Result();

  // The parents may come in either order: a carry stored for A and B fits a commit of A and B or
  // of B and A, but not one of A and C.
  const bool same = blob->parent == parent && blob->other_parent == other_parent;
  const bool crossed = blob->parent == other_parent && blob->other_parent == parent;
  if (!same && !crossed) {
    info(fmt::format(
        "Merge dirty-tracking carry parents {} / {} do not match commit parents {} / {} — "
        "discarding",
        hex_encode(blob->parent.bytes), hex_encode(blob->other_parent.bytes),
        hex_encode(parent.bytes), hex_encode(other_parent.bytes)));
    return Result();
  }
  return Result(carried_paths(*blob));
}

}  // namespace vorn::revision
