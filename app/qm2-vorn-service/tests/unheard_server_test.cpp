// What the branch commands of a clone answer when the server is slow or silent, against what
// they answer when it is fast. A call the server did not answer is never its "no": with every
// answer late (the call clock moved past the local bound before each is let go) the answers are
// a fast server's; beside a silent server a command goes on locally where it can, within one
// short bound (a name the last answer listed is refused as the server refuses it), and one that
// needs the server waits its full deadlines and says that it did not answer, never "not found".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "call_clock_support.hpp"
#include "facilities/runtime/clock.hpp"
#include "forked_repo.hpp"
#include "qm2-vorn-service/actions/branches.hpp"
#include "qm2-vorn-service/actions/submit.hpp"
#include "qm2-vorn/backend/event_fields.hpp"
#include "qm2-vorn/ops/branch_list.hpp"
#include "service_test_support.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-grpc-server/tcp_proxy.hpp"
#include "vorn-transport/channel.hpp"
#include "vorn-transport/seams.hpp"
#include "vorn-transport/server_wait.hpp"

namespace qm2::vorn_service {
namespace {

namespace fs = std::filesystem;
namespace rt = facilities::runtime;
namespace vb = vorn_backend;
namespace vt = vorn::transport;
using test::commit_file;
using test::port_of;
using test::status_of;
using test::test_call_clock;
using vb::test::VornRepo;
using vorn::testing::TcpProxy;

using test::error_text;

// The branches this copy holds a head of (a lookup of a name on the server remembers the
// server's branch here, without one).
std::vector<std::string> local_names(const fs::path& root) {
  std::vector<std::string> names;
  auto listed = vb::branch_list(root, "me", vb::fresh_op_context());
  EXPECT_TRUE(listed) << error_text(listed.error());
  if (listed)
    for (const auto& e : *listed)
      if (!vb::all_zero_hex(e.latest)) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

// How the server answers while the command runs.
enum class Server : std::uint8_t {
  Fast,
  // Every answer late: held until the call clock has moved past the local bound, while the
  // connection itself (set-up, SETTINGS, PING) answers at once.
  Late,
  // Accepts and never answers (a stopped server process, its socket open).
  Silent,
};

const char* server_name(Server s) {
  switch (s) {
    case Server::Fast:
      return "Fast";
    case Server::Late:
      return "Late";
    case Server::Silent:
      return "Silent";
  }
  return "";
}

// Another user's copy pushed main (a.txt), "taken" and "srv" (srv.txt) to the server; this
// clone of it, made through a proxy, holds main as cloned and a branch "lm" (lm.txt) of its own;
// then the other user pushed main once more (main2.txt), so the server's main is ahead of the
// clone's. The clone is on main, its service opened and its branch list heard from the server.
struct CloneOnServer {
  vorn::testing::LoopbackRemote remote;
  TcpProxy proxy{port_of(remote.address())};
  VornRepo origin{remote.address() + "/team/project", "6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c", true};
  std::optional<VornRepo> copy;
  std::string cloned_main, server_main, srv_head;
  std::shared_ptr<VornProjectService> service;
  rt::ManualClock& call_clock = test_call_clock();

  CloneOnServer() {
    commit_file(origin, "a.txt", "base\n", "base");
    origin.push();
    for (const char* name : {"taken", "srv"}) {
      test::make_branch(origin, name);
      commit_file(origin, std::string(name) + ".txt", "s\n", name);
      origin.push();
      if (std::string(name) == "srv") srv_head = status_of(origin).revision;
      test::switch_to(origin, "main");
    }
    copy.emplace(
        VornRepo::CloneOf{"grpc://127.0.0.1:" + std::to_string(proxy.port()) + "/team/project"});
    cloned_main = status_of(*copy).revision;
    test::make_branch(*copy, "lm");
    commit_file(*copy, "lm.txt", "l\n", "on lm");
    test::switch_to(*copy, "main");
    commit_file(origin, "main2.txt", "m\n", "main again");
    origin.push();
    server_main = status_of(origin).revision;
    service = open_vorn_service(copy->root());
    EXPECT_TRUE(service->load_branches(ServerBranches::asked_and_kept));
  }
  // The endpoint text of the clone's server (the proxy), as the transport names it.
  std::string endpoint() const {
    return vt::endpoint_of("grpc://127.0.0.1:" + std::to_string(proxy.port())).value_or("");
  }

  ~CloneOnServer() {
    remote.server().hold_answers(false);
    remote.server().release_held();
    proxy.set_mode(TcpProxy::Mode::Forward);
    vt::transport_seams().call_clock = &rt::system_clock();
  }

  // Runs `action` with the server as `server` says and the call clock in the test's hands;
  // how far the clock moved meanwhile. Fast: as it is. Late: each answer is let go only once
  // the clock has moved past the bound. Silent: the clock steps through every wait
  // (step_through_waits: a command that needs the server waits out its full deadlines). The
  // number of steps is bounded; past it the server answers again so that the action ends.
  rt::Clock::duration run(Server server, const std::function<void()>& action) {
    if (server == Server::Fast) {
      action();
      return {};
    }
    auto answer_again = [this] {
      remote.server().hold_answers(false);
      remote.server().release_held();
      proxy.set_mode(TcpProxy::Mode::Forward);
    };
    if (server == Server::Silent) {
      proxy.set_mode(TcpProxy::Mode::Silent);
      const auto waited = test::step_through_waits(action, answer_again);
      answer_again();
      return waited;
    }
    remote.server().hold_answers(true);
    vt::transport_seams().call_clock = &call_clock;
    const auto start = call_clock.now();
    std::atomic<bool> done{false};
    std::thread runner([&] {
      action();
      done = true;
    });
    std::size_t seen = remote.server().calls().size();
    for (int step = 0; !done && step < 20000; ++step) {
      const std::size_t now = remote.server().calls().size();
      if (now == seen) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      // An answer is held: its call's bound runs out before the server sends it. The clock
      // steps through the waits on the way (the point where the call probes the server's
      // connection, which answers at once on the real network), as time would pass.
      const auto past_bound =
          call_clock.now() + vt::kLocalServerWait + std::chrono::milliseconds(500);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!done && call_clock.now() < past_bound) {
        // Steps only once the process is still, the next wait on the clock ends in the future
        // and no probe is on its way: a thread slow to go back to sleep is never jumped over.
        vorn::testing::wait_for_quiet(call_clock);
        const auto wake = call_clock.next_wake();
        const bool settled =
            wake && *wake > call_clock.now() && !vt::server_probes(endpoint()).running;
        if (!settled && std::chrono::steady_clock::now() < give_up) continue;
        if (settled && *wake >= past_bound) {
          // The next wait ends past the bound: a moment for a call about to wait to join.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          if (call_clock.next_wake() != wake) continue;
        }
        const auto to = settled && *wake < past_bound ? *wake : past_bound;
        const auto slept = call_clock.sleep_count();
        call_clock.advance(to - call_clock.now());
        for (int i = 0; i < 1000 && !done && call_clock.sleep_count() == slept; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      seen = now;
      remote.server().release_held();
    }
    EXPECT_TRUE(done) << "the command did not end";
    const auto waited = call_clock.now() - start;
    answer_again();
    vt::transport_seams().call_clock = &rt::system_clock();
    call_clock.advance(std::chrono::hours(1));
    runner.join();
    test::settle_call_clock();
    return waited;
  }
};

// What a command gave: its error text, none when it succeeded.
using Answer = std::optional<std::string>;

template <class T>
Answer answer_of(const std::expected<T, vcs::VcsErrorKind>& done) {
  if (done) return std::nullopt;
  return error_text(done.error());
}

// Where the copy is after a command, and what it answered.
struct Outcome {
  // The command succeeded; else the text its error holds.
  bool ok = true;
  const char* error_holds = "";
  const char* branch = "main";
  std::string CloneOnServer::*head = &CloneOnServer::cloned_main;
  // A file the working copy holds after it, and one it does not hold.
  const char* present = "a.txt";
  const char* absent = "";
  // Beside a silent server: it cannot do without the server, and waits its full deadlines
  // (else it spends one short bound at most).
  bool needs_server = false;
};

struct BranchCommand {
  const char* name;
  // Run before the server changes (with the server fast).
  std::function<void(CloneOnServer&)> before;
  std::function<Answer(CloneOnServer&)> run;
  // With the server fast (a late server gives the same); with the server not reached.
  Outcome fast, unreached;
};

const BranchCommand kCommands[] = {
    {"create of a name the server holds",
     nullptr,
     [](CloneOnServer& p) {
       return answer_of(branch_create_op(*p.service, vb::fresh_op_context(), "taken", true));
     },
     {false, "Branch taken already exists, use switch instead", "main", &CloneOnServer::cloned_main,
      "a.txt", "taken.txt"},
     {false, "Branch taken already exists, use switch instead", "main", &CloneOnServer::cloned_main,
      "a.txt", "taken.txt"}},
    {"create of a name the server does not hold",
     nullptr,
     [](CloneOnServer& p) {
       return answer_of(branch_create_op(*p.service, vb::fresh_op_context(), "fresh", true));
     },
     {true, "", "fresh", &CloneOnServer::cloned_main, "a.txt", "main2.txt"},
     {true, "", "fresh", &CloneOnServer::cloned_main, "a.txt", "main2.txt"}},
    {"checkout of main with the server ahead",
     [](CloneOnServer& p) { test::switch_to(*p.copy, "lm"); },
     [](CloneOnServer& p) {
       return answer_of(switch_branch(*p.service, "main", vb::fresh_op_context()));
     },
     {true, "", "main", &CloneOnServer::server_main, "main2.txt", "lm.txt"},
     {true, "", "main", &CloneOnServer::cloned_main, "a.txt", "main2.txt"}},
    {"checkout of a branch only the server holds",
     nullptr,
     [](CloneOnServer& p) {
       return answer_of(switch_branch(*p.service, "srv", vb::fresh_op_context()));
     },
     {true, "", "srv", &CloneOnServer::srv_head, "srv.txt", "main2.txt"},
     {false, "server", "main", &CloneOnServer::cloned_main, "a.txt", "srv.txt", true}},
    {"merge of a branch only the server holds",
     nullptr,
     [](CloneOnServer& p) {
       auto merged = merge_start_op(*p.service, vb::fresh_op_context(), "srv", true);
       if (merged && *merged != MergeStartOutcome::Merged) return Answer("not merged");
       return answer_of(merged);
     },
     {true, "", "main", nullptr, "srv.txt", "main2.txt"},
     {false, "server", "main", &CloneOnServer::cloned_main, "a.txt", "srv.txt", true}},
    {"merge of a branch this copy holds",
     nullptr,
     [](CloneOnServer& p) {
       auto merged = merge_start_op(*p.service, vb::fresh_op_context(), "lm", true);
       if (merged && *merged != MergeStartOutcome::Merged) return Answer("not merged");
       return answer_of(merged);
     },
     {true, "", "main", nullptr, "lm.txt", "main2.txt"},
     {true, "", "main", nullptr, "lm.txt", "main2.txt"}},
};

struct Case {
  const BranchCommand* command;
  Server server;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.command->name << ", server " << server_name(c.server);
}

class UnheardServer : public ::testing::TestWithParam<Case> {};

TEST_P(UnheardServer, AnswersAsAFastServerWouldOrSaysItWasNotHeard) {
  const BranchCommand& command = *GetParam().command;
  const Server server = GetParam().server;
  CloneOnServer p;
  if (command.before) command.before(p);
  if (HasFatalFailure()) return;
  const std::vector<std::string> names_before = local_names(p.copy->root());

  Answer answer;
  const auto waited = p.run(server, [&] { answer = command.run(p); });

  const bool reached = server != Server::Silent;
  const Outcome& want = reached ? command.fast : command.unreached;
  if (server == Server::Silent) {
    if (want.needs_server) {
      EXPECT_GT(waited, vt::kLocalServerWait) << "gave up on the server within the local bound";
    } else {
      EXPECT_LE(waited, vt::kLocalServerWait) << "waited longer than one short bound";
    }
  }
  if (want.ok) {
    EXPECT_FALSE(answer) << *answer;
  } else {
    ASSERT_TRUE(answer) << "the command succeeded";
    EXPECT_NE(answer->find(want.error_holds), std::string::npos) << *answer;
    // A server that was not heard did not say that the branch is not there.
    if (!reached) {
      EXPECT_EQ(answer->find("not found"), std::string::npos) << *answer;
    }
  }
  const auto status = status_of(*p.copy);
  EXPECT_EQ(status.branch_name, want.branch);
  if (want.head != nullptr) {
    EXPECT_EQ(status.revision, p.*want.head);
  }
  EXPECT_TRUE(fs::exists(p.copy->root() / want.present)) << want.present;
  if (*want.absent) {
    EXPECT_FALSE(fs::exists(p.copy->root() / want.absent)) << want.absent;
  }
  // A refused command made no branch.
  if (!want.ok) {
    EXPECT_EQ(local_names(p.copy->root()), names_before);
  }
}

std::vector<Case> every_case() {
  std::vector<Case> out;
  for (const BranchCommand& command : kCommands)
    for (Server server : {Server::Fast, Server::Late, Server::Silent})
      out.push_back({&command, server});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Commands, UnheardServer, ::testing::ValuesIn(every_case()),
                         [](const auto& info) {
                           std::string name;
                           for (const char c : std::string(info.param.command->name))
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           return name + "_" + server_name(info.param.server);
                         });

// A merge of a branch this copy holds, beside a silent server, goes on locally within one short
// bound after other commands spent their own bounds on that server.
TEST(MergeOfABranchThisCopyHoldsBesideASilentServer, IsMadeWithinOneBoundAfterOtherWaits) {
  CloneOnServer p;
  p.run(Server::Silent,
        [&] { (void)branch_create_op(*p.service, vb::fresh_op_context(), "side", true); });
  p.run(Server::Silent, [&] { (void)switch_branch(*p.service, "main", vb::fresh_op_context()); });
  ASSERT_EQ(status_of(*p.copy).branch_name, "main");
  std::optional<std::expected<MergeStartOutcome, vcs::VcsErrorKind>> merged;
  const auto waited = p.run(Server::Silent, [&] {
    merged = merge_start_op(*p.service, vb::fresh_op_context(), "lm", true);
  });
  EXPECT_LE(waited, vt::kLocalServerWait);
  ASSERT_TRUE(merged);
  ASSERT_TRUE(*merged) << error_text(merged->error());
  EXPECT_EQ(**merged, MergeStartOutcome::Merged);
  EXPECT_TRUE(fs::exists(p.copy->root() / "lm.txt"));
}

// The names of the server's branch list, as another user's asked list gives them (with the
// head of each), sorted.
std::vector<std::pair<std::string, std::string>> server_list(const VornRepo& other) {
  std::vector<std::pair<std::string, std::string>> out;
  auto listed = vb::branch_list_remote(other.root(), "me", vb::fresh_op_context());
  EXPECT_TRUE(listed) << error_text(listed.error());
  if (listed)
    for (const auto& e : *listed) out.emplace_back(e.name, e.latest);
  std::sort(out.begin(), out.end());
  return out;
}

// A branch made here while the server did not hold its name, which another user then pushed
// under an id of their own: the push is refused before anything changes on the server, naming
// the branch and what to do; the commits stay here, and a branch of another name made from it
// takes them to the server.
TEST(PushOfABranchWhoseNameTheServerHolds, IsRefusedAndLeavesTheServerAsItWas) {
  CloneOnServer p;
  auto made = branch_create_op(*p.service, vb::fresh_op_context(), "srv3", true);
  ASSERT_TRUE(made) << error_text(made.error());
  commit_file(*p.copy, "mine.txt", "mine\n", "mine");
  const std::string mine = status_of(*p.copy).revision;
  test::make_branch(p.origin, "srv3");
  commit_file(p.origin, "theirs.txt", "theirs\n", "theirs");
  p.origin.push();
  test::switch_to(p.origin, "main");

  const auto listed = server_list(p.origin);
  const auto writes = p.remote.writes().size();
  const auto pushes = p.remote.pushes().size();
  auto pushed = push_changes(*p.service, vb::fresh_op_context(), std::nullopt, false);
  ASSERT_FALSE(pushed) << "the push went through";
  const std::string text = error_text(pushed.error());
  EXPECT_NE(text.find("Branch srv3 cannot be pushed"), std::string::npos) << text;
  EXPECT_NE(text.find("create_branch"), std::string::npos) << text;
  EXPECT_EQ(server_list(p.origin), listed);
  EXPECT_EQ(p.remote.writes().size(), writes);
  EXPECT_EQ(p.remote.pushes().size(), pushes);
  const auto status = status_of(*p.copy);
  EXPECT_EQ(status.branch_name, "srv3");
  EXPECT_EQ(status.revision, mine);
  EXPECT_EQ(vb::test::read_file(p.copy->root() / "mine.txt"), "mine\n");

  auto renamed = branch_create_op(*p.service, vb::fresh_op_context(), "srv3-mine", true);
  ASSERT_TRUE(renamed) << error_text(renamed.error());
  auto again = push_changes(*p.service, vb::fresh_op_context(), std::nullopt, false);
  ASSERT_TRUE(again) << error_text(again.error());
  auto after = listed;
  after.emplace_back("srv3-mine", mine);
  std::sort(after.begin(), after.end());
  EXPECT_EQ(server_list(p.origin), after);
}

}  // namespace
}  // namespace qm2::vorn_service
