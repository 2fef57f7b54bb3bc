// The branch list a local action reads without asking the server: main's upstream and sync flag
// are the ones a list that asks the server gives, while the server is as it was last heard.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <tuple>
#include <variant>

#include "facilities/process/run.hpp"
#include "facilities/text/hex.hpp"
#include "forked_repo.hpp"
#include "qm2-vorn-service/actions/branches.hpp"
#include "qm2-vorn-service/actions/submit.hpp"
#include "qm2-vorn/ops/branch_list.hpp"
#include "qm2-vorn/ops/sync.hpp"
#include "service_test_support.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"

namespace qm2::vorn_service {
namespace {

namespace fs = std::filesystem;
namespace vb = vorn_backend;
using test::commit_file;
using test::status_of;
using vb::test::VornRepo;

using test::error_text;

// A repository of the loopback remote whose main holds one pushed revision, and a branch
// "feature" the server does not know; the copy is on main.
struct OnServer {
  vorn::testing::LoopbackRemote remote;
  std::string url = remote.address() + "/team/project";
  std::string id = "5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b";
  std::string list = vorn::testing::LoopbackRemote::kRevision + "BranchList";
  VornRepo repo{url, id, true};

  OnServer() {
    commit_file(repo, "a.txt", "base\n", "base");
    repo.push();
    test::make_branch(repo, "feature");
    test::switch_to(repo, "main");
  }
  ~OnServer() { remote.server().release_held(); }

  // From here on the server takes every branch list and never answers it.
  void go_silent() {
    vorn::testing::Reply held;
    held.hold = true;
    for (int i = 0; i < 8; ++i) remote.server().script(list, held);
    lists_before = remote.server().calls(list).size();
  }
  std::size_t lists_since_silent() { return remote.server().calls(list).size() - lists_before; }

  // What the server holds as the head of the branch `branch_id`; empty when it has none.
  std::string server_head(const std::string& branch_id) {
    std::array<std::uint8_t, 16> repository{}, branch{};
    if (!facilities::text::hex_decode_into(id, repository) ||
        !facilities::text::hex_decode_into(branch_id, branch))
      return "";
    const auto held = remote.branch(vorn::testing::partition_of(repository), branch);
    return held ? facilities::text::hex_encode(held->latest.bytes) : "";
  }

