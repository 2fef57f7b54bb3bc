/*
 * Checks the commands that read a file at a revision, in the working copy or outside a project,
 * and the rules on which paths they accept. Each test builds real files, sends commands through
 * OpenedProject::dispatch and compares the JSON reply or the error text. Content replies share one
 * shape: content is null for a binary or too large file, is_binary tells the two apart, and size
 * is given either way. The last two tests go over many commands at once, with a FIFO and with
 * paths that hold a NUL byte.
 */
#include "desktop/file_content.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "opened_project.hpp"
#include "provider_fixture.hpp"
#include "vorn_repo.hpp"

namespace {

using qm2::git::test::git;

// The same text is stored as model.fbx and as notes.txt. Inside a project the first is answered
// with the size named here, 12345678, and the second as plain text of this string's own length.
const std::string kPointer =
    "version https://git-lfs.github.com/spec/v1\n"
    "oid sha256:4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393\n"
    "size 12345678\n";

// Writes the byte order mark, then each unit low byte first. Five letters give 2 + 5 * 2 = 12
// bytes, the size expected of even.txt.
std::string utf16le(std::u16string_view text) {
  std::string s = "\xFF\xFE";
  // The braces build a string of exactly two characters, so a zero high byte is kept; going
  // through a C string would drop it.
  for (char16_t c : text) s += std::string{static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  return s;
}
// The index counts from 0, so 8191 is the last byte of the first 8192 and 8192 is the first byte
// after them. Only the former makes the file binary.
std::string with_nul_at(std::size_t at) {
  std::string s(9000, 'a');
  s[at] = '\0';
  return s;
}

// One commit with a file for each rule of the content reply: pointers, the size limit, the name's
// extension, UTF-16, the reach of the NUL search and line-ending conversion.
struct ContentRepo {
  qm2::git::test::ProviderRepo repo;
  ContentRepo() {
    // Makes a checkout write CRLF for this file: the 8 stored bytes of "one\ntwo\n" are answered
    // as 10.
    repo.dir.write(".gitattributes", "crlf.txt eol=crlf\n");
    repo.dir.write("model.fbx", kPointer);
    repo.dir.write("notes.txt", kPointer);
    repo.dir.write("ten.txt", "0123456789");
    // This and the next file sit on the two sides of the limit: kLargeFile bytes still come whole,
    // one byte more gives null content.
    repo.dir.write("limit.txt", std::string(kLargeFile, 'x'));
    repo.dir.write("over.txt", std::string(kLargeFile + 1, 'x'));
    repo.dir.write("pic.PNG", "not really a picture");
    repo.dir.write("even.txt", utf16le(u"h\u00e9llo"));
    // 2 + 10 + 1 = 13 bytes: the last one is half a UTF-16 unit, so the file cannot be decoded and
    // counts as binary.
    repo.dir.write("odd.txt", utf16le(u"hello") + "x");
    repo.dir.write("nul8191.txt", with_nul_at(8191));
    repo.dir.write("nul8192.txt", with_nul_at(8192));
    repo.dir.write("crlf.txt", "one\ntwo\n");
    git(repo.path(), {"add", "."});
    git(repo.path(), {"commit", "-q", "-m", "contents"});
  }
};

TEST(FileAtRevision, GitContentsThroughTheTable) {
  ContentRepo r;
  OpenedProject o;
  o.open(r.repo.handles, false);
  auto at = [&](const std::string& path, const std::string& rev = "HEAD") {
    return o.dispatch("get_file_at_rev", {{"projectId", kIdText}, {"rev", rev}, {"path", path}});
  };
  // Null content with is_binary false means too large; with is_binary true it means not text.
  // pic.PNG is binary by its extension, capitals included, though its 20 bytes are plain letters.
  struct Case {
    std::string path;
    json expected;
  } cases[] = {
      {"model.fbx", {{"content", nullptr}, {"is_binary", true}, {"size", 12345678}}},
      {"notes.txt", {{"content", kPointer}, {"is_binary", false}, {"size", kPointer.size()}}},
      {"ten.txt", {{"content", "0123456789"}, {"is_binary", false}, {"size", 10}}},
      {"over.txt", {{"content", nullptr}, {"is_binary", false}, {"size", kLargeFile + 1}}},
      {"pic.PNG", {{"content", nullptr}, {"is_binary", true}, {"size", 20}}},
      {"even.txt", {{"content", "h\u00e9llo"}, {"is_binary", false}, {"size", 12}}},
      {"odd.txt", {{"content", nullptr}, {"is_binary", true}, {"size", 13}}},
      {"nul8191.txt", {{"content", nullptr}, {"is_binary", true}, {"size", 9000}}},
      {"nul8192.txt",
       {{"content", std::string(with_nul_at(8192))}, {"is_binary", false}, {"size", 9000}}},
      // The checkout's conversion applies, as git's own filtering run shows.
      {"crlf.txt", {{"content", "one\r\ntwo\r\n"}, {"is_binary", false}, {"size", 10}}},
  };
  for (const auto& c : cases) {
    auto got = at(c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.path;
  }
  // Ties the expected CRLF text to what git itself gives for the same blob.
  EXPECT_EQ(git(r.repo.path(), {"cat-file", "--filters", "HEAD:crlf.txt"}), "one\r\ntwo\r\n");
  auto limit = at("limit.txt");
  ASSERT_TRUE(limit);
  EXPECT_EQ((*limit)["content"].get<std::string>().size(), kLargeFile);
  EXPECT_EQ((*limit).begin().key(), "content");

  // Git exits with 128 on a fatal error, and the reply puts that status before the message.
  auto missing = at("nowhere.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("command failed (exit 128): ")) << missing.error();
  EXPECT_FALSE(at("ten.txt", "no-such-rev"));
  // Git would read a leading dash as an option, not as a revision. The refusal repeats the whole
  // argument.
  auto option = at("ten.txt", "--output=/tmp/x");
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error(), "refused a revision that starts with \"-\": --output=/tmp/x");
}

TEST(FileAtRevision, VornWholeUpToTheLimitHeadBeyond) {
  qm2::vorn_backend::test::VornRepo repo;
  // 3 * 1024 * 1024 = 3145728 bytes, past the size up to which content is returned.
  std::string big(3 * 1024 * 1024, 'v');
  repo.write("big.txt", big);
  repo.write("small.txt", "small");
  // The NUL is at index 10, within the head, so this large file is found binary without being read
  // whole.
  repo.write("head-nul.txt", std::string(10, 'a') + std::string(1, '\0') + big);
  repo.stage({"big.txt", "small.txt", "head-nul.txt"});
  repo.commit("files");
  OpenedProject o;
  // The service is made by hand with just a kind and a root, which is enough for these reads.
  auto project = std::make_shared<ProjectService>();
  project->kind = ProjectKind::Vorn;
  project->root = repo.root();
  o.open_as(project);
  auto at = [&](const std::string& path) {
    return o.dispatch("get_file_at_rev", {{"projectId", kIdText}, {"rev", "HEAD"}, {"path", path}});
  };
  EXPECT_EQ(*at("big.txt"), (json{{"content", nullptr}, {"is_binary", false}, {"size", 3145728}}));
  EXPECT_EQ(*at("small.txt"), (json{{"content", "small"}, {"is_binary", false}, {"size", 5}}));
  EXPECT_EQ((*at("head-nul.txt"))["is_binary"], true);
  EXPECT_FALSE(at("missing.txt"));

  // The working copy's large file: only its head is read, as on Git.
  auto wc = o.dispatch("get_working_copy_file", {{"projectId", kIdText}, {"path", "big.txt"}});
  ASSERT_TRUE(wc) << wc.error();
  EXPECT_EQ(*wc, (json{{"content", nullptr}, {"is_binary", false}, {"size", 3145728}}));
}

TEST(WorkingCopyFile, ReadsInsideTheProjectOnly) {
  qm2::git::test::ProviderRepo repo;
  // Lies beyond the project's root, so the links made to it below lead out of the project.
  testing_support::TempDir outside{"outside"};
  outside.write("secret.txt", "secret");
  repo.dir.write("model.fbx", kPointer);
  repo.dir.write("notes.txt", kPointer);
  repo.dir.write("big.txt", std::string(3 * 1024 * 1024, 't'));
  // A NUL at index 100 of a file over the limit: its head alone must show it as binary.
  repo.dir.write("big.bin2",
                 std::string(100, 't') + std::string(1, '\0') + std::string(3 * 1024 * 1024, 't'));
  // The two mark bytes and 4 MiB of zeros: without the mark, the zeros in the head would make it
  // binary.
  repo.dir.write("wide.txt", utf16le(std::u16string(2 * 1024 * 1024, u'\0')));
  repo.dir.write("a..b.txt", "dots");
  repo.dir.write("dir/inner.txt", "inner");
  std::filesystem::create_symlink("/etc/passwd", repo.path() / "passwd");
  std::filesystem::create_symlink(outside.path() / "secret.txt", repo.path() / "secret");
  std::filesystem::create_symlink(outside.path(), repo.path() / "out");
  // A link whose target stays inside the project is followed, and the reply is the target's
  // content.
  std::filesystem::create_symlink("dir/inner.txt", repo.path() / "inner-link");
  std::filesystem::create_symlink("nowhere", repo.path() / "dangling");
  OpenedProject o;
  o.open(repo.handles);
  auto read = [&](const std::string& path) {
    return o.dispatch("get_working_copy_file", {{"projectId", kIdText}, {"path", path}});
  };
  // a..b.txt exists inside the project and is refused all the same, so the dots need not be a
  // folder step of their own. passwd, secret and out/secret.txt look harmless as text and are
  // refused for where their links lead. The error repeats the path as it was asked for.
  for (const char* bad :
       {"a..b.txt", "../x", "/etc/passwd", "passwd", "secret", "out/secret.txt", "dir/../../x"})
    EXPECT_EQ(read(bad).error(), "invalid path: " + std::string(bad)) << bad;
  EXPECT_EQ(*read("inner-link"), (json{{"content", "inner"}, {"is_binary", false}, {"size", 5}}));
  EXPECT_EQ(*read("model.fbx"),
            (json{{"content", nullptr}, {"is_binary", true}, {"size", 12345678}}));
  EXPECT_EQ((*read("notes.txt"))["content"], kPointer);
  EXPECT_EQ(*read("big.txt"),
            (json{{"content", nullptr}, {"is_binary", false}, {"size", 3145728}}));
  EXPECT_EQ((*read("big.bin2"))["is_binary"], true);
  // A UTF-16 mark makes a large file text whatever its head holds.
  EXPECT_EQ((*read("wide.txt"))["is_binary"], false);
  // Failures of the system calls come back as the system's text with its error number, unlike the
  // refusals above.
  EXPECT_EQ(read("dir").error(), "Is a directory (os error 21)");
  EXPECT_EQ(read("missing.txt").error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(read("dangling"));

  // A missing file is a successful reply of false, not an error, so the reply can be dereferenced
  // here.
  auto exists = [&](const std::string& path) {
    return *o.dispatch("path_exists", {{"projectId", kIdText}, {"path", path}});
  };
  EXPECT_EQ(exists("dir/inner.txt"), true);
  EXPECT_EQ(exists("dir"), true);
  EXPECT_EQ(exists("missing.txt"), false);
  // Existence is asked of the link's target, so a link to nothing counts as missing.
  EXPECT_EQ(exists("dangling"), false);
  // An id with no open project is an error rather than false.
  EXPECT_EQ(o.dispatch("path_exists",
                       {{"projectId", "00000000-0000-4000-8000-000000000009"}, {"path", "x"}})
                .error(),
            "project 00000000-0000-4000-8000-000000000009 is not open");
}

TEST(ExternalFiles, ReadAndDescribeAnyFile) {
  testing_support::TempDir dir{"external"};
  dir.write("a.png", "png bytes");
  dir.write("note.txt", "hello");
  dir.write("model.fbx", kPointer);
  // No project is opened: these commands take an absolute path and no project id.
  OpenedProject o;
  auto read = [&](const std::filesystem::path& p) {
    return o.dispatch("read_external_file_text", {{"path", p.string()}});
  };
  EXPECT_EQ(*read(dir.path() / "note.txt"),
            (json{{"content", "hello"}, {"is_binary", false}, {"size", 5}}));
  // No LFS pointer reading outside a project: the pointer is a binary file of its own size.
  EXPECT_EQ(*read(dir.path() / "model.fbx"),
            (json{{"content", nullptr}, {"is_binary", true}, {"size", kPointer.size()}}));
  EXPECT_EQ(read(dir.path()).error(), "Is a directory (os error 21)");

  const std::string png = (dir.path() / "a.png").string();
  auto described = o.dispatch("describe_external_file", {{"path", png}});
  ASSERT_TRUE(described) << described.error();
  EXPECT_EQ((*described)["path"], png);
  EXPECT_EQ((*described)["filename"], "a.png");
  EXPECT_EQ((*described)["size"], 9);
  // Made of "wc:", the size (9 for "png bytes"), an underscore, a part not checked here, a colon
  // and the path.
  const std::string key = (*described)["thumbnail_key"];
  EXPECT_TRUE(key.starts_with("wc:9_")) << key;
  EXPECT_TRUE(key.ends_with(":" + png)) << key;
  std::vector<std::string> keys;
  // Reads the fields in the order they were sent. That order is not alphabetical, so the check
  // would notice a reply whose keys had been sorted.
  for (auto it = o.last_reply.begin(); it != o.last_reply.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "filename", "thumbnail_key", "size"}));
  // Describing a folder gives a text of its own, where reading one gives the system's.
  EXPECT_EQ(o.dispatch("describe_external_file", {{"path", dir.path().string()}}).error(),
            dir.path().string() + " is not a file");
  const std::string gone = (dir.path() / "gone").string();
  EXPECT_EQ(o.dispatch("describe_external_file", {{"path", gone}}).error(),
            "cannot read " + gone + ": No such file or directory (os error 2)");
}

// Opens the FIFO's other end if a read still waits on it after a long while, so that a reader
// that blocks fails its test instead of hanging it.
struct FifoUnblocker {
  std::filesystem::path fifo;
  // Set by the destructor while the thread polls it, hence atomic.
  std::atomic<bool> done{false};
  std::thread thread;
  explicit FifoUnblocker(std::filesystem::path p) : fifo(std::move(p)) {
    // Started in the body, once fifo and done are initialised, because the thread reads both.
    thread = std::thread([this] {
      // 300 waits of 100 ms give a reader 30 seconds, while a finished test is noticed within one
      // wait.
      for (int i = 0; i < 300 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (done) return;
      // With O_NONBLOCK, opening for writing fails at once if nobody is reading, so this thread
      // cannot get stuck itself. If a reader waits, the open releases it and the close gives it
      // the end of the file.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    });
  }
  ~FifoUnblocker() {
    // Must come before the join, which would otherwise last the full 30 seconds. The join itself
    // is required: destroying a running std::thread ends the program.
    done = true;
    thread.join();
  }
};

// Every whole-file read at the door answers a FIFO at once, in both kinds of project and
// outside one, and its call leaves no thread waiting on it.
TEST(CommandDoorFiles, AFifoIsNotARegularFile) {
  qm2::git::test::ProviderRepo git_repo;
  git_repo.dir.write("plain.txt", "plain");
  qm2::vorn_backend::test::VornRepo vorn_repo;
  vorn_repo.write("plain.txt", "plain");
  for (const auto& root : {git_repo.path(), vorn_repo.root()})
    ASSERT_EQ(::mkfifo((root / "pipe.wav").c_str(), 0600), 0);
  OpenedProject git_project;
  git_project.open(git_repo.handles);
  OpenedProject vorn_project;
  auto vorn_service = std::make_shared<ProjectService>();
  vorn_service->kind = ProjectKind::Vorn;
  vorn_service->root = vorn_repo.root();
  vorn_project.open_as(vorn_service);

  // fifo is the pipe's full path for the unblocker, while args names it in the form the command
  // takes. The expected error repeats that form, relative or absolute.
  struct Case {
    OpenedProject* project;
    std::filesystem::path fifo;
    std::string command;
    json args;
    std::string expected;
  };
  const std::string git_abs = (git_repo.path() / "pipe.wav").string();
  const std::vector<Case> cases = {
      {&git_project, git_repo.path() / "pipe.wav", "get_working_copy_file",
       project_args({{"path", "pipe.wav"}}), "not a regular file: pipe.wav"},
      {&vorn_project, vorn_repo.root() / "pipe.wav", "get_working_copy_file",
       project_args({{"path", "pipe.wav"}}), "not a regular file: pipe.wav"},
      {&git_project,
       git_repo.path() / "pipe.wav",
       "read_external_file_text",
       {{"path", git_abs}},
       "not a regular file: " + git_abs},
      {&git_project,
       git_repo.path() / "pipe.wav",
       "audio_peaks",
       {{"absPath", git_abs}, {"startS", 0.0}, {"endS", 1.0}, {"buckets", 8}},
       "not a regular file: " + git_abs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Lives for one case: it is in place before the command runs and is joined at the end of the
    // iteration, also when the assertion below leaves the test early.
    FifoUnblocker unblocker(c.fifo);
    auto reply = c.project->dispatch(c.command, c.args);
    ASSERT_FALSE(reply) << reply->dump();
    EXPECT_EQ(reply.error(), c.expected);
  }
  // A regular file still reads, and a folder keeps the system's text.
  EXPECT_EQ(*git_project.dispatch("get_working_copy_file", project_args({{"path", "plain.txt"}})),
            (json{{"content", "plain"}, {"is_binary", false}, {"size", 5}}));
  EXPECT_EQ(*vorn_project.dispatch("get_working_copy_file", project_args({{"path", "plain.txt"}})),
            (json{{"content", "plain"}, {"is_binary", false}, {"size", 5}}));
  EXPECT_EQ(
      git_project.dispatch("read_external_file_text", {{"path", git_repo.path().string()}}).error(),
      "Is a directory (os error 21)");
}

// A path with a NUL byte would reach the system calls cut at it, naming another file: every
// path-taking command refuses it before its body runs, a revert included (the file cut at the
// NUL keeps its edit).
TEST(CommandDoorFiles, APathWithANulByteIsRefusedByEveryCommandThatTakesOne) {
  qm2::git::test::ProviderRepo repo;
  repo.dir.write("a.txt", "committed\n");
  git(repo.path(), {"add", "a.txt"});
  git(repo.path(), {"commit", "-q", "-m", "a"});
  // An uncommitted edit, so a revert that acted on the cut path would bring back "committed" and
  // be seen at the end.
  repo.dir.write("a.txt", "edited\n");
  OpenedProject o;
  o.open(repo.handles);
  // The length is given because a C string would stop at the NUL: 5 for a.txt, 1 for the NUL and 4
  // for junk make 10.
  const std::string cut = std::string("a.txt\0junk", 10);
  const std::string abs_cut = (repo.path() / "a.txt").string() + std::string("\0junk", 5);
  // A name cut at the NUL is another picture of the project.
  const std::string png_cut = std::string("a.txt\0.png", 10);
  // Fills in the arguments that stay the same, so the thumbnail cases differ only in their
  // requests.
  const auto thumbnails = [](json requests) {
    return project_args({{"requests", std::move(requests)},
                         {"resolution", ""},
                         {"caller", "grid"},
                         {"priority", 1},
                         {"readOnly", false},
                         {"channel", "__CHANNEL__:7"}});
  };
  struct Case {
    std::string command;
    json args;
    std::string path;
  };
  // The bad path sits wherever a command can carry one: alone, in a list after a good path, in a
  // nested object, as an object's key, or inside an array given by position. The second thumbnail
  // case holds two bad paths, and the first of them is reported.
  const std::vector<Case> cases = {
      {"get_working_copy_file", project_args({{"path", cut}}), cut},
      {"path_exists", project_args({{"path", cut}}), cut},
      {"resolve_drag_paths", project_args({{"paths", {"a.txt", cut}}}), cut},
      {"get_file_at_rev", project_args({{"rev", "HEAD"}, {"path", cut}}), cut},
      {"get_file_entry", project_args({{"path", cut}}), cut},
      {"read_external_file_text", {{"path", abs_cut}}, abs_cut},
      {"describe_external_file", {{"path", abs_cut}}, abs_cut},
      {"audio_peaks",
       {{"absPath", abs_cut}, {"startS", 0.0}, {"endS", 1.0}, {"buckets", 8}},
       abs_cut},
      {"revert_files", project_args({{"selection", {{"mode", "paths"}, {"paths", {cut}}}}}), cut},
      {"load_diff_content", project_args({{"filename", "a.txt"}, {"sides", {{{"rel_path", cut}}}}}),
       cut},
      {"resolve_metadata",
       project_args({{"entries", {{{"key", "k"}, {"rel_path", cut}}}},
                     {"recursive", false},
                     {"changesOnly", false},
                     {"readOnly", true}}),
       cut},
      {"take_side",
       project_args(
           {{"paths", {"a.txt"}}, {"side", "Current"}, {"blobsByPath", {{cut, json::object()}}}}),
       cut},
      {"detect_local_repo",
       {{"path", repo.path().string() + std::string("\0x", 2)}},
       repo.path().string() + std::string("\0x", 2)},
      {"request_thumbnails", thumbnails({{{"key", "blob:1"}, {"rel_path", png_cut}}}), png_cut},
      {"request_thumbnails",
       thumbnails(
           {json::array({"blob:1", "a.txt", nullptr, abs_cut}), json::array({"blob:2", cut})}),
       abs_cut},
      {"preflight_sparse",
       project_args({{"action", {{"kind", "download"}, {"paths", {"a.txt", cut}}}}}), cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto reply = o.dispatch(c.command, c.args);
    ASSERT_FALSE(reply) << reply->dump();
    // The message contains the path whole, with the NUL and what follows it.
    EXPECT_EQ(reply.error(), "invalid path: " + c.path);
  }
  // The revert case did not touch the file that the cut path would name.
  EXPECT_EQ(read_file(repo.path() / "a.txt"), "edited\n");
  // The same file without the NUL is still accepted.
  EXPECT_EQ(*o.dispatch("path_exists", project_args({{"path", "a.txt"}})), true);
}

}  // namespace
