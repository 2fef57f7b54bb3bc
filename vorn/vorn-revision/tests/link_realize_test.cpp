/*
 * Tests how an added link becomes files in the working tree. The path runs from the realize
 * context through a remote connection, the load of the pinned state and a linked operation to the
 * tree writer. The fixture replaces the connector and the writer with hooks of its own, so the
 * first tests inspect the request that reaches the writer, while later ones install the library's
 * writer and look at the disk. The hooks are set through free functions and outlive a test, so
 * each must be cleared before the next one runs.
 */
#include "vorn-revision/fs/link_realize.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "facilities/text/hex.hpp"
#include "link_support.hpp"
#include "state_builder/state_builder.hpp"
#include "state_remote.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/clone/clone_options.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_tree.hpp"

// The sync of an added link: what reaches the tree writer, and each step's failure.
namespace vorn::revision {
namespace {

namespace es = error_set;
using test::StateRow;

// A struct, because the failure cases change `parent` and `writer_failure` through a LinkRealize
// reference, which protected members would not allow from the derived test class.
struct LinkRealize : ::testing::Test {
  testing_support::TempDir dir;
  std::shared_ptr<Repository> parent = test::memory_repository(0x11);
  std::shared_ptr<storage_fakes::FakeStorageService> service =
      std::make_shared<storage_fakes::FakeStorageService>();
  std::shared_ptr<test::FakeRemoteConnection> remote =
      std::make_shared<test::FakeRemoteConnection>(service, 1);
  RepositoryId linked_id{};
  es::Hash linked_state;
  // Held by the capturing writer while it appends to `requests` and reads `writer_failure`; the
  // tests look at them once the call has returned.
  std::mutex mu;
  std::vector<LinkTreeRequest> requests;
  // When set, the capturing writer still records the request, then fails with this text.
  std::optional<std::string> writer_failure;

  // The failure test calls this again after each case, so it must also work on a used fixture. It
  // sets the hooks, the connection and the linked state anew, but leaves `requests` and
  // `writer_failure` as they are.
  void SetUp() override {
    parent->worktree = dir.path();
    linked_id.fill(0x66);
    RemoteConnector connector;
    // Whatever repository is asked for, the same fake connection comes back, so the linked
    // repository is reached over the parent's remote.
    connector.connect_same_remote = [this](const std::shared_ptr<RemoteConnection>&,
                                           const RepositoryId&) -> ConnectionResult {
      return remote;
    };
    set_remote_connector(connector);
    parent->connection = ConnectionSlot::established(remote);
    // The linked state lives in the shared stores under the linked repository's own id.
    auto as_linked = std::make_shared<Repository>(*parent);
    as_linked->repository_id = linked_id;
    auto written = test::write_state(*as_linked, {StateRow::file("src/main.c", "int main;\n")});
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    linked_state = written->address;
    set_link_tree_writer([this](const LinkTreeRequest& request) -> RealizeResult {
      std::lock_guard lock(mu);
      requests.push_back(request);
      if (writer_failure) return std::unexpected(es::RealizeError::from_string(*writer_failure));
      return {};
    });
  }
  // Both hooks capture the fixture by pointer, so they must be gone before it is destroyed.
  void TearDown() override {
    set_link_tree_writer({});
    set_remote_connector({});
  }

