/*
 * Runs write_file_revision, which puts the stored content of one file at an output path, and
 * checks the bytes, the mode bit, the refusals and what is left behind. The world first writes
 * files to a working tree, then record_tree stores their content and makes a state of them the
 * staged or the current one; only after that can a file be written out by path. Outputs mostly go
 * to a second temporary folder outside the tree, so leftover scratch files are easy to find.
 * Events add up in one recorder over all calls of a test.
 */
#include "vorn-revision/file/write.hpp"

#include <gtest/gtest.h>
#include <iterator>

#include <sys/stat.h>

#include "stage_support.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-io/io_file.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn-storage/fragment_engine.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
namespace fs = std::filesystem;
using test::run_git;
using test::ScanWorld;
using test::StageEvents;

// A working tree committed in git and staged into the repository's stores.
struct WriteWorld : ScanWorld {
  // Kept apart from the working tree, since outputs inside and outside it follow different rules
  // once the write token is gone.
  testing_support::TempDir out{"out"};
  StageEvents events;
  std::shared_ptr<Repository> repo = repository;

  WriteWorld() {
    repository->write_token = repository_acquire_write_token(root() / ".lock");
    RepositoryId branch{};
    branch.fill(0x07);
    EXPECT_TRUE(store_current_branch_anchor(*repository, branch));
    // An empty current state, so the repository has a valid current anchor before anything is
    // recorded.
    auto empty = write_revision_state(*new_empty_state(), *repository);
    EXPECT_TRUE(empty && store_current_anchor(*repository, *empty));
    events.context->working_folder = root();
    events.context->globals.working_directory = root().string();
  }
  void commit_to_git() {
    run_git(root(), {"init", "-q"});
    // The lock file lives in the tree's root but is not part of its content, so it is kept out of
    // the commit, as record_tree leaves it out too.
    run_git(root(), {"add", "-A", "--", ".", ":!.lock"});
    run_git(root(), {"commit", "-q", "-m", "c"});
  }
  // A state of every file of the tree (their content stored, as a commit leaves it), made
  // the staged state, or the current one with `as_current`. Returns its signature.
  es::Hash record_tree(bool as_current = false) {
    // Works in two passes: the first adds the folders and collects the files, the second adds the
    // files once their folders are in the state.
    auto state = new_empty_state();
    std::vector<fs::path> files;
    for (auto& e : fs::recursive_directory_iterator(root())) {
      const std::string rel = fs::relative(e.path(), root()).generic_string();
      // Leaves out git's own folder and the lock file; the prefix test also drops names such as
      // ".gitignore".
      if (rel.starts_with(".git") || rel == ".lock") continue;
      if (e.is_directory()) folder(*state, rel);
      if (e.is_regular_file()) files.push_back(e.path());
    }
    for (const fs::path& f : files) {
      const std::string rel = fs::relative(f, root()).generic_string();
      const std::uint32_t id = add_file(*state, rel);
      auto file = io::io_open_file(f, io::IoOpenOptions::read_only());
      EXPECT_TRUE(file);
      storage::WriteRequest request;
      request.keep_local = true;
      // Content goes to the repository's own store and partition, where a later write looks it up.
      request.target.local = repository->immutable_store;
      request.target.partition = repository->partition();
      auto stored = storage::write_file_content(*file, fs::file_size(f), request);
      EXPECT_TRUE(stored) << rel;
      auto block = ensure_state_block_loaded(*state, *repository, node_block_index(id));
      StateNode& n = (*block)->write()->image->nodes[node_slot(id)];
      if (stored) {
        // The node's 48-byte address is the 32-byte content hash followed by the 16-byte context.
        // It must be the one the store returned, or the content could not be found from the state.
        std::memcpy(n.address.data(), stored->address.hash.bytes.data(), 32);
        std::memcpy(n.address.data() + 32, stored->address.context.bytes.data(), 16);
      }
      // The node records only whether the owner may execute the file, not the full permissions.
      if ((fs::status(f).permissions() & fs::perms::owner_exec) != fs::perms::none) n.mode = 1;
    }
    auto written = write_revision_state(*state, *repository);
    EXPECT_TRUE(written);
    // Only one anchor is moved, so a test can record two versions of a tree and have one current
    // and the other staged.
    EXPECT_TRUE(as_current ? store_current_anchor(*repository, *written)
                           : store_staged_anchor(*repository, *written));
    return *written;
  }
  // The tests fill the arguments in the order address, path, revision, output; an empty text means
  // that the argument is not given.
  std::expected<void, es::FileWriteError> file_write(FileWriteArgs args) {
    return with_execution_context(events.context,
                                  [&] { return write_file_revision(repository, args); });
  }
  std::string o(const std::string& name) const { return (out / name).string(); }
  // Looks in the staged state only, so record_tree must have run without as_current and the path
  // must exist.
  StateNode node_at(std::string_view path) {
    auto staged = *load_staged_anchor(*repository);
    auto state = *read_state_data(state_content_address(*staged), *repository);
    auto found = resolve_state_path(path, *state, *repository);
    return *load_state_node(*state, *repository, found->node);
  }
};

