/*
 * Stands in for a project's backend service with answers a test sets beforehand. A load counts
 * itself, then either fails with the set error or copies the prepared result into the cached value
 * that the queries read. FakeService takes its base as a parameter, so the Git and Vorn access
 * classes get the same behaviour, and ByteItems supplies ready-made snapshot bytes.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/project_service.hpp"

namespace desktop_testing {

// Encoded items given as bytes, or an encoder failure.
class ByteItems final : public desktop::SnapshotItems {
 public:
  explicit ByteItems(std::vector<std::uint8_t> bytes, std::optional<std::string> failure = {})
      : bytes_(std::move(bytes)), failure_(std::move(failure)) {}
  std::size_t encoded_size() const override { return bytes_.size(); }
  // A set failure leaves out untouched; otherwise the bytes go after whatever out already holds.
  std::expected<void, std::string> encode(std::vector<std::uint8_t>& out) const override {
    if (failure_) return std::unexpected(*failure_);
    out.insert(out.end(), bytes_.begin(), bytes_.end());
    return {};
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::optional<std::string> failure_;
};

// A service whose caches and loads the test sets, counting the loads.
template <class Base>
class FakeService final : public Base {
 public:
  std::optional<desktop::ChangesRecord> changes;
  // Becomes the cached value on a successful load, so if left empty the load succeeds and the
  // cache is empty.
  std::optional<desktop::ChangesRecord> changes_after_load;
  std::optional<std::string> load_changes_error;
  int changes_loads = 0;

  std::optional<std::vector<desktop::TreeNode>> model;  // the folder's entries, when loaded
  std::optional<std::vector<desktop::TreeNode>> model_after_load;
  std::optional<std::string> load_tree_error;
  int tree_loads = 0;
  bool override_value = false;
  std::optional<bool> listed_without_changes;
  std::string listed_folder;

  std::shared_ptr<const desktop::SnapshotItems> items;
  std::optional<desktop::PromptBroker> broker;

  std::optional<desktop::ChangesRecord> cached_changes() override { return changes; }
  std::expected<void, std::string> load_changes() override {
    ++changes_loads;
    // The count has already gone up, so failed loads are counted too, and the cache keeps its old
    // value.
    if (load_changes_error) return std::unexpected(*load_changes_error);
    changes = changes_after_load;
    return {};
  }
  bool tree_loaded() override { return model.has_value(); }
  std::expected<void, std::string> load_tree() override {
    ++tree_loads;
    if (load_tree_error) return std::unexpected(*load_tree_error);
    model = model_after_load;
    return {};
  }
  bool override_present() override { return override_value; }
  // The working-tree model that visit_loaded_trees shows, with no changes; none: no visit.
  std::optional<qm2::vcs::ArenaTree> arena;
  bool visit_loaded_trees(bool, const typename Base::TreeVisit& visit) override {
    if (!arena) return false;
    // The view points at these two locals, so a visitor must not keep it after the visit returns.
    const qm2::vcs::ArenaTree none;
    const qm2::vcs::PathSet no_folders;
    visit(*arena, qm2::vcs::ChangesView{&none, &no_folders});
    return true;
  }
  std::optional<std::vector<desktop::TreeNode>> list_loaded_folder(std::string_view folder,
                                                                   bool without_changes) override {
    listed_folder = std::string(folder);
    // Also true when the caller asked for changes but none are cached.
    listed_without_changes = without_changes || !changes;
    return model;
  }
  std::shared_ptr<const desktop::SnapshotItems> snapshot_items() override { return items; }
  bool loaded_from_snapshot = false;
  bool snapshot_loaded() const override { return loaded_from_snapshot; }
  // Points into this object, so it holds only while broker keeps its value.
  const desktop::PromptBroker* prompts() const override { return broker ? &*broker : nullptr; }
};

using FakeGit = FakeService<desktop::GitServiceAccess>;
using FakeVorn = FakeService<desktop::VornServiceAccess>;

}  // namespace desktop_testing
