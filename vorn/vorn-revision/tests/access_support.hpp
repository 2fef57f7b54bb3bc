/*
 * Gives tests repositories, revision states, recorded events, branch records and a server
 * connection that they can inspect. A repository is made on disk, filled from a list of paths and
 * written as a revision state, while the branch services and the scripted connection answer from
 * memory. Commit steps and branch services are installed through free functions rather than per
 * repository, so the helpers that replace them put the earlier ones back before returning. Objects
 * whose callbacks hold `this` must outlive the context or services built from them.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "facilities/text/hex.hpp"
#include "revision_fakes/fake_revision_service.hpp"
#include "vorn-revision/commit/commit_core_steps.hpp"
#include "vorn-revision/commit/commit_pipeline.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/remote_connection.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision::test {

// The commit core's steps, leaving the installed ones as they were.
inline CommitSteps core_commit_steps() {
  // The core steps can be read only after installing them, so the present ones are saved first and
  // restored at the end; nothing else may rely on the installed steps in between.
  const CommitSteps installed = commit_steps();
  install_commit_core_steps();
  CommitSteps core = commit_steps();
  set_commit_steps(installed);
  return core;
}

// A repository created on disk below `worktree` with the given id byte; branch records are
// not involved (the create's branch step is answered as done).
inline SharedRepository make_disk_repository(const std::filesystem::path& worktree,
                                             std::uint8_t id_byte = 0x42) {
  BranchServices s = branch_services();
  // Services that already have update_branch are left alone. Otherwise the stub goes in just for
  // the create and is cleared again below, also when the create returned an error, so later code
  // finds the hook as unset as before.
  const bool had_update = static_cast<bool>(s.update_branch);
  if (!had_update) {
    s.update_branch = [](auto&&...) -> RepositoryResult<void> { return {}; };
    set_branch_services(s);
  }
  CreateRepositoryInputs in;
  in.worktree = worktree;
  in.repository_id.fill(id_byte);
  in.branch_id[0] = 0x07;
  auto made = create_repository(in, repository_acquire_write_token(worktree));
  if (!had_update) {
    s.update_branch = nullptr;
    set_branch_services(s);
  }
  // EXPECT does not stop the test: after a failed create the caller gets null and has to check for
  // it.
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().to_string());
  return made ? *made : nullptr;
}

// Builds a state from "/"-separated paths: a path ending in "/" is a folder, any other a
// file whose content address begins with `fill` and whose size is its length. Parents are
// made as needed. Returns the ids by path (folders without the trailing "/").
inline std::map<std::string, std::uint32_t> add_paths(const RevisionState& state,
                                                      const Repository& repository,
                                                      const std::vector<std::string>& paths,
                                                      std::uint8_t fill = 0xA1) {
  std::map<std::string, std::uint32_t> ids;
  // The empty path is the root with node id 0, which a top-level entry finds as its parent.
  ids[""] = 0;
  for (const auto& full : paths) {
    const bool folder = !full.empty() && full.back() == '/';
    const std::string path = folder ? full.substr(0, full.size() - 1) : full;
    std::size_t at = 0;
    // Each round reaches one slash further: "a/b/c.txt" gives the prefixes "a", "a/b" and
    // "a/b/c.txt", so a parent has its id before its child is added.
    while (true) {
      const std::size_t slash = path.find('/', at);
      const std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
      // A prefix met before keeps its node, so shared parents and repeated paths are added once.
      if (!ids.contains(prefix)) {
        const std::string parent =
            prefix.rfind('/') == std::string::npos ? "" : prefix.substr(0, prefix.rfind('/'));
        // With a parent the name starts after its slash: for "a/b/c.txt" the parent "a/b" has 3
        // characters and the name begins at index 4. A top-level prefix is its own name.
        const std::string name = prefix.substr(parent.empty() ? 0 : parent.size() + 1);
        StateNode node;
        const bool last = slash == std::string::npos;
        if (last && !folder) {
          node.flags = node_flags::File;
          // The size counts the last component alone, so "a/b.txt" gets 5, not 7.
          node.size = name.size();
          node.address.fill(0);
          node.address[0] = fill;
          // The number of entries so far makes addresses differ: for "d/x.txt" the map holds ""
          // and "d", so this byte is 2. The cast keeps the low 8 bits, so values repeat after 256
          // entries.
          node.address[1] = static_cast<std::uint8_t>(ids.size());
        }
        node.name_hash = name_hash_lowercase(name);
        auto id = add_child_node(state, repository, ids[parent], name, node);
        EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().to_string());
        // A failed add is recorded as id 0, so entries below it would go to the root, in a test
        // already marked as failed.
        ids[prefix] = id ? *id : 0;
      }
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
  }
  return ids;
}

// A new state of `paths` with the given header values, written; returns its signature.
inline error_set::Hash write_state(const Repository& repository,
                                   const std::vector<std::string>& paths, std::uint64_t number = 1,
                                   const error_set::Hash& parent = {},
                                   const error_set::Hash& merged = {},
                                   const error_set::Hash& metadata = {}) {
  auto state = new_empty_state();
  add_paths(*state, repository, paths);
  {
    // The write guard is dropped at the end of this block, before the state is marked and written.
    auto d = state->data.write();
    d->set_revision_number(number);
    d->set_hash_at(StateData::kParentAt, parent);
    d->set_other_parent(merged);
    d->set_hash_at(StateData::kMetadataAt, metadata);
  }
  state_mark_modified(*state);
  auto written = write_revision_state(*state, repository);
  EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().to_string());
  return written ? *written : error_set::Hash{};
}

// The events of a call: name and payload in order.
struct CapturedEvents {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;

  std::shared_ptr<ExecutionContext> context() {
    auto c = std::make_shared<ExecutionContext>();
    // The context keeps a raw `this`, so the recorder must outlive the calls that emit through it.
    // The lock lets several threads emit.
    c->emit = [this](std::string_view name, std::string_view payload) {
      std::lock_guard l(mu);
      events.emplace_back(std::string(name), std::string(payload));
    };
    return c;
  }
  std::vector<std::string> names() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.first);
    return out;
  }
  // Matches the name exactly and keeps the order of emission; no match gives an empty list.
  std::vector<std::string> payloads(std::string_view name) {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& e : events)
      if (e.first == name) out.push_back(e.second);
    return out;
  }
};

// Branch records in memory, as the branch record code keeps them on disk.
struct MemoryBranches {
  std::mutex mu;
  std::map<RepositoryId, MetadataBytes> metadata;
  std::map<RepositoryId, error_set::Hash> heads;
  // Keyed by record key and branch, so one branch can hold hashes under several keys.
  std::map<std::pair<std::string, RepositoryId>, error_set::Hash> records;
  std::map<std::string, RepositoryId> names;
  // Accepted updates in call order, dry runs included; one refused for its name is not recorded.
  std::vector<BranchUpdate> updates;

  // Sets no head, so load_branch_head answers nullopt until write_branch_head stores one. Without
  // `parent` neither the parent nor the branch-point entry is written.
  void add(const RepositoryId& id, const std::string& name,
           const std::optional<std::pair<RepositoryId, error_set::Hash>>& parent = std::nullopt) {
    MetadataBytes m;
    EXPECT_TRUE(metadata_set_text(m, "name", name).has_value());
    if (parent) {
      EXPECT_TRUE(metadata_blob_set(m, "parent", parent->first, 3).has_value());
      EXPECT_TRUE(metadata_blob_set(m, "branch-point", parent->second.bytes, 4).has_value());
    }
    std::lock_guard l(mu);
    metadata[id] = std::move(m);
    names[name] = id;
  }
  // The callbacks work on this object's maps under `mu`, so it must outlive each copy of the
  // returned services.
  BranchServices services() {
    BranchServices s;
    s.update_branch = [this](const Repository&, const BranchUpdate& u) -> RepositoryResult<void> {
      std::lock_guard l(mu);
      // A name is refused when another id owns it; an update that repeats a branch's own name
      // passes.
      if (auto it = names.find(u.name); it != names.end() && it->second != u.id)
        return std::unexpected(
            error_set::RepositoryError::make(error_set::kinds::BranchAlreadyExists{u.name}));
      updates.push_back(u);
      if (!u.dry_run) {
        MetadataBytes m;
        EXPECT_TRUE(metadata_set_text(m, "name", u.name).has_value());
        // emplace leaves metadata that is already there, while the name entry is set regardless. A
        // second name for one id therefore leads to it too, and the metadata keeps the earlier
        // name.
        metadata.emplace(u.id, std::move(m));
        names[u.name] = u.id;
      }
      return {};
    };
    s.load_branch = [this](const Repository&,
                           std::string_view text) -> RepositoryResult<RepositoryId> {
      std::lock_guard l(mu);
      // Names are tried before ids, so a branch named like another branch's hex id wins.
      if (auto it = names.find(std::string(text)); it != names.end()) return it->second;
      for (const auto& [id, m] : metadata) {
        (void)m;
        if (facilities::text::hex_encode(id) == text) return id;
      }
      return std::unexpected(
          error_set::RepositoryError::make(error_set::kinds::BranchNotFound{std::string(text)}));
    };
    s.write_branch_head = [this](const Repository&, const RepositoryId& b,
                                 const error_set::Hash& previous, const error_set::Hash& head,
                                 bool) -> RepositoryResult<void> {
      std::lock_guard l(mu);
      const auto it = heads.find(b);
      // A branch with no head counts as having the default hash, so its first write must pass that
      // as `previous`. With head A stored, a write from B to C is refused and A stays.
      const error_set::Hash stored = it == heads.end() ? error_set::Hash{} : it->second;
      if (stored != previous)
        return std::unexpected(error_set::RepositoryError::from_message("branch head changed"));
      heads[b] = head;
      return {};
    };
    s.restore_name_to_id = [this](const Repository&, std::string_view name,
                                  const RepositoryId& b) -> RepositoryResult<void> {
      std::lock_guard l(mu);
      // Takes the name over without asking who holds it, unlike update_branch.
      names[std::string(name)] = b;
      return {};
    };
    s.store_branch_last_sync = [this](const Repository&, const RepositoryId& b,
                                      const error_set::Hash& revision) -> RepositoryResult<void> {
      std::lock_guard l(mu);
      records[{"branch-last-sync", b}] = revision;
      return {};
    };
    s.find_branch_by_name = [this](const Repository&,
                                   std::string_view name) -> std::optional<RepositoryId> {
      std::lock_guard l(mu);
      auto it = names.find(std::string(name));
      if (it == names.end()) return std::nullopt;
      return it->second;
    };
    s.load_branch_head = [this](const Repository&,
                                const RepositoryId& b) -> std::optional<error_set::Hash> {
      std::lock_guard l(mu);
      auto it = heads.find(b);
      if (it == heads.end()) return std::nullopt;
      return it->second;
    };
    s.load_branch_metadata = [this](const Repository&,
                                    const RepositoryId& b) -> RepositoryResult<MetadataBytes> {
      std::lock_guard l(mu);
      auto it = metadata.find(b);
      if (it == metadata.end())
        return std::unexpected(
            error_set::RepositoryError::make(error_set::kinds::BranchNotFound{"?"}));
      return it->second;
    };
    s.load_branch_record =
        [this](const Repository&, std::string_view key,
               const RepositoryId& b) -> RepositoryResult<std::optional<error_set::Hash>> {
      std::lock_guard l(mu);
      auto it = records.find({std::string(key), b});
      // An absent record is a successful empty answer, whereas load_branch_metadata reports an
      // absent branch as an error.
      if (it == records.end()) return std::optional<error_set::Hash>();
      return std::optional<error_set::Hash>(it->second);
    };
    return s;
  }
};

// A connection whose revision service is a scripted one.
class ScriptedConnection final : public RemoteConnection {
 public:
  explicit ScriptedConnection(std::shared_ptr<revision_fakes::FakeRevisionService> service)
      : service_(std::move(service)) {}
  std::string remote_url() const override { return "vorn://remote.test"; }
  std::string identity() const override { return "tester"; }
  std::shared_ptr<transport::RevisionClient> revision_service(
      const storage::Partition&) const override {
    // The partition is ignored, so requests for different repositories reach the same fake.
    return service_;
  }

 private:
  std::shared_ptr<revision_fakes::FakeRevisionService> service_;
};

// A copy of `r` connected to `service`.
inline SharedRepository connected_to(const SharedRepository& r,
                                     std::shared_ptr<revision_fakes::FakeRevisionService> service) {
  // Copying the struct leaves `r` with its own connection; members held by shared pointer are
  // shared by both handles.
  auto copy = std::make_shared<Repository>(*r);
  copy->connection = ConnectionSlot::established(std::make_shared<ScriptedConnection>(service));
  return copy;
}

}  // namespace vorn::revision::test