  // The 7 names the node of the linked state to mount and must reach the writer as `first_child`.
  StateNode link_node(const es::Hash& state) { return test::link_node(state, linked_id, 7); }
  NodeChange added(std::string_view path) {
    NodeChange change;
    change.action = ChangeAction::Add;
    change.path = SharedPath::from_str(path);
    change.to = NodeChangeState{parent, new_empty_state(), {}, 3, node_flags::Link};
    // An addition has no earlier side, so `from` is derived as the absent form of `to`.
    change.from = change.to.absent();
    return change;
  }
  // Begins a new operation on every call. A finished operation cannot start linked ones, so a
  // context must not be used again after apply_fs_operations.
  RealizeContext context() {
    RealizeContext c;
    auto begun = working_tree_provider()->begin_operation(parent);
    EXPECT_TRUE(begun.has_value());
    c.provider = *begun;
    c.repository = parent;
    c.progress = std::make_shared<RealizeProgress>();
    return c;
  }
};

// Both folders get the same pinned state, so a difference between the two requests comes from the
// sync and not from the link.
TEST_F(LinkRealize, EachSyncWritesThePinnedStateThroughAnOperationOfItsOwn) {
  RealizeContext c = context();
  for (const char* path : {"libs/engine", "libs/other"}) {
    auto done = realize_added_link(c, link_node(linked_state), added(path));
    ASSERT_TRUE(done.has_value()) << done.error().debug_string();
  }
  ASSERT_EQ(requests.size(), 2u);
  const LinkTreeRequest& first = requests[0];
  EXPECT_EQ(first.folder, dir.path() / "libs/engine");
  EXPECT_EQ(first.path.display(), "libs/engine");
  EXPECT_EQ(first.linked->repository_id, linked_id);
  EXPECT_TRUE(first.linked->link);
  EXPECT_EQ(state_address(*first.state), linked_state);
  EXPECT_EQ(first.first_child, 7u);
  EXPECT_NE(first.session, nullptr);
  // Every sync has a handle of its own, so each begins its own linked operation; finishing
  // the realization's operation finishes them.
  EXPECT_NE(first.linked, requests[1].linked);
  EXPECT_NE(first.operation, requests[1].operation);
  EXPECT_FALSE(first.operation->finished());
  ASSERT_TRUE(c.provider->apply_fs_operations().has_value());
  EXPECT_TRUE(first.operation->finished());
  EXPECT_TRUE(requests[1].operation->finished());
}

// Each case breaks one step of a sync that would otherwise succeed and expects the message of that
// step, so a failure can be traced to the connection, the load, the operation or the writer.
TEST_F(LinkRealize, EachStepFailsUnderItsOwnMessage) {
  struct Case {
    const char* name;
    // Takes everything by reference, as a case may drop the connection, finish the operation,
    // remove the writer or swap the pin before the call.
    std::function<void(LinkRealize&, RealizeContext&, StateNode&)> arrange;
    std::string message;
  };
  // Nothing is written under this hash; the expected message ends in its hex form.
  es::Hash missing;
  missing.bytes.fill(0xEE);
  const Case cases[] = {
      {"no remote",
       [](LinkRealize& f, RealizeContext&, StateNode&) {
         f.parent->connection = ConnectionSlot::none();
       },
       "Failed to connect to link remote"},
      {"pinned state missing",
       [&](LinkRealize& f, RealizeContext&, StateNode& node) { node = f.link_node(missing); },
       "Failed to deserialize state " + facilities::text::hex_encode(missing.bytes)},
      {"operation finished",
       [](LinkRealize&, RealizeContext& c, StateNode&) {
         ASSERT_TRUE(c.provider->apply_fs_operations().has_value());
       },
       "Failed starting operation in linked repository"},
      {"writer fails",
       [](LinkRealize& f, RealizeContext&, StateNode&) { f.writer_failure = "disk full"; },
       "Failed to sync link"},
      {"no writer", [](LinkRealize&, RealizeContext&, StateNode&) { set_link_tree_writer({}); },
       "Link tree writing is not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable hides the method of the same name, hence the explicit this. Each case needs a
    // context of its own, because one of them finishes the operation.
    RealizeContext context = this->context();
    StateNode node = link_node(linked_state);
    c.arrange(*this, context, node);
    auto done = realize_added_link(context, node, added("libs/engine"));
    ASSERT_FALSE(done.has_value());
    // Searched in the debug text, which also carries the contexts wrapped around a cause.
    EXPECT_NE(done.error().debug_string().find(c.message), std::string::npos)
        << done.error().debug_string();
    // Put the fixture back for the next case.
    parent->connection = ConnectionSlot::established(remote);
    // SetUp does not reset this, and a text left here would make the next case fail at the writer.
    // SetUp is still needed to bring back the writer that the "no writer" case removes.
    writer_failure.reset();
    SetUp();
  }
}

// The writer library start installs: the linked state's tree lands below the link's folder.
TEST_F(LinkRealize, TheInstalledTreeWriterFillsTheLinkFolder) {
  auto as_linked = std::make_shared<Repository>(*parent);
  as_linked->repository_id = linked_id;
  StateRow main_c = StateRow::file("src/main.c", "int main;\n");
  // The installed writer needs the file's bytes, which the capturing writer never reads, so this
  // state is written with its content stored and used in place of the fixture's.
  main_c.store_content = true;
  auto written = test::write_state(*as_linked, {main_c, StateRow::folder("empty")});
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  // Takes the place of the capturing writer from SetUp, so the sync now reaches the disk.
  install_clone_body();
  RealizeContext c = context();
  // Node 0 mounts the linked state from its root, so src/main.c keeps its whole path below
  // libs/engine.
  auto done =
      realize_added_link(c, test::link_node(written->address, linked_id, 0), added("libs/engine"));
  // Cleared before the result is asserted: a failing ASSERT returns at once and would leave the
  // body installed for later tests.
  set_clone_body({});
  ASSERT_TRUE(done.has_value()) << done.error().debug_string();
  EXPECT_EQ(dir.read("libs/engine/src/main.c"), "int main;\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "libs/engine/empty"));
  EXPECT_TRUE(testing_support::leftover_temporaries(dir.path()).empty());
}

// The installed writer over a wide and deep linked state: every file and folder in place, what
// the view leaves out reported and skipped, a file already there that differs failing the
// sync once the tasks already started have ended, the call marked as failed.
TEST_F(LinkRealize, TheInstalledWriterWritesWideAndDeepTreesAndStopsAtTheFirstFailure) {
  auto as_linked = std::make_shared<Repository>(*parent);
  as_linked->repository_id = linked_id;
  std::vector<StateRow> rows;
  std::map<std::string, std::string> want;
  // One folder with many files. Each holds its own index, so content written to the wrong file
  // would show.
  for (int i = 0; i < 250; ++i) {
    const std::string path = "wide/f" + std::to_string(i) + ".txt";
    rows.push_back(StateRow::file(path, std::to_string(i)));
    want[path] = std::to_string(i);
  }
  // Thirty folders spread over three parents: d = 7 gives deep/d1/e7/x.txt with the content "x7".
  for (int d = 0; d < 30; ++d) {
    const std::string path = "deep/d" + std::to_string(d % 3) + "/e" + std::to_string(d) + "/x.txt";
    rows.push_back(StateRow::file(path, "x" + std::to_string(d)));
    want[path] = "x" + std::to_string(d);
  }
  rows.push_back(StateRow::file("skip/me.psd", "big"));
  rows.push_back(StateRow::folder("empty"));
  for (StateRow& row : rows) row.store_content = true;
  // A link inside the linked state to a repository the call cannot reach: left out.
  RepositoryId unreachable{};
  unreachable.fill(0x77);
  StateRow nested;
  nested.path = "nested";
  nested.kind = test::RowKind::Link;
  nested.link_repository = unreachable;
  nested.link_state = linked_state;
  rows.push_back(nested);
  RemoteConnector connector;
  // Only the nested link's id is refused. The outer link still connects, so the test shows that an
  // unreachable inner link is left out without failing the sync around it.
  connector.connect_same_remote = [this, unreachable](const std::shared_ptr<RemoteConnection>&,
                                                      const RepositoryId& id) -> ConnectionResult {
    if (id == unreachable)
      return std::unexpected(es::RemoteConnectionError::make(es::kinds::NoRemote{}));
    return remote;
  };
  set_remote_connector(connector);
  auto written = test::write_state(*as_linked, rows);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  auto filters = std::make_shared<RepositoryFilters>();
  // The view works on paths of the parent's tree, so "skip" in the linked state has to be named
  // from the mount down.
  filter_add_exclusion(filters->view, "libs/engine/skip");
  parent->filters = filters;
  install_clone_body();

  std::mutex events_mu;
  std::vector<std::string> excluded;
  auto call = std::make_shared<ExecutionContext>();
  // Tasks of the writer may report at the same time, so the list is filled under a lock. Events of
  // other kinds are dropped.
  call->emit = [&](std::string_view name, std::string_view payload) {
    std::lock_guard lock(events_mu);
    if (name == "filterExclude") excluded.emplace_back(payload);
  };
  // Each run gets a new context but shares one call, so `error_seen` covers both runs: it must be
  // false after the first and true after the second.
  auto sync = [&] {
    RealizeContext c = context();
    return with_execution_context(call, [&] {
      return realize_added_link(c, test::link_node(written->address, linked_id, 0),
                                added("libs/engine"));
    });
  };
  auto done = sync();
  ASSERT_TRUE(done.has_value()) << done.error().debug_string();
  // Covers 250 wide and 30 deep files. The excluded file, the empty folder and the nested link are
  // not in `want` and are checked one by one below.
  for (const auto& [path, content] : want)
    EXPECT_EQ(dir.read("libs/engine/" + path), content) << path;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "libs/engine/empty"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "libs/engine/skip"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "libs/engine/nested"));
  // The excluded folder is reported once; skip/me.psd inside it gets no event of its own, and
  // neither does the nested link.
  EXPECT_EQ(excluded, (std::vector<std::string>{R"({"path":"libs/engine/skip","reason":1})"}));
  EXPECT_TRUE(testing_support::leftover_temporaries(dir.path()).empty());
  EXPECT_FALSE(call->error_seen.load());

  // Again over the same tree with one file changed on disk: refused, the others kept.
  dir.write("libs/engine/wide/f7.txt", "mine");
  done = sync();
  set_clone_body({});
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().to_string().find("File already exist in file system"), std::string::npos)
      << done.error().to_string();
  EXPECT_EQ(dir.read("libs/engine/wide/f7.txt"), "mine");
  EXPECT_EQ(dir.read("libs/engine/wide/f8.txt"), "8");
  EXPECT_TRUE(call->error_seen.load());
}

// Many folders of files at once: folder tasks wait for file permits while other folders' file
// tasks hold them; the sync still ends with every file in place.
TEST_F(LinkRealize, ManyFoldersOfFilesAllArriveUnderTheSharedPermits) {
  auto as_linked = std::make_shared<Repository>(*parent);
  as_linked->repository_id = linked_id;
  std::vector<StateRow> rows;
  // Each of the 600 folders has a subfolder "s" with three files, which gives 1200 folders and
  // 1800 files competing for the permits.
  for (int d = 0; d < 600; ++d) {
    for (int f = 0; f < 3; ++f) {
      rows.push_back(StateRow::file("d" + std::to_string(d) + "/s/f" + std::to_string(f), "c"));
      rows.back().store_content = true;
    }
  }
  auto written = test::write_state(*as_linked, rows);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  install_clone_body();
  RealizeContext c = context();
  auto done = with_execution_context(std::make_shared<ExecutionContext>(), [&] {
    return realize_added_link(c, test::link_node(written->address, linked_id, 0),
                              added("libs/many"));
  });
  set_clone_body({});
  ASSERT_TRUE(done.has_value()) << done.error().debug_string();
  std::size_t files = 0;
  // A folder met on the walk adds 0 and a file adds 1, so the sum must equal the number of rows,
  // 600 * 3 = 1800.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path() / "libs/many"))
    files += entry.is_regular_file();
  EXPECT_EQ(files, rows.size());
}

// Through the realization: an added link is synced after its folder was made and registered
// in the staged state; a moved link is not synced again.
TEST_F(LinkRealize, ARealizationSyncsAddedLinksAndRegistersThem) {
  StateRow link;
  link.path = "libs/engine";
  link.kind = test::RowKind::Link;
  link.link_repository = linked_id;
  link.link_state = linked_state;
  // Mounts node 5 of the linked state; the number has to travel through the target state and the
  // change list to the request.
  link.link_node = 5;
  StateRow readme = StateRow::file("readme.txt", "r");
  readme.store_content = true;
  auto target = test::build_state(*parent, {readme, link});
  ASSERT_TRUE(target.has_value()) << target.error().to_string();
  // Compared with an empty state, everything in the target is an addition, so both the file and
  // the link arrive as Add changes.
  auto changes = collect_state_changes(std::nullopt, parent, new_empty_state(), parent, *target, 0);
  ASSERT_TRUE(changes.has_value()) << changes.error().to_string();

  RealizeContext c = context();
  // Starts empty, so a link found in it afterwards can only have been registered by this
  // realization.
  c.staged_state = new_empty_state();
  c.staging = realized_change_staging();
  auto list = std::make_shared<const std::vector<NodeChange>>(*changes);
  auto done = with_execution_context(std::make_shared<ExecutionContext>(),
                                     [&] { return realize_state_changes(c, list); });
  ASSERT_TRUE(done.has_value()) << done.error().debug_string();
  // The readme is a change as well, but only the link goes to the tree writer.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].folder, dir.path() / "libs/engine");
  EXPECT_EQ(requests[0].first_child, 5u);
  // The capturing writer creates nothing, so this folder was made by the realization itself.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "libs/engine"));

  // A node index is valid in one state only, so the link is resolved again in the staged state
  // before its record is looked up.
  auto staged_link = resolve_state_path("libs/engine", *c.staged_state, *parent);
  ASSERT_TRUE(staged_link.has_value());
  // Registered with no branch: the incoming state has no registry entry for it.
  auto registered = find_state_link(*c.staged_state, *parent, linked_id, staged_link->node);
  ASSERT_TRUE(registered.has_value()) << registered.error().to_string();
  EXPECT_EQ(LinkRecordFields::of(*registered).branch, RepositoryId{});
}

}  // namespace
}  // namespace vorn::revision
