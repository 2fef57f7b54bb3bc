/*
 * Exercises the records that each working copy, or instance, keeps in the repository's mutable
 * store: its registration and its current, branch and staged anchors. A record is found by a key
 * made from its name and the instance id, so several copies can share one store. The fixtures
 * imitate such copies by duplicating a Repository and changing its worktree and id. Older anchor
 * files in the worktree serve as a fallback for loading, and complete_write_open moves them into
 * the store.
 */
#include "vorn-revision/anchors.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "access_support.hpp"
#include "facilities/process/run.hpp"
#include "facilities/text/hex.hpp"
#include "own_global_path.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/instance.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/repository_metadata.hpp"
#include "vorn-storage/mutable_bucket.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
namespace fs = std::filesystem;
using testing_support::TempDir;

class InstanceAnchors : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = test::make_disk_repository(tree_.path());
    ASSERT_NE(repo_, nullptr);
  }
  // Another working copy of the same repository, sharing its stores.
  std::shared_ptr<Repository> other(const fs::path& worktree, std::uint8_t id_byte) {
    auto r = std::make_shared<Repository>(*repo_);
    r->worktree = worktree;
    // The byte fills the whole id, so 0x22 appears as 32 twos in text. Copies in one test need
    // different bytes, or they would share their records.
    r->instance_id.bytes.fill(id_byte);
    return r;
  }
  test::OwnGlobalPath global_;
  TempDir tree_;
  SharedRepository repo_;
};

// The keys are BLAKE3 of "hvc", the record name and the id as lowercase text, as b3sum
// computes it; the key type is part of a record's address.
TEST_F(InstanceAnchors, RecordKeysAreTheHashOfNameAndLowercaseIdText) {
  namespace proc = facilities::process;
  // Computes the expected hash with the b3sum tool, which must be installed, so the keys are
  // checked against a separate implementation. If it cannot run, the empty result makes the
  // comparison fail as well.
  auto b3sum = [](const std::string& input) {
    proc::Command command("b3sum");
    command.arg("--no-names");
    auto out = proc::run(command, input);
    EXPECT_TRUE(out);
    // The digest is 32 bytes, so its text is 64 characters; the cut drops the line end after it.
    return out ? out->out.substr(0, 64) : std::string();
  };
  InstanceId zero, mixed;
  // Gives 0x0A, 0x1B, 0x2C and so on, so the text contains letters and the case of the digits
  // matters to the hash. The cast wraps the last byte: 0x0A + 255 = 265 becomes 0x09.
  for (std::uint8_t i = 0; i < 16; ++i) mixed.bytes[i] = static_cast<std::uint8_t>(0x0A + 17 * i);
  // Collects the keys of both ids and all four names. Each new key must be absent from it, so no
  // two of the eight records share an address.
  std::vector<es::Hash> seen;
  for (const InstanceId& id : {zero, mixed}) {
    const std::string text = facilities::text::hex_encode(id.bytes);
    ASSERT_EQ(text.size(), 32u);
    ASSERT_EQ(text, [&] {
      std::string lower = text;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return lower;
    }());
    for (const char* name :
         {"anchor-current", "anchor-current-branch", "anchor-staged", "instance-metadata"}) {
      const es::Hash key = metadata_address_for_id(name, id);
      EXPECT_EQ(facilities::text::hex_encode(key.bytes), b3sum(std::string("hvc") + name + text))
          << name;
      EXPECT_EQ(std::count(seen.begin(), seen.end(), key), 0) << name;
      seen.push_back(key);
    }
    EXPECT_EQ(instance_key(id), metadata_address_for_id("instance-metadata", id));
  }
  // The registration's key read as an untyped record finds nothing.
  es::Hash value;
  value.bytes.fill(0x42);
  ASSERT_TRUE(
      repo_->mutable_store->store(repo_->partition(), instance_key(mixed), value,
                                  static_cast<std::uint32_t>(storage::MutableKeyType::instance)));
  // Reading with the right type first proves that the record is there, so the miss below can only
  // come from the key type.
  EXPECT_EQ(
      *repo_->mutable_store->get(repo_->partition(), instance_key(mixed),
                                 static_cast<std::uint32_t>(storage::MutableKeyType::instance)),
      value);
  auto untyped = repo_->mutable_store->get(repo_->partition(), instance_key(mixed), 0);
  ASSERT_FALSE(untyped.has_value());
  EXPECT_EQ(untyped.error().kind(), es::Kind::AddressNotFound);
}

