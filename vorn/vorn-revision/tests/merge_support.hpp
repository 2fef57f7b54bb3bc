#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "access_support.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/commit/commit_core_steps.hpp"
#include "vorn-revision/commit/commit_pipeline.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/merge/diff3_auto_resolve.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/revision/three_way_diff.hpp"

namespace vorn::revision::test {

namespace es = error_set;
namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;
using Moves = std::map<std::string, std::string>;  // new path -> old path

// The Vorn side: one repository on disk whose working tree each commit rewrites.
class VornSide {
 public:
  static constexpr RepositoryId kMain = {0x07};
  static constexpr RepositoryId kSource = {0x51};

  explicit VornSide(const fs::path& root) : root_(root) {
    auto made = test::make_disk_repository(root_);
    EXPECT_NE(made, nullptr);
    repo_ = std::make_shared<Repository>(*made);
    repo_->filters = load_repository_filters(root_);
    install_commit_core_steps();
  }

  // The working tree made `files`, everything staged and committed on `branch` from `parent`
  // (zero: where the instance stands). At most one move, whose new path is the tree's only new
  // file: it is staged with the old file's identity.
  es::Hash commit(const RepositoryId& branch, const es::Hash& parent, const Files& files,
                  const Moves& moves = {}) {
    auto context = std::make_shared<ExecutionContext>();
    return with_execution_context(context, [&]() -> es::Hash {
      if (parent != es::Hash{}) {
        EXPECT_TRUE(store_current_branch_anchor(*repo_, branch));
        EXPECT_TRUE(store_current_anchor(*repo_, parent));
        EXPECT_TRUE(clear_staged_anchor(*repo_));
      }
      std::map<std::string, es::Context> identity;
      for (const auto& [to, from] : moves) {
        auto state = read_state_data(state_content_address(parent), *repo_);
        EXPECT_TRUE(state);
        auto found = resolve_state_path(from, **state, *repo_);
        EXPECT_TRUE(found) << from;
        auto node = load_state_node(**state, *repo_, found->node);
        EXPECT_TRUE(node);
        identity[to] = node_address(*node).context;
      }
      write_tree(files);
      StageOptions scan;
      scan.scan = true;
      // A moved file keeps its identity: the one new file of the tree is staged with it.
      EXPECT_LE(identity.size(), 1u);
      if (!identity.empty()) scan.file_id = identity.begin()->second.bytes;
      auto staged = stage_files(repo_, {""}, scan);
      EXPECT_TRUE(staged) << staged.error().to_string();
      CommitOptions options;
      options.message = "commit";
      auto out = commit_staged(options, repo_, CommitMetadataLists{}, commit_steps());
      EXPECT_TRUE(out) << out.error().to_string();
      return out ? *out : es::Hash{};
    });
  }

  std::expected<Diff3Result, MergeError> diff(const es::Hash& base, const es::Hash& source,
                                              const es::Hash& target,
                                              ThreeWayDiffOptions options = {}) {
    auto context = std::make_shared<ExecutionContext>();
    return with_execution_context(context, [&] {
      return collect_branch_diff(
          [&](facilities::runtime::Sender<Diff3Item> items)
              -> std::expected<Diff3States, MergeError> {
            auto ran =
                run_three_way_diff(repo_, base, source, target, options, false, std::move(items));
            if (!ran) return std::unexpected(std::move(ran.error()));
            return Diff3States{base, source, target};
          },
          true);
    });
  }

  SharedRepository repository() const { return repo_; }
  const fs::path& root() const { return root_; }

  // The working tree made `files` (the metadata folder kept).
  void write_tree(const Files& files) {
    for (auto it = fs::directory_iterator(root_); it != fs::directory_iterator(); ++it) {
      if (it->path().filename() != ".vorn") fs::remove_all(it->path());
    }
    for (const auto& [path, content] : files) {
      fs::create_directories((root_ / path).parent_path());
      std::ofstream(root_ / path, std::ios::binary) << content;
    }
  }
  // The instance on `branch` at `revision`, nothing staged, the working tree `files`.
  void stand_at(const RepositoryId& branch, const es::Hash& revision, const Files& files) {
    EXPECT_TRUE(store_current_branch_anchor(*repo_, branch));
    EXPECT_TRUE(store_current_anchor(*repo_, revision));
    EXPECT_TRUE(clear_staged_anchor(*repo_));
    write_tree(files);
  }
  // Branch records: `branch` made from `parent` at `point` (no parent: a root branch).
  void branch_record(const RepositoryId& branch, const RepositoryId& parent = {},
                     const es::Hash& point = {}) {
    MetadataBytes m;
    std::vector<BranchParent> stack;
    if (point != es::Hash{}) stack.push_back({parent, point});
    ASSERT_TRUE(
        populate_branch_metadata(m, branch, "b" + std::to_string(branch[0]), "", "t", 1, stack));
    ASSERT_TRUE(serialize_branch_metadata(*repo_, branch, m));
  }

 private:
  fs::path root_;
  std::shared_ptr<Repository> repo_;
};

// The events of calls run in contexts it made, in order; `on_event` sees each name as sent.
class CallEvents {
 public:
  std::shared_ptr<ExecutionContext> context(bool dry_run = false) {
    auto c = std::make_shared<ExecutionContext>();
    c->globals.offline = 1;
    c->globals.dry_run = dry_run ? 1 : 0;
    c->emit = [this](std::string_view name, std::string_view payload) {
      std::function<void(std::string_view)> hook;
      {
        std::lock_guard lock(mu_);
        events_.emplace_back(std::string(name), std::string(payload));
        hook = on_event;
      }
      if (hook) hook(name);
    };
    return c;
  }
  std::vector<nlohmann::json> of(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& [n, p] : events_)
      if (n == name) out.push_back(nlohmann::json::parse(p));
    return out;
  }
  // The records of `name` as they were sent, unparsed.
  std::vector<std::string> texts(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [n, p] : events_)
      if (n == name) out.push_back(p);
    return out;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.first);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

  std::function<void(std::string_view)> on_event;

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace vorn::revision::test