std::string bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The same seed always gives the same bytes. Without i / 97 they would repeat every 256 bytes;
  // with it they repeat every 6208, because moving on by 6208 adds 6208 * 131 + 64 = 813312, which
  // is 3177 * 256.
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + seed * 7 + i / 97) & 0xFF);
  return s;
}

TEST(FileWrite, WritesWhatGitShowGives) {
  WriteWorld w;
  // Covers a CRLF that must not be converted, an empty file, 3 MiB of data, and a path with a
  // space and a non-ASCII letter. The map is sorted by path, so "Mixed Case" comes first and
  // becomes "written-0".
  const std::map<std::string, std::string> files = {
      {"readme.txt", "hello\r\nworld\n"},     {"empty.bin", ""},
      {"art/tex/big.bin", bytes(3 << 20, 1)},  // several fragments
      {"art/small.bin", bytes(5000, 2)},      {"Mixed Case/\xC3\xA4pfel.txt", "\xC3\xA4"},
  };
  for (const auto& [path, content] : files) w.write(path, content);
  w.commit_to_git();
  w.record_tree();
  int n = 0;
  for (const auto& [path, content] : files) {
    const std::string output = "written-" + std::to_string(n++);
    ASSERT_TRUE(w.file_write({"", path, "", w.o(output)})) << path;
    const std::string git = run_git(w.root(), {"show", "HEAD:" + path});
    // A plain comparison with the size as message, so that a failure does not print megabytes of
    // binary data.
    EXPECT_TRUE(w.out.read(output) == git) << path << ": wrote " << w.out.read(output).size();
    // Makes sure git stored the bytes unchanged; otherwise the check above would compare with
    // converted content.
    EXPECT_TRUE(git == content) << path << ": git gave " << git.size() << " bytes";
  }
  auto written = w.events.named("fileWrite");
  ASSERT_EQ(written.size(), files.size());
  EXPECT_EQ(written[0]["path"], (w.out / "written-0").string());
  // Nothing left beside the outputs.
  const auto entries = static_cast<std::size_t>(
      std::distance(fs::directory_iterator(w.out.path()), fs::directory_iterator()));
  // One entry for each file written, so a scratch file that was not removed would raise the
  // number.
  EXPECT_EQ(entries, files.size());

  // The same content by its address; a path given beside it is not looked at.
  const StateNode big = w.node_at("art/tex/big.bin");
  const std::string address = es::address_to_text(node_address(big));
  ASSERT_TRUE(w.file_write({address, "no/such/file", "", w.o("by-address")}));
  EXPECT_TRUE(w.out.read("by-address") == files.at("art/tex/big.bin"));

  // A named revision: the staged state's own signature.
  const std::string signature = es::hash_to_text(**load_staged_anchor(*w.repository));
  ASSERT_TRUE(w.file_write({"", "art/small.bin", signature, w.o("by-revision")}));
  EXPECT_EQ(w.out.read("by-revision"), files.at("art/small.bin"));
}