TEST_F(InstanceAnchors, RegistrationRecordsReadBack) {
  auto r = other(tree_.path(), 0);
  // The bytes count from 1 to 16, so the stored text 0102...0f10 shows their order as well as
  // their values.
  for (std::uint8_t i = 0; i < 16; ++i) r->instance_id.bytes[i] = static_cast<std::uint8_t>(i + 1);
  ASSERT_TRUE(register_instance(*r).has_value());
  auto value = r->mutable_store->get(r->partition(), instance_key(r->instance_id), 6);
  ASSERT_TRUE(value.has_value());
  // The stored value is itself the hash of a blob, so a registration is read in two steps: key to
  // hash, then hash to record.
  auto record = read_repository_blob(*r, *value);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(metadata_get_text(*record, "instance-id").value(), "0102030405060708090a0b0c0d0e0f10");
  auto info = read_instance_info(*r, *value);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->instance_id, r->instance_id);
  // The path is kept in normalized form, so it has to be compared with a normalized path.
  EXPECT_EQ(info->path, normalize_path(tree_.path().string()));
  EXPECT_GT(info->created, 0u);

  // Damaged or foreign records read with zero fields rather than failing.
  struct Case {
    const char* name;
    std::string id_text;
    bool with_path;
    bool created_as_text;
  };
  // A usable id has exactly 32 hexadecimal digits. The first two rows miss that by one on either
  // side, and the third has the right length but ends in "g". The last row has a good id, no path,
  // and text where a number belongs.
  const Case cases[] = {
      {"31 digits", std::string(31, 'a'), true, false},
      {"33 digits", std::string(33, 'a'), true, false},
      {"not hexadecimal", std::string(31, 'a') + "g", true, false},
      {"no path, created not a number", "0102030405060708090a0b0c0d0e0f10", false, true},
  };
  for (const auto& c : cases) {
    MetadataBytes m;
    ASSERT_TRUE(metadata_set_text(m, "instance-id", c.id_text).has_value());
    if (c.with_path) {
      ASSERT_TRUE(metadata_set_text(m, "path", "/w").has_value());
    }
    if (c.created_as_text) {
      ASSERT_TRUE(metadata_set_text(m, "created", "yesterday").has_value());
    } else {
      ASSERT_TRUE(metadata_set_u64(m, "created", 5).has_value());
    }
    auto hash = write_repository_blob(*r, m);
    ASSERT_TRUE(hash.has_value());
    auto got = read_instance_info(*r, *hash);
    ASSERT_TRUE(got.has_value()) << c.name;
    const bool good_id = !c.with_path;  // only the last case has a usable id
    // Each field falls back by itself. With 31 digits, for instance, the id is zero while the path
    // is still "/w" and created is still 5.
    EXPECT_EQ(got->instance_id.is_zero(), !good_id) << c.name;
    EXPECT_EQ(got->path, c.with_path ? "/w" : "") << c.name;
    EXPECT_EQ(got->created, c.created_as_text ? 0u : 5u) << c.name;
  }
  // A hash with no blob behind it is another matter than a damaged record: there are no fields to
  // fall back on, so the read fails.
  error_set::Hash missing;
  missing.bytes.fill(0x3C);
  auto absent = read_instance_info(*r, missing);
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().to_string().starts_with("failed to deserialize instance metadata"))
      << absent.error().to_string();
}