  std::size_t lists_before = 0;
};

struct Main {
  std::optional<std::string> upstream;
  std::optional<bool> out_of_sync;
  friend bool operator==(const Main&, const Main&) = default;
};

void PrintTo(const Main& m, std::ostream* out) {
  *out << "upstream " << m.upstream.value_or("(none)") << ", out_of_sync "
       << (m.out_of_sync ? (*m.out_of_sync ? "true" : "false") : "(none)");
}

Main listed_main(const VornProjectService& service) {
  for (const auto& b : service.state()->branches.get().value_or(std::vector<vcs::BranchInfo>{}))
    if (b.name == "main") return {b.upstream, b.out_of_sync};
  ADD_FAILURE() << "main is not listed";
  return {};
}

// What a list that asks the server gives for main: the server holds it, so it is its upstream,
// out of sync exactly when the server's head is not the local one.
Main asked_main(OnServer& at) {
  std::string id, latest;
  auto local = vb::branch_list(at.repo.root(), "me", vb::fresh_op_context());
  EXPECT_TRUE(local) << error_text(local.error());
  if (local)
    for (const auto& e : *local)
      if (e.name == "main") id = e.id, latest = e.latest;
  const std::string held = at.server_head(id);
  EXPECT_FALSE(held.empty()) << "the server holds no main";
  return {"main", held != latest};
}

// Another client of the server commits on main and pushes; its new head.
std::string push_main_elsewhere(OnServer& at) {
  VornRepo theirs(at.url, at.id);
  auto env = vb::new_vorn_environment();
  auto synced = vb::sync(vb::fresh_op_context(), theirs.root(), *env, std::nullopt, false, false);
  EXPECT_TRUE(synced) << error_text(synced.error());
  commit_file(theirs, "b.txt", "theirs\n", "theirs");
  theirs.push();
  return status_of(theirs).revision;
}

struct BeforeSilence {
  const char* name;
  // Leaves the service with its list loaded the way the case says.
  std::function<void(OnServer&, VornProjectService&)> run;
};

const BeforeSilence kBefore[] = {
    // The heads were kept; another client then pushed main, and a list that asked showed it.
    {"kept heads, then main pushed elsewhere",
     [](OnServer& at, VornProjectService& service) {
       ASSERT_TRUE(service.load_branches(ServerBranches::asked_and_kept));
       push_main_elsewhere(at);
       ASSERT_TRUE(service.load_branches(ServerBranches::asked));
       ASSERT_EQ(listed_main(service), (Main{"main", true}));
     }},
    // The same, with the new head learned by the history's own server query, not by a list.
    {"kept heads, then main pushed elsewhere and read by the history",
     [](OnServer& at, VornProjectService& service) {
       ASSERT_TRUE(service.load_branches(ServerBranches::asked_and_kept));
       const std::string theirs = push_main_elsewhere(at);
       ASSERT_TRUE(service.load_history());
       ASSERT_EQ(service.state()->remote_head(status_of(at.repo).branch_id), theirs);
     }},
    // A first open lists with the server's answer and keeps no heads.
    {"heads never kept",
     [](OnServer&, VornProjectService& service) {
       ASSERT_TRUE(service.state()->remote_heads_snapshot().empty());
       ASSERT_TRUE(service.load_branches(ServerBranches::asked));
       ASSERT_EQ(listed_main(service), (Main{"main", false}));
     }},
};

struct LocalAction {
  const char* name;
  std::function<void(VornProjectService&)> run;
};

const LocalAction kActions[] = {
    {"new branch",
     [](VornProjectService& service) {
       auto done = branch_create_op(service, vb::fresh_op_context(), "side", true);
       ASSERT_TRUE(done) << error_text(done.error());
     }},
    {"switch",
     [](VornProjectService& service) {
       auto done = switch_branch(service, "feature", vb::fresh_op_context());
       ASSERT_TRUE(done) << error_text(done.error());
     }},
};

void PrintTo(const BeforeSilence& before, std::ostream* out) { *out << before.name; }
void PrintTo(const LocalAction& action, std::ostream* out) { *out << action.name; }

class LocalActionList : public ::testing::TestWithParam<std::tuple<BeforeSilence, LocalAction>> {};

TEST_P(LocalActionList, ListsMainAsAnAskedListWould) {
  const auto& [before, action] = GetParam();
  OnServer at;
  auto service = open_vorn_service(at.repo.root());
  before.run(at, *service);
  if (::testing::Test::HasFatalFailure()) return;
  const Main asked = asked_main(at);

  at.go_silent();
  action.run(*service);
  EXPECT_EQ(at.lists_since_silent(), 0u) << "the silent server was asked for its list";
  EXPECT_EQ(listed_main(*service), asked);
  EXPECT_EQ(asked_main(at), asked) << "the server or main moved";
}

std::string case_name(const char* text) {
  std::string name;
  bool upper = true;
  for (const char c : std::string(text)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalActionList,
                         ::testing::Combine(::testing::ValuesIn(kBefore),
                                            ::testing::ValuesIn(kActions)),
                         [](const auto& info) {
                           return case_name(std::get<0>(info.param).name) + "_" +
                                  case_name(std::get<1>(info.param).name);
                         });

VornBranchEntry server_branch(const std::string& name, char id, char latest) {
  VornBranchEntry e;
  e.id = std::string(32, id);
  e.name = name;
  e.latest = std::string(64, latest);
  e.creator = "ann";
  e.created = 1700000000;
  e.location = 1;
  return e;
}

// The answer one state keeps is the one another state of the same project reads, until that
// one hears a newer answer; a push noted since, or a single head heard since, lies over it.
TEST(ServerAnswerFile, TheNewestAnswerOfTheProjectIsReadByEveryState) {
  VornRepo repo;
  VornServiceState first(repo.root()), second(repo.root());
  EXPECT_FALSE(first.last_server_answer());

  first.remember_server_answer(
      {server_branch("main", 'a', '1'), server_branch("déjà vu", 'b', '2')});
  auto seen = second.last_server_answer();
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->branches.size(), 2u);
  EXPECT_EQ(seen->branches[1].name, "déjà vu");
  EXPECT_EQ(seen->branches[1].latest, std::string(64, '2'));
  EXPECT_EQ(seen->branches[1].location, 1);
  EXPECT_EQ(seen->branches[1].creator, "ann");
  EXPECT_EQ(seen->branches[1].created, 1700000000);

  second.remember_server_answer({server_branch("main", 'a', '3')});
  second.note_pushed_head(std::string(32, 'a'), std::string(64, '4'));
  second.note_pushed_head(std::string(32, 'a'), std::string(64, '0'));  // a null head: ignored
  second.set_remote_head(std::string(32, 'c'), std::string(64, '6'));   // heard since, one head
  for (const VornServiceState* state : {&first, &second}) {
    auto newest = state->last_server_answer();
    ASSERT_TRUE(newest);
    ASSERT_EQ(newest->branches.size(), 1u);
    EXPECT_EQ(newest->branches[0].latest, std::string(64, '3'));
    EXPECT_EQ(newest->since,
              (std::map<std::string, std::string>{{std::string(32, 'a'), std::string(64, '4')},
                                                  {std::string(32, 'c'), std::string(64, '6')}}));
  }
  first.remember_server_answer({server_branch("main", 'a', '5')});
  auto newest = second.last_server_answer();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->branches.at(0).latest, std::string(64, '5'));
  EXPECT_TRUE(newest->since.empty()) << "an answer heard after the push replaces it";
}

// A file that does not read as an answer is no answer: the process's own stands.
TEST(ServerAnswerFile, AFileThatIsNoAnswerLeavesTheProcesssOwn) {
  const char* const kNotAnswers[] = {
      "",
      "not json",
      R"({"heard":5,"branches":[)",
      R"({"heard":"5","branches":[],"since":{}})",
      R"({"heard":5,"branches":{},"since":{}})",
      R"({"heard":5,"branches":[],"since":[]})",
      R"({"heard":5,"branches":[{"id":"a","name":"main","latest":"1","creator":"c","created":1,"current":false}],"since":{}})",
      R"({"heard":5,"branches":[{"id":"a","name":"main","latest":"1","creator":"c","created":1,"current":false,"location":300}],"since":{}})",
      R"({"heard":5,"branches":[],"since":{"a":7}})",
  };
  for (const char* text : kNotAnswers) {
    SCOPED_TRACE(text);
    VornRepo repo;
    VornServiceState state(repo.root());
    const auto path = server_answer_path(repo.root());
    ASSERT_TRUE(path);
    std::ofstream(*path, std::ios::binary | std::ios::trunc) << text;
    EXPECT_FALSE(read_server_answer(repo.root()));
    EXPECT_FALSE(state.last_server_answer());
    state.remember_server_answer({server_branch("main", 'a', '1')});
    std::ofstream(*path, std::ios::binary | std::ios::trunc) << text;
    auto own = state.last_server_answer();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->branches.size(), 1u);
  }
}