TEST(FileWrite, AnExecutableFileStaysExecutable) {
  WriteWorld w;
  w.write("run.sh", "#!/bin/sh\n");
  ::chmod((w.root() / "run.sh").c_str(), 0755);
  w.write("plain.txt", "x");
  w.record_tree();
  // record_tree took the mode from disk into the node, and the output must get it back from there;
  // the plain file shows that the bit is not simply always set.
  ASSERT_TRUE(w.file_write({"", "run.sh", "", w.o("run")}));
  ASSERT_TRUE(w.file_write({"", "plain.txt", "", w.o("plain")}));
  EXPECT_NE(fs::status(w.out / "run").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(w.out / "plain").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST(FileWrite, WithoutARevisionTheStagedStateWinsOverTheCurrentOne) {
  WriteWorld w;
  w.write("a.txt", "committed");
  w.record_tree(true);
  // No staged anchor exists yet, so the current state is used. After the second record_tree both
  // anchors exist and the staged one must win.
  ASSERT_TRUE(w.file_write({"", "a.txt", "", w.o("one")}));
  EXPECT_EQ(w.out.read("one"), "committed");
  w.write("a.txt", "staged!");
  w.record_tree();
  ASSERT_TRUE(w.file_write({"", "a.txt", "", w.o("two")}));
  EXPECT_EQ(w.out.read("two"), "staged!");
}

TEST(FileWrite, RefusalsLeaveTheOutputAlone) {
  WriteWorld w;
  w.write("a.txt", "new");
  w.write("d/b.txt", "b");
  w.record_tree();
  w.out.write("existing", "old");
  fs::create_directory(w.out / "folder");
  struct Row {
    const char* name;
    FileWriteArgs args;
    bool force;
    std::string error;  // empty: success
  };
  const std::string out = w.out.path().string();
  // Force replaces an existing file but not a folder, which is why the folder row is forced and
  // still fails. The last row has a well-formed address, 64 and 32 hex digits, so it gets past
  // parsing and fails at the lookup in the store.
  const Row rows[] = {
      {"existing file",
       {"", "a.txt", "", w.o("existing")},
       false,
       "invalid path: " + out + "/existing"},
      {"folder", {"", "a.txt", "", w.o("folder")}, true, "invalid path: " + out + "/folder"},
      {"a folder of the state", {"", "d", "", w.o("x1")}, false, "file not found: d"},
      {"not in the state", {"", "d/none", "", w.o("x2")}, false, "file not found: d/none"},
      {"bad address", {"12-zz", "a.txt", "", w.o("x3")}, false, "invalid address: 12-zz"},
      {"unknown revision", {"", "a.txt", "nope", w.o("x4")}, false, "revision not found: nope"},
      {"outside the tree", {"", "../a.txt", "", w.o("x5")}, false, "resolving user path"},
      {"content not stored",
       {std::string(64, 'a') + "-" + std::string(32, '0'), "", "", w.o("x6")},
       false,
       "Address not found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Set for each row, because all rows share one context and the value of the previous row would
    // otherwise carry over.
    w.events.context->globals.force = row.force;
    auto written = w.file_write(row.args);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().to_string().find(row.error), std::string::npos)
        << written.error().to_string();
  }
  w.events.context->globals.force = false;
  EXPECT_EQ(w.out.read("existing"), "old");
  for (const char* none : {"x1", "x2", "x3", "x4", "x5", "x6"})
    EXPECT_FALSE(fs::exists(w.out / none));
  // The event stands for a finished write, so none of the refusals may have sent one.
  EXPECT_TRUE(w.events.named("fileWrite").empty());

  // Forced, the file is replaced; a failed rename leaves the old one and no scratch file.
  w.events.context->globals.force = true;
  {
    // The fault lasts as long as the seam, so the braces end it before the same write is tried
    // again below.
    io::IoSeam seam;
    // Failing the rename hits the last moment before the output changes: the content is already in
    // the scratch file, which has to be removed while the old file stays.
    seam.fail(io::IoFault{io::IoOp::Rename, w.out / "existing", EIO});
    auto failed = w.file_write({"", "a.txt", "", w.o("existing")});
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().debug_string().find("Failed to write file"), std::string::npos);
  }
  EXPECT_EQ(w.out.read("existing"), "old");
  EXPECT_TRUE(testing_support::leftover_temporaries(w.out.path()).empty());
  ASSERT_TRUE(w.file_write({"", "a.txt", "", w.o("existing")}));
  EXPECT_EQ(w.out.read("existing"), "new");

  // Without the write token only outputs outside the working tree are written.
  w.repository->write_token.reset();
  // The same call with an output outside the tree would be allowed; it is the place of the output
  // that asks for the token, not the reading of the revision.
  auto inside = w.file_write({"", "a.txt", "", (w.root() / "copy.txt").string()});
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().to_string(), "Operation requires write access");
  EXPECT_FALSE(fs::exists(w.root() / "copy.txt"));
  // A relative output lands in the call's working folder, not in the working tree.
  w.events.context->globals.working_directory = w.out.path().string();
  w.events.context->working_folder = w.out.path();
  // The working folder has moved away from the tree, so the file to read is named by its absolute
  // path, while the output name stays relative on purpose.
  auto relative = w.file_write({"", (w.root() / "d/b.txt").string(), "", "outside"});
  ASSERT_TRUE(relative) << relative.error().to_string();
  EXPECT_EQ(w.out.read("outside"), "b");
}

// A link planted where an older scratch name of the output would be, pointing at a file
// elsewhere: the write makes its scratch file under a fresh name, so the link and the file
// it points at are left as they were, and the output gets the content.
TEST(FileWrite, ALinkPlantedAtTheScratchNameIsNotWrittenThrough) {
  WriteWorld w;
  w.write("a.txt", "stored content");
  w.record_tree();
  // A third folder, so that a write going through the link would show as changed content here and
  // nowhere else.
  testing_support::TempDir victim{"victim"};
  victim.write("precious", "keep me");
  fs::create_symlink(victim / "precious", w.out / "copy.txt.~vorntemp");
  ASSERT_TRUE(w.file_write({"", "a.txt", "", w.o("copy.txt")}));
  EXPECT_EQ(w.out.read("copy.txt"), "stored content");
  EXPECT_EQ(victim.read("precious"), "keep me");
  EXPECT_TRUE(fs::is_symlink(w.out / "copy.txt.~vorntemp"));
  // The planted link goes first, so anything still found can only come from the write itself.
  fs::remove(w.out / "copy.txt.~vorntemp");
  EXPECT_TRUE(testing_support::leftover_temporaries(w.out.path()).empty());
}

}  // namespace
}  // namespace vorn::revision
