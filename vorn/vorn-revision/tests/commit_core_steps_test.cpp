#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "log_records.hpp"
#include "node_state_support.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/commit/commit_core_steps.hpp"
#include "vorn-revision/commit/delta_block.hpp"
#include "vorn-revision/commit/history_weave.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/metadata/commit_metadata.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/state_tree.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
namespace nf = node_flags;
using testing_support::TempDir;

// The driver's write-out over the commit core: a layer's folder is walked with its files read
// below the layer's suffix; the background writes go to the driver's tracker, the file records
// to its queue; the state is stored but no head is moved.
TEST(CommitCoreSteps, WriteOutOfALayerAndTheMetadataSetter) {
  TempDir dir;
  auto repository = test::disk_repository(dir / "store");
  repository->worktree = dir / "tree";
  repository->connection = ConnectionSlot::none();
  auto state = new_empty_state();
  ASSERT_TRUE(read_state_tree(*state, *repository).has_value());
  {
    auto block = ensure_state_block_loaded(*state, *repository, 0);
    (*block)->write()->image->nodes[0].flags = nf::Staged;
  }
  const std::uint32_t layer = test::add_node(*state, *repository, 0, "layer", nf::Staged);
  const std::uint32_t file =
      test::add_node(*state, *repository, layer, "tex.png", nf::File | nf::StagedAdd);
  dir.write("tree/sub/tex.png", "pixels");

  auto ctx = std::make_shared<ExecutionContext>();
  ctx->write_identity_setting("ann");
  std::vector<std::string> events;
  std::mutex events_mu;  // the reporter sends from a thread of its own
  ctx->emit = [&](std::string_view name, std::string_view payload) {
    std::lock_guard lock(events_mu);
    events.push_back(std::string(name) + " " + std::string(payload));
  };
  CommitCoreInputs in;
  in.repository = repository;
  in.staged = state;
  in.layer_paths = LayerPaths{"layer", "sub"};
  in.branch.fill(0xB1);
  auto set_metadata = commit_core_metadata_setter();
  auto metadata = with_execution_context(ctx, [&] {
    return set_metadata(*repository, in.branch, "layer work", {},
                        CommitMetadataEntries{{"k"}, {"1"}, {2}});
  });
  ASSERT_TRUE(metadata.has_value()) << metadata.error().to_string();
  in.metadata = *metadata;
  auto tracker = std::make_shared<storage::WriteTracker>();
  auto records = std::make_shared<FileMtimeQueue>();
  test::LogRecords logs;
  auto written =
      with_execution_context(ctx, [&] { return commit_core_write_out()(in, tracker, records); });
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  // The tree pass announces itself at warn and its rehash at info, in that order.
  const auto all = logs.all();
  const auto at = [&](std::string_view text) {
    return std::find_if(all.begin(), all.end(), [&](const auto& r) { return r.message == text; });
  };
  const auto start = at("Fragmenting files and updating tree hashes");
  const auto rehashed = at("Rehashed merkle tree");
  ASSERT_NE(start, all.end());
  ASSERT_NE(rehashed, all.end());
  EXPECT_LT(start, rehashed);
  EXPECT_EQ(start->level, base::kLogWarn);
  EXPECT_EQ(rehashed->level, base::kLogInfo);
  ASSERT_TRUE(storage::WriteTracker::await_all(std::move(*tracker)).has_value());

  EXPECT_EQ(records->size(), 1u);
  auto committed = load_state_node(*state, *repository, file);
  ASSERT_TRUE(committed.has_value());
  EXPECT_EQ(committed->size, 6u);
  EXPECT_EQ(committed->flags, nf::File);
  // Begin; the reporter's snapshots and the walk's last progress, which closes the discovery;
  // then the end with the final counts, after which the stopped reporter sends nothing.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), R"(revisionCommitBegin {"unused":0})");
  std::size_t discovered = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i].rfind("revisionCommitProgress ", 0), 0u) << events[i];
    discovered += nlohmann::json::parse(events[i].substr(23))["count"]["discoveryComplete"] == true;
  }
  EXPECT_GE(discovered, 1u);
  ASSERT_EQ(events.back().rfind("revisionCommitEnd ", 0), 0u);
  const auto end = nlohmann::json::parse(events.back().substr(18))["count"];
  EXPECT_EQ(end["fileCount"], 1);
  EXPECT_EQ(end["fileTotal"], 1);
  EXPECT_EQ(end["bytesTransferred"], 6);

  // The stored state carries the metadata and the revision number; no head was moved.
  auto stored = read_state_data(es::Address{*written, {}}, *repository);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(state_revision_number(**stored), 1u);
  EXPECT_NE(state_metadata_address(**stored), es::Hash{});
  EXPECT_EQ(load_branch_head(*repository, in.branch).value_or(es::Hash{}), es::Hash{});
}

TEST(CommitCoreSteps, InstallFillsEveryStep) {
  CommitSteps before = commit_steps();
  set_commit_steps(CommitSteps{});
  install_commit_core_steps();
  const CommitSteps now = commit_steps();
  EXPECT_TRUE(static_cast<bool>(now.commit_links));
  EXPECT_TRUE(static_cast<bool>(now.write_out));
  EXPECT_TRUE(static_cast<bool>(now.set_metadata));
  set_commit_steps(before);
}

}  // namespace
}  // namespace vorn::revision
