#include "qm2-vcs/vorn_records.hpp"

#include <gtest/gtest.h>

#include "qm2-vcs/vorn_failure.hpp"

namespace {

using namespace qm2::vcs;

TEST(VornErrorClass, AnswersByCodeAndMessage) {
  struct Case {
    std::int32_t code;
    const char* message;
    const char* user;
    const char* category;
    const char* vorn_code;
  } cases[] = {
      {22, "vorn op failed (status 22)",
       "Somebody else has pushed since you last synced \u2014 pull and try again", "vorn", "22"},
      {3, "vorn op failed (status 3)", "vorn op failed (status 3)", "vorn", "3"},
      {12, "token expired for host", "token expired for host", "not_authenticated", "12"},
      {-2, "vorn op failed (status -2)", "vorn op failed (status -2)", "needs_sync_reconnect",
       "-2"},
      {7, "vorn op failed (status", "Not authorized to access repository", "not_authorized", "7"},
      {30, "vorn op failed (status 30)", "Operation requires write access", "not_authorized", "30"},
      {5, "vorn op failed (statu", "vorn op failed (statu", "vorn", "5"},
  };
  for (const Case& c : cases) {
    VornErrorClass k(c.code, c.message);
    EXPECT_EQ(k.user_message(), c.user) << c.code;
    EXPECT_EQ(k.category(), c.category) << c.code;
    EXPECT_EQ(k.metadata(), (std::map<std::string, std::string>{{"vorn_code", c.vorn_code}}));
    EXPECT_FALSE(k.retriable());
  }
  UncommittedChanges u(39, "Commit or revert your changed files before syncing");
  EXPECT_EQ(u.category(), "uncommitted_changes");
  EXPECT_EQ(u.user_message(), "Commit or revert your changed files before syncing");
  EXPECT_EQ(u.metadata().at("vorn_code"), "39");
  VcsErrorKind e{VcsErrorKind::CommandFailed{
      22, "vorn op failed (status 22)",
      std::make_shared<VornErrorClass>(22, "vorn op failed (status 22)")}};
  EXPECT_EQ(vcs_error_class(e), "other");
  EXPECT_EQ(
      vcs_error_debug(e),
      R"d(CommandFailed { exit_code: 22, stderr: "vorn op failed (status 22)", classification: Some(VornErrorClass { code: 22, message: "vorn op failed (status 22)" }) })d");
}

TEST(VornRecords, IdentityDomainsAreSplitAndTrimmed) {
  VornEvent e = VornAuthIdentityEvent{"https://auth",
                                      "res",
                                      "user-1",
                                      "  a.example , ,\xC2\xA0"
                                      "b.example\t,",
                                      99,
                                      "secret"};
  auto r = identity_from_event(e);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->authorized_domains, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(r->user_id, "user-1");
  EXPECT_EQ(r->expires, 99);
  VornEvent empty = VornAuthIdentityEvent{};
  EXPECT_TRUE(identity_from_event(empty)->authorized_domains.empty());
  EXPECT_FALSE(identity_from_event(VornEvent{VornOtherEvent{7}}));
}

TEST(VornRecords, DiffEventsByAction) {
  VornDiffFileEvent base;
  base.path = "a.txt";
  base.old_address.hash.fill(0xab);
  base.new_address.hash.fill(0x01);
  base.new_is_file = true;
  std::string old_text;
  for (int i = 0; i < 32; ++i) old_text += "ab";
  std::string new_text;
  for (int i = 0; i < 32; ++i) new_text += "01";

  VornDiffFileEvent added = base;
  added.action = 1;
  EXPECT_EQ(changed_path_from_diff_event(added),
            (ChangedPathRecord{"a.txt", new_text, std::nullopt, std::nullopt, 0}));
  VornDiffFileEvent removed = base;
  removed.action = 2;
  removed.old_is_file = true;
  removed.new_is_file = false;
  removed.from_path = "old.txt";
  EXPECT_EQ(changed_path_from_diff_event(removed),
            (ChangedPathRecord{"a.txt", std::nullopt, old_text, "old.txt", 2}));
  VornDiffFileEvent changed = base;
  changed.action = 0;
  EXPECT_EQ(changed_path_from_diff_event(changed)->change, 1);
  VornDiffFileEvent folder = base;
  folder.new_is_file = false;
  EXPECT_FALSE(changed_path_from_diff_event(folder));
  // A folder replaced by a file: the folder's deletion is no file's, the file's addition is;
  // a file replaced by a folder the other way round.
  VornDiffFileEvent folder_gone = base;
  folder_gone.action = 2;
  EXPECT_FALSE(changed_path_from_diff_event(folder_gone));
  EXPECT_TRUE(changed_path_from_diff_event(added));
  VornDiffFileEvent folder_new = base;
  folder_new.action = 1;
  folder_new.old_is_file = true;
  folder_new.new_is_file = false;
  EXPECT_FALSE(changed_path_from_diff_event(folder_new));
  removed.new_is_file = true;
  EXPECT_EQ(changed_path_from_diff_event(removed)->change, 2);

  EXPECT_FALSE(changed_path_from_entry({"p", std::nullopt}, true));
  EXPECT_EQ(changed_path_from_entry({"p", "oid"}, true),
            (ChangedPathRecord{"p", std::nullopt, "oid", std::nullopt, 1}));
  EXPECT_EQ(changed_path_from_entry({"p", "oid"}, false),
            (ChangedPathRecord{"p", "oid", std::nullopt, std::nullopt, 0}));
}

TEST(VornRecords, BranchesPushesDumpsAndStatus) {
  VornBranchListEntryEvent b;
  b.id.fill(0x0f);
  b.latest.fill(0xff);
  b.name = "main";
  b.created = -1;
  b.location = 2;
  auto br = branch_entry_from_event(b);
  EXPECT_EQ(br->created, -1);
  std::string id_hex;
  for (int i = 0; i < 16; ++i) id_hex += "0f";
  EXPECT_EQ(br->id, id_hex);
  EXPECT_EQ(br->latest, std::string(64, 'f'));
  b.created = 1999;
  EXPECT_EQ(branch_entry_from_event(b)->created, 1);

  std::atomic<bool> seen{false};
  VornPushEndEvent p;
  p.new_remote_revision_number = 7;
  std::vector<VornEvent> buffer{VornOtherEvent{}, p, VornOtherEvent{}};
  auto pushed = collect_records(
      buffer, [&](const VornEvent& e) { return pushed_revision_from_event(e, seen); });
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].revision_number, 7u);
  EXPECT_FALSE(seen.load());
  p.fast_forward_merged = true;
  (void)pushed_revision_from_event(p, seen);
  p.fast_forward_merged = false;
  (void)pushed_revision_from_event(p, seen);
  EXPECT_TRUE(seen.load());
  EXPECT_TRUE(
      collect_records(std::vector<VornEvent>{VornOtherEvent{}}, dump_node_from_event).empty());

  auto node = dump_node_from_event(VornDumpNodeEvent{"n", 3, 1, 2, 0755, 10, 4, "t"});
  EXPECT_EQ(node->id, 3u);
  EXPECT_EQ(node->type_data, "t");

  struct StatusCase {
    std::uint32_t action;
    bool staged, unresolved;
    std::uint8_t state;
  } statuses[] = {{1, true, false, 2},  {1, false, false, 6}, {2, false, false, 3},
                  {3, false, false, 4}, {4, false, false, 5}, {9, false, false, 1},
                  {2, false, true, 8}};
  for (const StatusCase& c : statuses) {
    VornStatusFileEvent s;
    s.action = c.action;
    s.flag_staged = c.staged;
    s.flag_conflict_unresolved = c.unresolved;
    EXPECT_EQ(status_file_from_event(s)->state, c.state) << c.action;
  }
  for (auto [type, node_type] : {std::pair{0u, 1}, {1u, 0}, {2u, 3}}) {
    VornStatusFileEvent s;
    s.type = type;
    EXPECT_EQ(status_file_from_event(s)->node_type, node_type);
  }
}

}  // namespace