TEST_F(InstanceAnchors, AnchorsStoreLoadAndFallBackToOlderFiles) {
  // The create anchored the branch only.
  auto current = load_current_anchor(*repo_);
  ASSERT_TRUE(current.has_value()) << current.error().to_string();
  EXPECT_EQ(current->branch[0], 0x07);
  // A revision that was never anchored loads as the zero hash and not as an error, as long as the
  // branch is known.
  EXPECT_EQ(current->revision, error_set::Hash{});

  const auto a = test::write_state(*repo_, {"a.txt"});
  const auto b = test::write_state(*repo_, {"b.txt"}, 2);
  ASSERT_TRUE(store_current_anchor(*repo_, a).has_value());
  ASSERT_TRUE(store_staged_anchor(*repo_, b).has_value());
  auto states = load_anchored_states(*repo_);
  ASSERT_TRUE(states.has_value()) << states.error().to_string();
  EXPECT_EQ(state_address(*states->current), a);
  ASSERT_NE(states->staged, nullptr);
  EXPECT_EQ(state_address(*states->staged), b);
  // Storing a current revision leaves the branch as it was, because the two are separate records.
  EXPECT_EQ(states->branch[0], 0x07);

  // A staged anchor equal to the current one, or cleared, leaves only the current state.
  ASSERT_TRUE(store_staged_anchor(*repo_, a).has_value());
  EXPECT_EQ(load_anchored_states(*repo_)->staged, nullptr);
  ASSERT_TRUE(clear_staged_anchor(*repo_).has_value());
  // A cleared anchor loads successfully and holds nothing, so callers can tell "nothing staged"
  // from a failed read.
  EXPECT_EQ(load_staged_anchor(*repo_).value(), std::nullopt);
  EXPECT_EQ(load_anchored_states(*repo_)->staged, nullptr);

  // Another working copy without entries reads the older files: revision first, then branch.
  TempDir other_tree;
  auto copy = other(other_tree.path(), 0x66);
  // This copy has neither entries nor files yet, so there is no branch to be found and the load
  // fails.
  EXPECT_FALSE(load_current_anchor(*copy).has_value());
  // The older file is 48 bytes: a 32-byte revision and then a 16-byte branch. The marks at offsets
  // 0 and 32 are the first byte of each part.
  std::string file(48, '\0');
  file[0] = 0x11;
  file[32] = 0x22;
  other_tree.write(".vorn/current", file);
  auto legacy = load_current_anchor(*copy);
  ASSERT_TRUE(legacy.has_value()) << legacy.error().to_string();
  EXPECT_EQ(legacy->revision.bytes[0], 0x11);
  EXPECT_EQ(legacy->branch[0], 0x22);
  // With 47 bytes the branch is one byte short. The file is not used in part: the load fails,
  // although the revision is complete.
  other_tree.write(".vorn/current", file.substr(0, 47));
  auto short_file = load_current_anchor(*copy);
  ASSERT_FALSE(short_file.has_value());
  EXPECT_EQ(short_file.error().to_string(), "anchor branch is missing");
  // A staged file with a zero revision means that nothing is staged.
  other_tree.write(".vorn/staged", std::string(48, '\0'));
  EXPECT_EQ(load_staged_anchor(*copy).value(), std::nullopt);
  // One byte from the literal and 47 zeros keep the length at 48, now with a revision that is not
  // zero.
  other_tree.write(".vorn/staged", "\x05" + std::string(47, '\0'));
  EXPECT_EQ(load_staged_anchor(*copy).value()->bytes[0], 0x05);

  // Without the write token nothing is written.
  auto reader = other(other_tree.path(), 0x67);
  // Only this copy loses the token. The refusal has a kind of its own, so callers can tell a
  // read-only repository from a failing store.
  reader->write_token.reset();
  auto refused = store_staged_anchor(*reader, b);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), error_set::Kind::WriteRequired);
}

TEST_F(InstanceAnchors, OtherInstancesOnTheBranchAreReported) {
  RepositoryId b{}, c{};
  b[0] = 0xB0;
  c[0] = 0xC0;
  TempDir second_tree, third_tree, gone_tree, zero_tree;
  struct Copy {
    fs::path tree;
    std::uint8_t id;
    std::optional<RepositoryId> branch;
  };
  // This directory is never created, so the instance registered for it looks like a working copy
  // that was deleted.
  const fs::path gone = gone_tree.path() / "removed";
  // Only the second row may be reported. The first is the instance that asks, the third is on
  // branch c, the fourth has no worktree and the fifth has a zero branch record.
  const Copy copies[] = {
      {tree_.path(), 0, b},  // this instance (its own id is kept below)
      {second_tree.path(), 0x22, b},
      {third_tree.path(), 0x33, c},
      {gone, 0x44, b},
      {zero_tree.path(), 0x55, std::nullopt},
  };
  for (const auto& k : copies) {
    // Id 0 in the table marks this instance: it keeps the id that repo_ already has and skips the
    // registration below.
    auto r = k.id == 0 ? std::make_shared<Repository>(*repo_) : other(k.tree, k.id);
    if (k.id != 0) {
      ASSERT_TRUE(register_instance(*r).has_value());
    }
    if (k.branch) {
      ASSERT_TRUE(store_current_branch_anchor(*r, *k.branch).has_value());
    } else {
      // Writes a zero value straight under the branch record's key, so the entry exists but names
      // no branch.
      ASSERT_TRUE(r->mutable_store
                      ->store(r->partition(),
                              metadata_address_for_id("anchor-current-branch", r->instance_id),
                              error_set::Hash{}, 0)
                      .has_value());
    }
  }
  test::CapturedEvents events;
  // The report goes out as an event, so it has to run inside the context that captures events.
  with_execution_context(events.context(), [&] { report_other_instances_on_branch(*repo_, b); });
  auto sent = events.payloads(kBranchMultipleInstanceEvent);
  ASSERT_EQ(sent.size(), 1u);
  auto j = nlohmann::json::parse(sent[0]);
  EXPECT_EQ(j["branch"], "b0" + std::string(30, '0'));
  // One event lists all the instances found, in two arrays that run in parallel: entry 0 of both
  // describes the second copy.
  ASSERT_EQ(j["instanceIds"].size(), 1u);
  EXPECT_EQ(j["instanceIds"][0], std::string(32, '2'));
  EXPECT_EQ(j["instancePaths"][0], normalize_path(second_tree.path().string()));

  RepositoryId nobody{};
  nobody[0] = 0xEE;
  with_execution_context(events.context(),
                         [&] { report_other_instances_on_branch(*repo_, nobody); });
  // Captured events add up over both calls, so a count still at 1 means that the second call sent
  // nothing.
  EXPECT_EQ(events.payloads(kBranchMultipleInstanceEvent).size(), 1u);
}

}  // namespace
}  // namespace vorn::revision