// The other process: opens the project at QM_LAST_HEARD_CHILD_ROOT, commits a file on main and
// pushes it, as a second window does.
constexpr const char* kChildRoot = "QM_LAST_HEARD_CHILD_ROOT";

TEST(LastHeardListChild, CommitAndPush) {
  const char* root = std::getenv(kChildRoot);
  if (!root) GTEST_SKIP() << "runs as a child";
  vorn::start_library();
  auto service = open_vorn_service(root);
  std::ofstream(fs::path(root) / "outside.txt") << "outside\n";
  auto committed = commit_changes(*service, vb::fresh_op_context(), "outside", {"outside.txt"});
  ASSERT_TRUE(committed) << error_text(committed.error());
  auto pushed = push_changes(*service, vb::fresh_op_context(), std::nullopt, false);
  ASSERT_TRUE(pushed) << error_text(pushed.error());
}

// Its output when it failed.
std::string commit_and_push_in_another_process(const fs::path& root) {
  facilities::process::Command cmd(fs::read_symlink("/proc/self/exe"));
  cmd.arg("--gtest_filter=LastHeardListChild.CommitAndPush");
  cmd.set_env(kChildRoot, root.string());
  cmd.unset_env("VORN_USE_SERVICE");
  auto run = facilities::process::run(cmd);
  if (!run) return run.error().message;
  if (run->out.find("[  PASSED  ] 1 test.") == std::string::npos) return run->out + run->err;
  return "";
}

