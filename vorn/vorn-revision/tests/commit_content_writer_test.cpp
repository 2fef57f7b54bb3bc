/*
 * Exercises the commit of one staged file's content: a request names a path on disk and a node,
 * and the commit stores the bytes, updates the node and reports to a delta buffer, counters and a
 * queue of file times. The fixture supplies an in-memory repository, an empty state and a manual
 * clock, so retries are counted rather than waited for. A typical test writes a file, adds a node
 * with staging flags, commits, then examines the node and what was reported. Taking the delta
 * empties it, which is why tests that commit twice take it in between.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "facilities/runtime/clock.hpp"
#include "facilities/text/uuid.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/commit/content_writer.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-storage/metadata_keys.hpp"

namespace vorn::revision {
namespace {

namespace fs = std::filesystem;
namespace nf = node_flags;
namespace rt = facilities::runtime;
using test::add_node;
using test::memory_repository;
using testing_support::TempDir;

// The repository, state and clock here are the same objects that shared points to, so a change a
// test makes through either side is seen by the commit.
struct Writer {
  TempDir dir;
  std::shared_ptr<Repository> repository = memory_repository();
  SharedState state = new_empty_state();
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  // The constructor does not set shared.committed; the execute-bit test does so itself, to give
  // the commit an earlier state to compare with.
  ContentWriterShared shared;
  std::shared_ptr<ExecutionContext> context = std::make_shared<ExecutionContext>();

  Writer() {
    shared.repository = repository;
    shared.state = state;
    shared.delta = std::make_shared<DeltaBuffer>();
    shared.counts = std::make_shared<CommitCounters>();
    shared.file_records = std::make_shared<FileMtimeQueue>();
    shared.clock = clock;
  }
  // The node is added directly below node 0. Mode defaults to 1 so that committing an ordinary
  // file visibly has to change it to 0.
  std::uint32_t file(std::string_view name, std::uint16_t flags, std::uint16_t mode = 1) {
    const std::uint32_t id = add_node(*state, *repository, 0, name, nf::File | flags);
    edit(id, [&](StateNode& n) { n.mode = mode; });
    return id;
  }
  // Changes the node in place inside its state block: the id gives both the block to load and the
  // slot within it.
  void edit(std::uint32_t id, const std::function<void(StateNode&)>& f) {
    auto block = ensure_state_block_loaded(*state, *repository, node_block_index(id));
    f((*block)->write()->image->nodes[node_slot(id)]);
  }
  // Returns a copy, so a node read before a second commit can be compared with the one after it.
  // The id must be one that file() gave.
  StateNode node(std::uint32_t id) { return *load_state_node(*state, *repository, id); }
  // The name serves both as the location below the temporary folder and as the path in the
  // request. The commit runs inside the fixture's execution context.
  std::expected<void, StateError> commit(std::uint32_t id, std::string_view name) {
    WriteRequest r{dir / std::string(name), SharedPath::from_str(name), id};
    return with_execution_context(context,
                                  [&] { return commit_file_content(std::move(r), shared); });
  }
  std::string stored(const StateNode& n) {
    auto bytes =
        read_immutable_data(*repository, node_address(n), state_block_read_options(*repository));
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a successful read.
    EXPECT_TRUE(bytes.has_value()) << bytes.error().to_string();
    return bytes ? std::string(bytes->view()) : std::string("<unreadable>");
  }
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The i / 7 term stretches the repeat from 256 bytes to 896. As 262144 is not a multiple of 896,
  // the bytes after that boundary do not start like the first ones, and swapped or repeated pieces
  // would show.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

TEST(CommitContent, SizesAroundTheWholeFileLimit) {
  // 262144 and 262145 lie on either side of the limit, and 1 << 20 is four times as much.
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{262144}, std::size_t{262145},
                           std::size_t{1 << 20}}) {
    // A fresh fixture for each size lets the counters below be compared with exact values.
    Writer w;
    const std::string content = pattern(size);
    w.dir.write("f", content);
    const std::uint32_t id = w.file("f", nf::StagedAdd);
    ASSERT_TRUE(w.commit(id, "f").has_value()) << size;
    const StateNode n = w.node(id);
    EXPECT_EQ(n.size, size);
    EXPECT_EQ(n.flags, nf::File);
    EXPECT_EQ(n.mode, 0) << "the file on disk is not executable, whatever the node held";
    // The address is 32 bytes of hash followed by 16 bytes of context. Empty content keeps an
    // all-zero hash, so nothing is read back for it.
    const bool zero_hash =
        std::all_of(n.address.begin(), n.address.begin() + 32, [](auto b) { return b == 0; });
    EXPECT_EQ(zero_hash, size == 0) << size;
    if (size > 0) {
      EXPECT_EQ(w.stored(n), content) << size;
    }
    facilities::text::Uuid context;
    std::memcpy(context.bytes.data(), n.address.data() + 32, 16);
    // A newly added file gets a context of its own, a version 7 UUID, even when it is empty.
    EXPECT_EQ(context.version(), 7) << size;
    const auto entries = read_delta_entries(w.shared.delta->take());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].action, DeltaAction::Added);
    EXPECT_EQ(w.shared.counts->bytes_transferred.load(), size);
    EXPECT_EQ(w.shared.counts->file_count.load(), 1u);
    EXPECT_EQ(w.shared.counts->file_modify_count.load(), 1u);
    auto record = w.shared.file_records->pop();
    ASSERT_TRUE(record.has_value());
    error_set::Context rid;
    // The expected key combines this context with the raw bytes of the path, here the single byte
    // of "f".
    rid.bytes.fill(0x5A);
    EXPECT_EQ(record->key, storage::file_mtime_key(
                               rid, std::span(reinterpret_cast<const std::uint8_t*>("f"), 1)));
    struct stat st {};
    ASSERT_EQ(::stat((w.dir / "f").c_str(), &st), 0);
    // Whole milliseconds, rounded down: the seconds times 1000 plus the nanoseconds divided by
    // 1000000.
    EXPECT_EQ(record->mtime, static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                                 static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000)
        << size;
  }
}

// The execute bit is read from disk; with the content the same, a bit that differs from the
// committed node's is a modification (delta entry, counted), one that does not is none.
TEST(CommitContent, TheExecuteBitComesFromDiskAndAModeOnlyChangeCounts) {
  struct Row {
    bool on_disk;
    std::uint16_t committed;
    std::optional<std::uint16_t> staged;  // set: the bit was staged, then set back on disk
  };
  for (const Row row : {Row{true, 0, {}}, Row{false, 1, {}}, Row{true, 1, {}}, Row{false, 0, {}},
                        Row{false, 0, 1}, Row{true, 1, 0}}) {
    // 9 stands for no staged bit, as 0 and 1 are real values.
    SCOPED_TRACE(::testing::Message() << row.on_disk << " over " << row.committed << " staged "
                                      << row.staged.value_or(9));
    Writer w;
    w.dir.write("f", "same bytes");
    ::chmod((w.dir / "f").c_str(), row.on_disk ? 0755 : 0644);
    const std::uint32_t id = w.file("f", nf::StagedAdd, row.committed);
    ASSERT_TRUE(w.commit(id, "f").has_value());
    EXPECT_EQ(w.node(id).mode, row.on_disk ? 1 : 0);
    (void)w.shared.delta->take();

    // The state it is staged on holds the node of the same id as last committed.
    SharedState committed = new_empty_state();
    const std::uint32_t twin = add_node(*committed, *w.repository, 0, "f", nf::File);
    // A fresh state has to hand out the same id, because the committed node is found by it.
    ASSERT_EQ(twin, id);
    auto block = ensure_state_block_loaded(*committed, *w.repository, node_block_index(twin));
    (*block)->write()->image->nodes[node_slot(twin)].mode = row.committed;
    w.shared.committed = committed;
    // Staging put the bit it saw into the node already.
    w.edit(id, [&](StateNode& n) {
      n.flags |= nf::StagedModify;
      // Without a staged value the node still holds the disk's bit from the first commit. For true
      // over 0 the node and the disk both say 1, and only the committed state's 0 reveals the
      // change.
      if (row.staged) n.mode = *row.staged;
    });
    // The first commit was counted too, so the second is measured from here.
    const std::uint64_t modifies = w.shared.counts->file_modify_count.load();
    ASSERT_TRUE(w.commit(id, "f").has_value());
    EXPECT_EQ(w.node(id).mode, row.on_disk ? 1 : 0);
    EXPECT_EQ(w.node(id).flags, nf::File);
    // The staged bit has no part in this. For false over 0 with 1 staged, the disk is back at the
    // committed value, so no delta entry is expected.
    const bool moved = row.on_disk != (row.committed != 0);
    EXPECT_EQ(read_delta_entries(w.shared.delta->take()).size(), moved ? 1u : 0u);
    EXPECT_EQ(w.shared.counts->file_modify_count.load(), modifies + (moved ? 1 : 0));
  }
}

TEST(CommitContent, UnchangedContentOnlyLosesItsMarksAndContextsStay) {
  Writer w;
  w.dir.write("f", "same bytes");
  const std::uint32_t id = w.file("f", nf::StagedAdd);
  ASSERT_TRUE(w.commit(id, "f").has_value());
  // Taken after the first commit, so it holds the new address and no staging marks.
  const StateNode first = w.node(id);
  (void)w.shared.delta->take();
  w.edit(id, [](StateNode& n) { n.flags |= nf::StagedModify; });
  const std::uint64_t modifies = w.shared.counts->file_modify_count.load();
  ASSERT_TRUE(w.commit(id, "f").has_value());
  EXPECT_EQ(w.node(id), first);  // marks cleared, everything else as it was
  EXPECT_EQ(w.shared.delta->size(), 0u);
  EXPECT_EQ(w.shared.counts->file_modify_count.load(), modifies);

  // New content keeps the node's context.
  w.dir.write("f", "other bytes");
  w.edit(id, [](StateNode& n) { n.flags |= nf::StagedModify; });
  ASSERT_TRUE(w.commit(id, "f").has_value());
  const StateNode second = w.node(id);
  // The first 32 bytes, the hash, must follow the content, while the last 16, the context, must
  // survive the edit.
  EXPECT_NE(std::memcmp(second.address.data(), first.address.data(), 32), 0);
  EXPECT_EQ(std::memcmp(second.address.data() + 32, first.address.data() + 32, 16), 0);
  EXPECT_EQ(w.stored(second), "other bytes");
}

TEST(CommitContent, ViewExcludedFilesAreNotRead) {
  Writer w;
  auto filters = std::make_shared<RepositoryFilters>();
  filter_add_exclusion(filters->view, "*.tmp");
  w.repository->filters = filters;
  // Not on disk at all: reading it would fail.
  const std::uint32_t modified = w.file("a.tmp", nf::StagedModify);
  const std::uint32_t added = w.file("b.tmp", nf::StagedAdd);
  // Recognisable values stand in the node beforehand: since the file is not read, the commit has
  // to leave its size and address alone.
  w.edit(added, [](StateNode& n) {
    n.size = 9;
    n.address[0] = 0xAB;
  });
  ASSERT_TRUE(w.commit(modified, "a.tmp").has_value());
  ASSERT_TRUE(w.commit(added, "b.tmp").has_value());
  EXPECT_EQ(w.node(modified).flags, nf::File);
  const StateNode b = w.node(added);
  EXPECT_EQ(b.flags, nf::File);
  EXPECT_EQ(b.size, 9u);
  EXPECT_EQ(b.address[0], 0xAB);
  const auto entries = read_delta_entries(w.shared.delta->take());
  ASSERT_EQ(entries.size(), 1u);  // only the add is recorded
  EXPECT_EQ(entries[0].node, added);
  // There is no file time to record for a file that was not looked at, yet both nodes count as
  // files below.
  EXPECT_EQ(w.shared.file_records->size(), 0u);
  EXPECT_EQ(w.shared.counts->file_count.load(), 2u);
}

TEST(CommitContent, MergeConflictGate) {
  struct Case {
    const char* name;
    std::uint16_t flags;
    const char* content;
    bool dry_run;
    bool ok;
    bool side_files_left;
  };
  // The flag and the content must both allow the commit. An unresolved flag blocks it even when
  // the text has no markers, and a resolved flag does not help while a single opening marker line
  // remains.
  const Case cases[] = {
      {"unresolved, no markers", nf::StagedMergeConflict, "clean\n", false, false, true},
      {"resolved, markers left", nf::StagedMergeResolved, "a\n<<<<<<< mine\nb\n", false, false,
       true},
      {"resolved, clean", nf::StagedMergeResolved, "clean\n", false, true, false},
      {"resolved, clean, dry run", nf::StagedMergeResolved, "clean\n", true, true, true},
  };
  for (const Case& c : cases) {
    Writer w;
    // The commit reads the dry-run setting from the execution context, so it has to be set before
    // the call.
    w.context->globals.dry_run = c.dry_run ? 1 : 0;
    w.dir.write("art/hero.txt", c.content);
    for (const char* s : {"~mine", "~theirs", "~base"})
      w.dir.write(std::string("art/hero.txt") + s, "side");
    // The node carries only the bare name below the root; the art/ folder comes from the request's
    // path, which is also the one the error names.
    const std::uint32_t id = w.file("hero.txt", c.flags);
    WriteRequest r{w.dir / "art/hero.txt", SharedPath::from_str("art/hero.txt"), id};
    auto done = with_execution_context(w.context, [&] { return commit_file_content(r, w.shared); });
    EXPECT_EQ(done.has_value(), c.ok) << c.name;
    if (!done) {
      EXPECT_EQ(done.error().to_string(), "Unable to commit when art/hero.txt is still in conflict")
          << c.name;
      // A refused commit keeps the conflict flag, so the file stays staged for another attempt.
      EXPECT_EQ(w.node(id).flags, nf::File | c.flags) << c.name;  // untouched
    }
    // The side files go only after a real, successful commit; a dry run succeeds but leaves them.
    EXPECT_EQ(fs::exists(w.dir / "art/hero.txt~theirs"), c.side_files_left) << c.name;
  }
}

TEST(CommitContent, OpenRetriesThenGivesUp) {
  Writer w;
  const fs::path file = w.dir.write("f", "content");
  const std::uint32_t id = w.file("f", nf::StagedAdd);
  {
    // The inner block ends this seam before the second half installs its own.
    io::IoSeam seam;
    // Three opens fail and the fourth succeeds, which makes exactly three sleeps.
    seam.fail({.op = io::IoOp::OpenRead, .path = file, .error = EBUSY, .times = 3});
    ASSERT_TRUE(w.commit(id, "f").has_value());
  }
  EXPECT_EQ(w.clock->sleep_count(), 3u);
  const auto sleeps = w.clock->sleeps();
  // Each wait is longer than the one before.
  EXPECT_LT(sleeps[0], sleeps[1]);
  EXPECT_LT(sleeps[1], sleeps[2]);

  Writer v;
  const fs::path locked = v.dir.write("g", "content");
  const std::uint32_t g = v.file("g", nf::StagedAdd);
  io::IoSeam seam;
  // With no number of times given, this failure outlasts the retries: the commit gives up after
  // ten sleeps.
  seam.fail({.op = io::IoOp::OpenRead, .path = locked, .error = EBUSY});
  auto done = v.commit(g, "g");
  ASSERT_FALSE(done.has_value());
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(done.error().to_string().rfind("open file: " + locked.string(), 0), 0u)
      << done.error().to_string();
  EXPECT_EQ(v.clock->sleep_count(), 10u);
  // The node is still marked as added, so a later commit can pick it up again.
  EXPECT_EQ(v.node(g).flags, nf::File | nf::StagedAdd);
}

TEST(CommitContent, ALinkCommitsItsOwnTextAndAMissingFileFails) {
  Writer w;
  w.dir.write("target", "pointed at");
  fs::create_symlink("target", w.dir / "link");
  fs::create_symlink("/no/such/place", w.dir / "dangling");
  for (const std::string name : {"link", "dangling"}) {
    SCOPED_TRACE(name);
    // The expected content is the link's own text. For link that is the 6 bytes of "target", not
    // the 10 bytes of the file it names; dangling shows that the target need not exist.
    const std::string text = fs::read_symlink(w.dir / name).string();
    // The node starts with mode 1, which the commit must replace with the symlink mode.
    const std::uint32_t id = w.file(name, nf::StagedAdd, 1);
    ASSERT_TRUE(w.commit(id, name).has_value());
    const StateNode n = w.node(id);
    EXPECT_EQ(n.mode, kModeSymlink);
    EXPECT_TRUE(n.is_symlink());
    EXPECT_EQ(n.size, text.size());
    EXPECT_EQ(w.stored(n), text);  // never what it points at
  }

  const std::uint32_t gone = w.file("gone", nf::StagedAdd);
  auto done = w.commit(gone, "gone");
  ASSERT_FALSE(done.has_value());
  // A missing file is reported by the metadata step, not with the "open file" message of a failed
  // open.
  EXPECT_EQ(done.error().to_string().rfind(
                "Failed to get metadata for file " + (w.dir / "gone").string(), 0),
            0u)
      << done.error().to_string();
}

TEST(CommitContent, ModificationTimesFloorToMillisecondsAndBefore1970IsZero) {
  struct Case {
    std::int64_t sec, nsec;
    std::uint64_t want;
  };
  // 123999999 ns gives 123 ms, and 999999 ns gives 0. The last row lies one millisecond before
  // 1970 and becomes 0 instead of wrapping round to a huge unsigned number.
  const Case cases[] = {
      {1700000000, 123999999, 1700000000123}, {0, 999999, 0}, {-5, 0, 0}, {-1, 999000000, 0}};
  for (const Case& c : cases) {
    Writer w;
    const fs::path file = w.dir.write("f", "x");
    // The first element is the access time and the second the modification time, which is the one
    // recorded.
    const timespec times[2] = {{static_cast<time_t>(c.sec), c.nsec},
                               {static_cast<time_t>(c.sec), c.nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const std::uint32_t id = w.file("f", nf::StagedAdd);
    ASSERT_TRUE(w.commit(id, "f").has_value());
    auto record = w.shared.file_records->pop();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->mtime, c.want) << c.sec << "." << c.nsec;
  }
}

TEST(CommitContent, InFlightGaugeCountsWritesAndKeepsItsPeak) {
  // Eight writers on eight threads: once they ended none is in flight and the peak counted
  // at least one.
  Writer w;
  // All files and nodes are made before the first thread starts, so the threads only commit.
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "f" + std::to_string(i);
    w.dir.write(name, "content " + name);
    ids.push_back(w.file(name, nf::StagedAdd));
  }
  // The gauges are shared by the whole process, so earlier tests may already have raised the peak.
  const std::uint64_t before = content_write_gauges().peak.load();
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      EXPECT_TRUE(w.commit(ids[i], "f" + std::to_string(i)).has_value());
      ++done;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(content_write_gauges().in_flight.load(), 0u);
  // The threads may happen to run one after another, so a peak above one cannot be demanded, only
  // that it did not fall.
  EXPECT_GE(content_write_gauges().peak.load(), std::max<std::uint64_t>(before, 1));
}

TEST(CommitContent, OpenFileLimitIsRaisedAndHalvedForTheWriters) {
  // This call comes before getrlimit because asking for the cap is what raises the soft limit to
  // the hard one.
  const std::uint64_t cap = commit_open_file_cap();
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
  // An unlimited setting has no half to compare with. Otherwise a limit of 4096 gives a cap of
  // 2048, and a limit of 1, whose half rounds to 0, still gives 1.
  if (limit.rlim_cur != RLIM_INFINITY) {
    EXPECT_EQ(cap, std::max<std::uint64_t>(1, limit.rlim_cur / 2));
  }
  EXPECT_EQ(commit_open_file_cap(), cap);  // decided once
}

}  // namespace
}  // namespace vorn::revision