namespace vorn::revision {
namespace {

// Sets up working copies that still have the older anchor files, all sharing the store of one base
// repository.
class AnchorMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = test::make_disk_repository(base_tree_.path());
    ASSERT_NE(base_, nullptr);
  }
  // A working copy of the same repository with the older anchor files and no entries of its
  // own yet.
  std::shared_ptr<Repository> copy(const TempDir& tree, std::uint8_t id_byte) {
    auto r = std::make_shared<Repository>(*base_);
    r->worktree = tree.path();
    r->instance_id.bytes.fill(id_byte);
    return r;
  }
  // Builds a 48-byte anchor file with one marked byte at the start of the revision and one at the
  // start of the branch, at offset 32.
  static std::string anchor_file(std::uint8_t first, std::uint8_t branch) {
    std::string file(48, '\0');
    file[0] = static_cast<char>(first);
    file[32] = static_cast<char>(branch);
    return file;
  }
  test::OwnGlobalPath global_;
  TempDir base_tree_;
  SharedRepository base_;
};

TEST_F(AnchorMigration, FilesFillOnlyAbsentEntriesAndGoAway) {
  struct Case {
    const char* name;
    bool entries_first;  // the instance already has newer entries
  };
  std::uint8_t id = 0x40;
  for (const Case& c : {Case{"entries absent", false}, Case{"newer entries kept", true}}) {
    SCOPED_TRACE(c.name);
    TempDir tree;
    // The id goes up each round (0x41, then 0x42) because both rounds use the same store. With one
    // id, the second would find the entries left by the first.
    auto r = copy(tree, ++id);
    error_set::Hash newer_revision, newer_staged;
    // These bytes differ from the ones in the files, so the values loaded at the end show which
    // source won.
    newer_revision.bytes.fill(0x91);
    newer_staged.bytes.fill(0x92);
    RepositoryId newer_branch;
    newer_branch.fill(0x93);
    if (c.entries_first) {
      ASSERT_TRUE(store_current_branch_anchor(*r, newer_branch));
      ASSERT_TRUE(store_current_anchor(*r, newer_revision));
      ASSERT_TRUE(store_staged_anchor(*r, newer_staged));
    }
    tree.write(".vorn/current", anchor_file(0x11, 0x22));
    tree.write(".vorn/staged", anchor_file(0x33, 0));
    // Opening for writing does the move: it fills absent entries from the files and then removes
    // the files.
    ASSERT_TRUE(complete_write_open(*r));
    // The files go even when the existing entries were kept, so their older values cannot turn up
    // in a later fallback.
    EXPECT_FALSE(fs::exists(tree.path() / ".vorn/current"));
    EXPECT_FALSE(fs::exists(tree.path() / ".vorn/staged"));
    auto current = load_current_anchor(*r);
    auto staged = load_staged_anchor(*r);
    // The staged anchor is checked twice, once for a successful load and once for a value, before
    // it is dereferenced below.
    ASSERT_TRUE(current && staged && *staged);
    if (c.entries_first) {
      EXPECT_EQ(current->revision, newer_revision);
      EXPECT_EQ(current->branch, newer_branch);
      EXPECT_EQ(**staged, newer_staged);
    } else {
      EXPECT_EQ(current->revision.bytes[0], 0x11);
      EXPECT_EQ(current->branch[0], 0x22);
      EXPECT_EQ((*staged)->bytes[0], 0x33);
    }
  }
}

TEST_F(AnchorMigration, AShortCurrentFileFailsTheOpenAndStays) {
  TempDir tree;
  auto r = copy(tree, 0x50);
  tree.write(".vorn/current", anchor_file(0x11, 0x22).substr(0, 47));
  tree.write(".vorn/staged", anchor_file(0x33, 0));
  auto opened = complete_write_open(*r);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().to_string().starts_with("Failed to deserialize repository anchor"))
      << opened.error().to_string();
  EXPECT_TRUE(fs::exists(tree.path() / ".vorn/current"));
  // The staged file is well formed, yet it stays too: the bad current file fails the open before
  // either file is removed, so both are still there for a later open.
  EXPECT_TRUE(fs::exists(tree.path() / ".vorn/staged"));
}

}  // namespace
}  // namespace vorn::revision