// A head another process of the project pushed is the server's: the list read after it moved
// shows main in sync, and asks no server for it.
TEST(LastHeardList, AHeadAnotherProcessPushedIsListedInSync) {
  OnServer at;
  auto service = open_vorn_service(at.repo.root());
  ASSERT_TRUE(service->load_branches(ServerBranches::asked_and_kept));
  ASSERT_EQ(listed_main(*service), (Main{"main", false}));
  const std::string head_before = status_of(at.repo).revision;

  ASSERT_EQ(commit_and_push_in_another_process(at.repo.root()), "");
  ASSERT_NE(status_of(at.repo).revision, head_before) << "the other process committed nothing";
  const Main asked = asked_main(at);
  ASSERT_EQ(asked, (Main{"main", false}));

  at.go_silent();
  ASSERT_TRUE(service->reload_moved_heads());
  EXPECT_EQ(at.lists_since_silent(), 0u) << "the silent server was asked for its list";
  EXPECT_EQ(listed_main(*service), asked);
}

// How this process sends main's new revision to the server.
struct Upload {
  const char* name;
  std::function<void(VornProjectService&, OnServer&)> run;
};

const Upload kUploads[] = {
    // A commit, then a push of the checked-out branch.
    {"commit then push",
     [](VornProjectService& service, OnServer& at) {
       at.repo.write("b.txt", "b\n");
       auto committed = commit_changes(service, vb::fresh_op_context(), "b", {"b.txt"});
       ASSERT_TRUE(committed) << error_text(committed.error());
       auto pushed = push_changes(service, vb::fresh_op_context(), std::nullopt, false);
       ASSERT_TRUE(pushed) << error_text(pushed.error());
     }},
    // A submit, which pushes the branch it committed to by its id.
    {"submit",
     [](VornProjectService& service, OnServer& at) {
       at.repo.write("b.txt", "b\n");
       auto submitted =
           submit_changes(service, vb::fresh_op_context(), "b", {"b.txt"}, false, nullptr);
       ASSERT_TRUE(submitted) << error_text(submitted.error());
       ASSERT_TRUE(std::holds_alternative<SubmitOutcome::Pushed>(submitted->value))
           << submit_outcome_json(*submitted).dump();
     }},
};

void PrintTo(const Upload& upload, std::ostream* out) { *out << upload.name; }

class PushedHead : public ::testing::TestWithParam<Upload> {};

// The server takes a push and then answers nothing more: no branch list, and every branch query
// unavailable. The list a local action reads next has main at the pushed head, as the server
// holds it.
TEST_P(PushedHead, OutlivesTheListsThatFailedAfterIt) {
  OnServer at;
  auto provider = std::make_shared<vb::VornProvider>(vb::new_vorn_environment());
  const std::size_t pushes_before = at.remote.pushes().size();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  ServiceSeams seams;
  // The push's own list of the heads is the first ask after it: from there the server stops.
  seams.remote_branches =
      [provider, stopped, pushes_before, &at](
          const fs::path& root,
          const OpContext& ctx) -> std::expected<std::vector<VornBranchEntry>, vcs::VcsErrorKind> {
    if (!stopped->load() && at.remote.pushes().size() == pushes_before)
      return provider->list_remote_branches(root, ctx);
    if (!stopped->exchange(true))
      at.remote.fail_next("BranchGet", grpc::StatusCode::UNAVAILABLE, "gone", 1000);
    return std::unexpected(vcs::VcsErrorKind{vcs::VcsErrorKind::Internal{"server gone"}});
  };
  auto service = open_vorn_service(at.repo.root(), nullptr, std::move(seams));
  ASSERT_TRUE(service->load_branches(ServerBranches::asked));
  ASSERT_EQ(listed_main(*service), (Main{"main", false}));

  GetParam().run(*service, at);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(stopped->load()) << "nothing was pushed";
  const Main asked = asked_main(at);
  ASSERT_EQ(asked, (Main{"main", false}));

  auto switched = switch_branch(*service, "feature", vb::fresh_op_context());
  ASSERT_TRUE(switched) << error_text(switched.error());
  EXPECT_EQ(listed_main(*service), asked);
}

INSTANTIATE_TEST_SUITE_P(Uploads, PushedHead, ::testing::ValuesIn(kUploads),
                         [](const auto& info) { return case_name(info.param.name); });

}  // namespace
}  // namespace qm2::vorn_service
