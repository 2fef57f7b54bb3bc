/*
 * Covers how a layer revision is found and how the layer file and layer states are loaded and
 * changed. The matching tests build two histories whose metadata values overlap, then look for the
 * layer revision that carries the source's value under different search settings. The branch test
 * compares a local head with one from a fake remote. The last tests save a staged revision in a
 * real layer file and check when the current and staged states are one shared object.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "log_records.hpp"
#include "state_history_support.hpp"
#include "state_remote.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/config_file.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/layer/layer_match.hpp"
#include "vorn-revision/layer/layer_states.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
using test::Revision;

// A history whose revisions carry the metadata value `prefix` + number under "link".
std::vector<Revision> linked_history(const Repository& repository, std::size_t n,
                                     std::uint64_t first, const std::string& prefix,
                                     std::uint8_t salt, std::optional<std::size_t> without = {}) {
  // Index 0 is the newest revision and index k has number first - k. With n = 5 and first = 20,
  // index 0 carries v20 and index 4 carries v16.
  auto chain = test::make_history(n, first, {}, salt);
  es::Hash parent{};
  // Goes from the oldest to the newest, because a revision stores its parent's hash and that hash
  // is known only once the parent is finished. The oldest one gets the zero hash as its parent.
  for (std::size_t k = n; k-- > 0;) {
    MetadataBytes record;
    // An empty optional is unequal to any index, so by default each revision gets a "link" value.
    // The revision left out still has metadata, just not under that key.
    if (k != without) {
      EXPECT_TRUE(metadata_set_text(record, "link", prefix + std::to_string(first - k)));
    } else {
      EXPECT_TRUE(metadata_set_text(record, "other", "x"));
    }
    auto hash = write_metadata_blob(repository, record);
    EXPECT_TRUE(hash.has_value());
    chain[k].data.set_hash_at(StateData::kMetadataAt, *hash);
    chain[k].data.set_hash_at(StateData::kParentAt, parent);
    // The signature is the hash of the data, so it has to be computed after both the metadata and
    // the parent hash are set.
    chain[k].signature = storage::content_hash(chain[k].data.bytes);
    parent = chain[k].signature;
  }
  // Stored after the loop, when the signatures agree with the changed data.
  test::store_locally(repository, chain);
  return chain;
}

// Reports a failed read as a test failure and returns null.
SharedState state_of(const Repository& repository, const es::Hash& h) {
  auto s = read_state_data(state_content_address(h), repository);
  EXPECT_TRUE(s.has_value());
  return s ? *s : nullptr;
}

// Runs the call in a fresh context holding the two search settings, so no setting carries over to
// the next case.
template <class F>
auto with_search(std::uint32_t limit, bool nearest, F&& fn) {
  auto context = std::make_shared<ExecutionContext>();
  context->globals.search_limit = limit;
  context->globals.search_nearest = nearest;
  return with_execution_context(context, std::forward<F>(fn));
}

TEST(LayerMatch, MatchingTable) {
  auto repository = test::memory_repository();
  // Source revisions 20..16 carry v20..v16; the layer's revisions 150..1 carry v150..v1, so
  // v20 sits at index 130, in the layer's second history batch (batches hold 100).
  auto source = linked_history(*repository, 5, 20, "v", 1);
  auto layer = linked_history(*repository, 150, 150, "v", 2);
  // An empty layer_index means that the search is expected to fail, and matched_source is then not
  // looked at.
  struct Case {
    const char* name;
    std::size_t source_index;  // the source state
    std::uint32_t limit;
    bool nearest;
    std::optional<std::size_t> layer_index;  // expected match
    std::size_t matched_source;
  };
  // The limit is compared between batches, not per revision. A limit of 100 is used up by indexes
  // 0 to 99, so v20 at index 130 is not reached. A limit of 101 loads the second batch, and the
  // match at index 130 counts although it lies beyond 101.
  const Case cases[] = {
      {"second batch, limit 0 is 1000", 0, 0, false, 130, 0},
      {"limit reached by the first batch", 0, 100, false, std::nullopt, 0},
      {"limit just past the first batch", 0, 101, false, 130, 0},
      {"limit below the first batch", 0, 10, false, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto state = state_of(*repository, source[c.source_index].signature);
    auto got = with_search(c.limit, c.nearest, [&] {
      return match_layer_revision(layer[0].signature, std::string("link"), repository, repository,
                                  *state);
    });
    if (c.layer_index) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().debug_string();
      EXPECT_EQ(got->layer_revision, layer[*c.layer_index].signature) << c.name;
      EXPECT_EQ(got->source_revision, source[c.matched_source].signature) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      // Running into the limit and having no match give the same message, which names the key.
      EXPECT_EQ(got.error().to_string(), "Failed to find matching revision for link metadata");
    }
  }
  // A source revision whose value is the newest layer revision's matches at once.
  auto head = state_of(*repository, layer[0].signature);
  // The layer's head serves as source state and as starting point, so both sides carry v150 and
  // the search ends at index 0.
  auto first =
      match_layer_revision(layer[0].signature, std::string("link"), repository, repository, *head);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->layer_revision, layer[0].signature);
}

// Runs the same search twice, so the nearest setting alone explains the different results.
TEST(LayerMatch, NearestFindsAnOlderSourceInTheLoadedTargets) {
  auto repository = test::memory_repository();
  // The layer holds v1..v10 only; source 12, 11, 10: 12 and 11 never match.
  auto source = linked_history(*repository, 3, 12, "v", 1);
  auto layer = linked_history(*repository, 10, 10, "v", 2);
  auto state = state_of(*repository, source[0].signature);
  // Without nearest only the source's own value v12 is looked for, and the layer's newest value is
  // v10, so the search fails.
  auto plain = with_search(0, false, [&] {
    return match_layer_revision(layer[0].signature, std::string("link"), repository, repository,
                                *state);
  });
  ASSERT_FALSE(plain.has_value());
  test::LogRecords logs;
  auto near = with_search(0, true, [&] {
    return match_layer_revision(layer[0].signature, std::string("link"), repository, repository,
                                *state);
  });
  ASSERT_TRUE(near.has_value()) << near.error().debug_string();
  // With nearest the result names the source revision that did match, index 2 with v10, and not
  // the one that was asked for.
  EXPECT_EQ(near->source_revision, source[2].signature);
  EXPECT_EQ(near->layer_revision, layer[0].signature);
  EXPECT_EQ(logs.with("search nearest: true").size(), 1u);
  EXPECT_EQ(logs.with("Found matching metadata for source revision " +
                      es::hash_to_text(source[2].signature))
                .size(),
            1u);
}

TEST(LayerMatch, NoKeyAndMissingKey) {
  auto repository = test::memory_repository();
  auto source = linked_history(*repository, 2, 2, "v", 1);
  // Index 1 is left without the key, so the layer carries v3, nothing, v1. That is the place where
  // v2 would have matched the source.
  auto layer = linked_history(*repository, 3, 3, "v", 2, 1);
  auto state = state_of(*repository, source[0].signature);
  es::Hash latest;
  latest.bytes.fill(0x12);
  // Without a key the given revision is returned as it is. The two repositories are new and empty
  // and the hash is made up, so a lookup of the revision would find nothing.
  auto none = match_layer_revision(latest, std::nullopt, test::memory_repository(),
                                   test::memory_repository(), *state);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->layer_revision, latest);
  EXPECT_EQ(none->source_revision, source[0].signature);

  auto missing =
      match_layer_revision(layer[0].signature, std::string("link"), repository, repository, *state);
  // The search starts at v3, steps to the revision without the key and stops with an error there.
  // It does not skip that revision to go on to v1.
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(
      missing.error().debug_string().find("Failed to get the metadata value for revision link"),
      std::string::npos);
}

// Revision numbers decide between the local and the remote head. The histories "older" and "tie"
// both have number 5 and differ by their salt, so the returned hash tells which side won.
TEST(LayerMatch, BranchLatestPrefersTheNewerAndTheRemoteOnATie) {
  auto repository = test::memory_repository();
  std::shared_ptr<revision_fakes::FakeRevisionService> revisions;
  test::connect_fake_remote(*repository, 1, &revisions);
  auto older = test::make_history(1, 5, {}, 1);
  auto newer = test::make_history(1, 6, {}, 2);
  auto tie = test::make_history(1, 5, {}, 3);
  for (const auto* h : {&older, &newer, &tie}) test::store_locally(*repository, *h);
  RepositoryId branch;
  branch.fill(3);
  es::Hash local = older[0].signature;
  BranchServices heads;
  // Captures the local head by reference, so assigning to it later changes what the next lookup
  // sees. A zero hash stands for a branch without a local head.
  heads.load_branch_head = [&](const Repository&, const RepositoryId&) -> std::optional<es::Hash> {
    if (storage::is_zero_hash(local)) return std::nullopt;
    return local;
  };
  set_branch_services(heads);
  revisions->set_branch(branch, newer[0].signature);
  // Local 5 against remote 6 gives the remote head.
  EXPECT_EQ(*find_layer_branch_latest(repository, branch), newer[0].signature);
  revisions->set_branch(branch, tie[0].signature);
  EXPECT_EQ(*find_layer_branch_latest(repository, branch), tie[0].signature);
  local = newer[0].signature;
  // Local 6 against remote 5 gives the local head, so the remote is preferred on equal numbers but
  // not in general.
  EXPECT_EQ(*find_layer_branch_latest(repository, branch), newer[0].signature);

  // This repository has no remote connected, so the local head is the answer, and once that is
  // zero as well the lookup fails.
  auto offline = test::memory_repository();
  test::store_locally(*offline, older);
  local = older[0].signature;
  EXPECT_EQ(*find_layer_branch_latest(offline, branch), older[0].signature);
  local = {};
  EXPECT_EQ(find_layer_branch_latest(offline, branch).error().to_string(),
            "Failed to find latest revision for layer branch");
  // The services are not tied to a repository. They have to be put back, or a later test in this
  // process would call a lambda whose captured variables no longer exist.
  set_branch_services(record_branch_services());
}

TEST(LayerConfigFile, StagedRevisionIsRecordedForTheOneLayer) {
  testing_support::TempDir dir;
  auto repository = test::memory_repository();
  repository->worktree = dir.path();
  std::filesystem::create_directories(dir / ".vorn");
  const auto path = layer_config_path(dir.path());
  EXPECT_EQ(path, dir / ".vorn" / "layer.toml");

  // A missing layer file loads as an empty configuration and not as an error.
  auto empty = load_layer_config(path);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->layers.empty());
  es::Hash staged;
  staged.bytes.fill(0xAB);
  std::array<std::uint8_t, 16> a{}, b{};
  a.fill(1);
  b.fill(2);
  // An unknown layer is refused, and the check after it shows that the failed call does not create
  // the file.
  EXPECT_EQ(set_layer_staged_revision(*repository, "art", a, staged).error().kind(),
            es::Kind::LinkNotFound);
  EXPECT_FALSE(std::filesystem::exists(path));

  LayerConfig config;
  // Both layers have the target "art", so the path alone is not enough to choose one; the
  // repository id must match too.
  config.layers.push_back({"art", "src", a, std::nullopt, {}, {}});
  config.layers.push_back({"art", "src", b, std::string("link"), {}, {}});
  ASSERT_TRUE(write_config(path, config).has_value());
  test::LogRecords logs;
  ASSERT_TRUE(set_layer_staged_revision(*repository, "art", b, staged).has_value());
  auto read = load_layer_config(path);
  ASSERT_TRUE(read.has_value());
  // The first layer keeps its zero hash, and the second keeps its metadata key although the file
  // was written again.
  EXPECT_EQ(read->layers[0].staged, (std::array<std::uint8_t, 32>{}));
  EXPECT_EQ(read->layers[1].staged, staged.bytes);
  EXPECT_EQ(read->layers[1].metadata, std::optional<std::string>("link"));
  auto saved = logs.with("Saved layer config: ");
  ASSERT_EQ(saved.size(), 1u);
  // A hash has 32 bytes and so prints as 64 hex digits, while the 16 bytes of a repository id
  // print as 32.
  const std::string zeros(64, '0');
  std::string abab;
  for (int i = 0; i < 32; ++i) abab += "ab";
  EXPECT_EQ(saved[0].message,
            "Saved layer config: LayerConfig { layers: [Layer { target_path: \"art\", "
            "source_path: \"src\", repository: 01010101010101010101010101010101, metadata: None, "
            "current: " +
                zeros + ", staged: " + zeros +
                " }, Layer { target_path: \"art\", source_path: \"src\", repository: "
                "02020202020202020202020202020202, metadata: Some(\"link\"), current: " +
                zeros + ", staged: " + abab + " }] }");
  EXPECT_EQ(saved[0].target, "vorn_revision::layer");
  EXPECT_EQ(saved[0].level, base::kLogInfo);

  // This is valid TOML, but target_path is a number where text is needed, so the failure comes
  // from the type and not from the syntax.
  std::ofstream(path) << "layers = [ { target_path = 3 } ]";
  auto bad = load_layer_config(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().debug_string().find("Failed to load configuration"), std::string::npos);

  // Without a working tree there is no place to look for the layer file, so the call fails with
  // its own error and not with the one for an unknown layer.
  auto bare = test::memory_repository();
  auto refused = set_layer_staged_revision(*bare, "art", a, staged);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "file not found: repository context has no working-tree path");
}

// The comparisons are between pointers, so equality here means one shared object and not just
// equal content.
TEST(LayerConfigFile, LayerStatesShareOneStateWhenNothingIsStaged) {
  auto repository = test::memory_repository();
  auto chain = test::make_history(2, 2);
  test::store_locally(*repository, chain);
  Layer layer{"art", "", repository->repository_id, std::nullopt, chain[0].signature.bytes, {}};
  auto one = load_layer_states(layer, repository);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->current, one->staged);
  // A staged hash equal to the current one also leads to sharing, just like the zero hash before
  // it.
  layer.staged = layer.current;
  auto same = load_layer_states(layer, repository);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->current, same->staged);
  layer.staged = chain[1].signature.bytes;
  auto two = load_layer_states(layer, repository);
  ASSERT_TRUE(two.has_value());
  EXPECT_NE(two->current, two->staged);
  EXPECT_EQ(state_address(*two->staged), chain[1].signature);
  // No state is stored under this hash. The staged hash is still a good one, so the error comes
  // from loading the current state.
  layer.current.fill(0x5C);
  auto broken = load_layer_states(layer, repository);
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().debug_string().find("Failed deserializing state"), std::string::npos);
}

}  // namespace
}  // namespace vorn::revision
