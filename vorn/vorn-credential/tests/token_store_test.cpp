/*
 * Exercises the token store at two levels: the text form of the token map, and the store's
 * behaviour on real files. The StoreFixture cases work in the fixture's folder base_ and compare
 * what the store calls return with what is then found in map_file(). Failures come from an IoSeam,
 * and waiting for a lock runs on a hand-moved clock. Two TokenStoreChild cases do nothing in an
 * ordinary run: other tests start this same binary again with a filter and an environment
 * variable, so that separate processes write to one map. Those parents create the encryption key
 * before they start a child.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "facilities/process/child.hpp"
#include "facilities/process/run.hpp"
#include "facilities/text/uuid.hpp"
#include "support.hpp"
#include "testing/vorn_log_capture.hpp"
#include "vorn-credential/token_store.hpp"
#include "vorn-io/io_seam.hpp"

namespace vorn::credential {
namespace {

namespace fp = facilities::process;
using testing_support::LogCapture;

// Gives an empty string when the file cannot be opened, so a missing map and an empty one look
// alike to the caller.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using test::python;

// Pins the exact bytes, since the map is a file that outlives the process. One domain stays on one
// line, two or more go one to a line with a trailing comma, a quote in a user id is escaped, and
// an absent refresh token leaves its key out altogether.
TEST(TokenMapFile, LayoutOfTheWrittenMap) {
  TokenMap map{
      RemoteIdentity{"https://auth.example.com",
                     {IdentityToken{"u1", "ENC1", {"example.com"}, std::nullopt},
                      IdentityToken{"u\"2", "ENC2", {"a.org", "b.org"}, std::string("REF2")}}},
      RemoteIdentity{"pkv-auth://x/0123456789abcdef0123456789abcdef",
                     {IdentityToken{"u3", "ENC3", {}, std::nullopt}}}};
  const std::string text = serialize_token_map(map);
  EXPECT_EQ(text,
            "[[remotes]]\n"
            "remote = \"https://auth.example.com\"\n"
            "\n"
            "[[remotes.token]]\n"
            "user_id = \"u1\"\n"
            "token = \"ENC1\"\n"
            "acceptable_root_domains = [\"example.com\"]\n"
            "\n"
            "[[remotes.token]]\n"
            "user_id = \"u\\\"2\"\n"
            "token = \"ENC2\"\n"
            "acceptable_root_domains = [\n"
            "    \"a.org\",\n"
            "    \"b.org\",\n"
            "]\n"
            "refresh_token = \"REF2\"\n"
            "\n"
            "[[remotes]]\n"
            "remote = \"pkv-auth://x/0123456789abcdef0123456789abcdef\"\n"
            "\n"
            "[[remotes.token]]\n"
            "user_id = \"u3\"\n"
            "token = \"ENC3\"\n"
            "acceptable_root_domains = []\n");
  EXPECT_EQ(parse_token_map(text).value(), map);
  // Tables cannot express an empty list of remotes, and the reader insists on the key, so the
  // empty map has to be written as an explicit empty array.
  EXPECT_EQ(serialize_token_map({}), "remotes = []\n");
  // Python's own TOML reader sees the same records.
  const std::string seen = python(R"(
import sys, tomllib, json
print(json.dumps(tomllib.loads(sys.argv[1]), sort_keys=True))
)",
                                  {text});
  // sort_keys puts the keys in alphabetical order, which is why they stand here in another order
  // than in the file. The final newline comes from print.
  EXPECT_EQ(seen,
            "{\"remotes\": [{\"remote\": \"https://auth.example.com\", \"token\": "
            "[{\"acceptable_root_domains\": [\"example.com\"], \"token\": \"ENC1\", \"user_id\": "
            "\"u1\"}, {\"acceptable_root_domains\": [\"a.org\", \"b.org\"], \"refresh_token\": "
            "\"REF2\", \"token\": \"ENC2\", \"user_id\": \"u\\\"2\"}]}, {\"remote\": "
            "\"pkv-auth://x/0123456789abcdef0123456789abcdef\", \"token\": "
            "[{\"acceptable_root_domains\": [], \"token\": \"ENC3\", \"user_id\": \"u3\"}]}]}\n");
}

// Each row gives a text and either a part of the expected error or the number of remotes read. The
// rows cover absent and unknown keys, and records written as arrays, where the length has to fit
// because fields are known by position alone.
TEST(TokenMapFile, ReadingEdgeCases) {
  struct Row {
    const char* name;
    const char* text;
    const char* error;  // a part of the error, or null when it parses
    // Rows that expect an error leave this out and get 0, and it is not looked at for them.
    std::size_t remotes = 0;
  } rows[] = {
      {"empty remotes", "remotes = []\n", nullptr, 0},
      {"extra top-level keys", "other = 1\nremotes = []\n", nullptr, 0},
      {"no remotes", "other = 1\n", "missing field `remotes`"},
      {"not TOML", "remotes = [\n", ""},
      {"entry without optional keys",
       "[[remotes]]\nremote = \"r\"\n[[remotes.token]]\nuser_id = \"u\"\ntoken = \"t\"\n", nullptr,
       1},
      {"unknown keys inside", "[[remotes]]\nremote = \"r\"\nx = 1\ntoken = []\n", nullptr, 1},
      {"records as arrays", "remotes = [[\"r\", [[\"u\", \"t\", [\"d\"], \"rt\"]]]]\n", nullptr, 1},
      {"short remote array", "remotes = [[\"r\"]]\n",
       "invalid length 1, expected struct RemoteIdentity with 2 elements"},
      {"short identity array", "remotes = [[\"r\", [[\"u\"]]]]\n",
       "invalid length 1, expected struct IdentityToken with 4 elements"},
      {"remote as a number", "remotes = [5]\n", "expected struct RemoteIdentity"},
      {"missing user_id", "[[remotes]]\nremote = \"r\"\n[[remotes.token]]\ntoken = \"t\"\n",
       "missing field `user_id`"},
      {"missing token list", "[[remotes]]\nremote = \"r\"\n", "missing field `token`"},
  };
  for (const auto& row : rows) {
    auto map = parse_token_map(row.text);
    if (!row.error) {
      ASSERT_TRUE(map) << row.name << ": " << map.error();
      EXPECT_EQ(map->size(), row.remotes) << row.name;
    } else {
      ASSERT_FALSE(map) << row.name;
      // A substring is enough, so the parser may put a position or other detail around the
      // message.
      EXPECT_NE(map.error().find(row.error), std::string::npos) << row.name << ": " << map.error();
    }
  }
  // In array form the order carries the meaning: user id, token, domains, refresh token.
  auto arrays = parse_token_map("remotes = [[\"r\", [[\"u\", \"t\", [\"d\"], \"rt\"]]]]\n").value();
  EXPECT_EQ(arrays[0].token[0], (IdentityToken{"u", "t", {"d"}, std::string("rt")}));
  // Written back, an entry without the optional keys gains an empty domain list only.
  auto bare =
      parse_token_map(
          "[[remotes]]\nremote = \"r\"\n[[remotes.token]]\nuser_id = \"u\"\ntoken = \"t\"\n")
          .value();
  const std::string again = serialize_token_map(bare);
  EXPECT_NE(again.find("acceptable_root_domains = []\n"), std::string::npos);
  EXPECT_EQ(again.find("refresh_token"), std::string::npos);
}

using TokenStore = test::StoreFixture;

// Follows one store through its life: no file, first entry, replacement, further remotes,
// clearing. Later expectations depend on the earlier calls, so the steps cannot be reordered.
TEST_F(TokenStore, StoreReplaceRefreshAndClear) {
  LogCapture logs;
  // No map yet: a reader sees nothing and the cache stays empty.
  EXPECT_EQ(get_user_token("example.com", "https://auth.example.com", "u1").error().kind(),
            vorn::error_set::Kind::TokenNotFound);
  // Checked before the next call, so the count belongs to the single lookup above.
  EXPECT_EQ(logs.count_prefix("Failed to load token map file: "), 1u);
  // A refresh token is only ever added to an existing identity; without one the call fails and
  // does not make an entry.
  EXPECT_EQ(store_refresh_token("https://auth.example.com", "u1", "r").error().kind(),
            vorn::error_set::Kind::TokenNotFound);
  EXPECT_EQ(logs.count("No identity entry found for u1 at https://auth.example.com, cannot "
                       "store refresh token"),
            1u);

  ASSERT_TRUE(store_token({"example.com"}, "https://Auth.Example.com//", "u1", "tok-1"));
  ASSERT_TRUE(store_refresh_token("https://Auth.Example.com", "u1", "refresh-1"));
  // Same remote without the trailing slashes: the entry is replaced and keeps its refresh token.
  ASSERT_TRUE(store_token({"other.org"}, "https://Auth.Example.com", "u1", "tok-2"));
  // The port is part of the remote, so this makes a second entry for u1 instead of replacing
  // tok-2.
  ASSERT_TRUE(store_token({}, "https://Auth.Example.com:8443", "u1", "tok-3"));
  ASSERT_TRUE(store_token({"d"}, "not a url", "u2", "tok-4"));
  auto map = parse_token_map(slurp(map_file())).value();
  // Four store_token calls leave three remotes, because the first two share one.
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[0].remote, "https://Auth.Example.com");
  ASSERT_EQ(map[0].token.size(), 1u);
  // Domains are replaced and not merged: example.com from the first call is gone. The host of the
  // remote is added after the given ones, in lower case.
  EXPECT_EQ(map[0].token[0].acceptable_root_domains,
            (std::vector<std::string>{"other.org", "auth.example.com"}));
  ASSERT_TRUE(map[0].token[0].refresh_token);
  EXPECT_EQ(decrypt_token(*map[0].token[0].refresh_token).value(), "refresh-1");
  EXPECT_EQ(decrypt_token(map[0].token[0].token).value(), "tok-2");
  EXPECT_EQ(map[1].remote, "https://Auth.Example.com:8443");
  EXPECT_EQ(map[2].token[0].acceptable_root_domains, (std::vector<std::string>{"d", ""}));
  // Nothing in the file is a plain token.
  const std::string text = slurp(map_file());
  for (const char* plain : {"tok-1", "tok-2", "tok-3", "tok-4", "refresh-1"})
    EXPECT_EQ(text.find(plain), std::string::npos) << plain;
  // The log is held to the same rule as the file: no token text may appear in it.
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("tok-"), std::string::npos);

  ASSERT_TRUE(clear_tokens());
  // Clearing keeps the file and writes an empty list, which still parses. The entry is gone, so
  // the refresh call below fails as it did at the start.
  EXPECT_EQ(slurp(map_file()), "remotes = []\n");
  EXPECT_EQ(store_refresh_token("https://Auth.Example.com", "u1", "r").error().kind(),
            vorn::error_set::Kind::TokenNotFound);
}

TEST_F(TokenStore, FoldersAndFilesAreTheUsersAlone) {
  ASSERT_TRUE(store_token({}, "https://auth.example.com", "u1", "tok"));
  struct stat st {};
  ASSERT_EQ(::stat(base_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(map_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((base_ / "sec-tokenstore_encryption_key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::filesystem::file_size(base_ / "sec-tokenstore_encryption_key"), 32u);
  // Only the map, the key file and their lock files are left: no temporary.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(base_))
    names.push_back(e.path().filename().string());
  // A directory iterator gives no promised order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"sec-tokenstore_encryption_key",
                                             "sec-tokenstore_encryption_key.lock",
                                             "tokenstore.toml", "tokenstore.toml.lock"}));
}

// A map that exists but cannot be read must not be taken for an empty one: the writer would then
// replace the file with its own entry alone, and the tokens of u1 and u2 would be lost.
TEST_F(TokenStore, AWriterWhoseReloadFailsWritesNothing) {
  ASSERT_TRUE(store_token({}, "https://a.example.com", "u1", "tok-1"));
  ASSERT_TRUE(store_token({}, "https://b.example.com", "u2", "tok-2"));
  const std::string before = slurp(map_file());
  for (int error : {EIO, EMFILE}) {
    vorn::io::IoSeam seam;
    // The seam is made anew for each error, so the rename count below covers one attempt.
    seam.fail({vorn::io::IoOp::OpenRead, map_file(), error});
    auto r = store_token({}, "https://c.example.com", "u3", "tok-3");
    ASSERT_FALSE(r);
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().to_string().rfind("Failed to load token map", 0), 0u)
        << r.error().to_string();
    EXPECT_EQ(seam.count(vorn::io::IoOp::Rename), 0u);
  }
  EXPECT_EQ(slurp(map_file()), before);
}

// Unlike a failed read, a map that is read but does not parse counts as no map: a lookup finds
// nothing, and the next store writes a fresh file with its one entry. The second half checks that
// a full disk costs the new token only, and leaves neither a changed map nor a temporary.
TEST_F(TokenStore, AnUnparsableMapIsReplacedAndAFailedWriteLeavesTheOldFileWhole) {
  std::filesystem::create_directories(base_);
  { std::ofstream(map_file()) << "this is = = not toml"; }
  LogCapture logs;
  EXPECT_FALSE(get_user_token("", "https://a.example.com", "u1"));
  EXPECT_EQ(logs.count_prefix("Failed to parse token map file in "), 1u);
  ASSERT_TRUE(store_token({}, "https://a.example.com", "u1", "tok-1"));
  auto map = parse_token_map(slurp(map_file())).value();
  ASSERT_EQ(map.size(), 1u);

  const std::string before = slurp(map_file());
  {
    vorn::io::IoSeam seam;
    seam.fail({vorn::io::IoOp::Write, {}, ENOSPC});
    auto r = store_token({}, "https://b.example.com", "u2", "tok-2");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind("Failed to store token map", 0), 0u);
  }
  EXPECT_EQ(slurp(map_file()), before);
  for (const auto& e : std::filesystem::directory_iterator(base_))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

TEST(TokenStoreChild, StoresOneTokenWhenAsked) {
  const char* user = std::getenv("QM_CRED_CHILD_USER");
  // Without the variable this is an ordinary run of the whole binary, with no parent that has set
  // up a store to write to.
  if (!user) GTEST_SKIP() << "runs as a child of TwoProcessesStoringAtOnce";
  // Many writes each, so that the two processes' read-modify-writes overlap.
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(
        store_token({}, "https://auth.example.com", std::string(user) + std::to_string(i), "tok"));
}

// Both children add different users under the same remote. If the lock did not cover the whole
// read, change and write, one process would write back a map without the other's latest entry.
TEST_F(TokenStore, TwoProcessesStoringAtOnce) {
  ASSERT_TRUE(encryption_key());  // one key for both children
  std::vector<fp::Child> children;
  for (const char* user : {"alice", "bob"}) {
    // Linux's link to the running program, so the child is this same test binary.
    fp::Command cmd("/proc/self/exe");
    cmd.arg("--gtest_filter=TokenStoreChild.StoresOneTokenWhenAsked");
    cmd.set_env("QM_CRED_CHILD_USER", user);
    cmd.stdout_mode = fp::Stdio::Null;
    cmd.stderr_mode = fp::Stdio::Inherit;
    auto child = fp::spawn(cmd);
    ASSERT_TRUE(child) << child.error().message;
    children.push_back(std::move(*child));
  }
  // Waiting starts only after both children run; a wait inside the loop above would run them one
  // after the other.
  for (auto& c : children) {
    auto status = c.wait();
    ASSERT_TRUE(status && status->success());
  }
  auto map = parse_token_map(slurp(map_file())).value();
  ASSERT_EQ(map.size(), 1u);
  // 2 children with 20 users each, alice0 to alice19 and bob0 to bob19, make 40 entries when no
  // update is lost.
  EXPECT_EQ(map[0].token.size(), 40u);
}

TEST(TokenStoreChild, RewritesTheMapUntilKilled) {
  if (!std::getenv("QM_CRED_CHILD_REWRITE")) GTEST_SKIP() << "runs as a child of KillsDuring...";
  // A map of some size, so that a kill often falls inside a rewrite.
  for (int i = 0;; ++i)
    ASSERT_TRUE(store_token({}, "https://auth.example.com", "user" + std::to_string(i % 200),
                            std::string(2000, 'a' + i % 26)));
}

// Writers killed (-9) in the middle of rewrites leave temporaries of the map behind; the next
// process that opens the store removes them under its lock, and the map still parses.
TEST_F(TokenStore, KillsDuringRewritesLeaveNoTemporaryOnceOpened) {
  ASSERT_TRUE(encryption_key());  // one key for every child
  ASSERT_TRUE(store_token({}, "https://auth.example.com", "first", "tok"));
  // The fixed seed repeats the same series of delays in each run, though where a kill lands still
  // depends on timing.
  std::mt19937 random(42);
  for (int round = 0; round < 24; ++round) {
    // Taken before the child starts, so a changed time means that the child has written.
    const auto before = std::filesystem::last_write_time(map_file());
    fp::Command cmd("/proc/self/exe");
    cmd.arg("--gtest_filter=TokenStoreChild.RewritesTheMapUntilKilled");
    cmd.set_env("QM_CRED_CHILD_REWRITE", "1");
    cmd.stdout_mode = fp::Stdio::Null;
    cmd.stderr_mode = fp::Stdio::Null;
    auto child = fp::spawn(cmd);
    ASSERT_TRUE(child) << child.error().message;
    // Once it has rewritten the map at least once, at a random moment of its next rewrites.
    for (int i = 0; i < 20000 && std::filesystem::last_write_time(map_file()) == before; ++i)
      ::usleep(100);
    ::usleep(static_cast<useconds_t>(random() % 3000));
    child->kill_tree();
  }
  // An interrupted rewrite for certain, whatever the kills hit.
  const auto planted =
      base_ /
      ("tokenstore.toml." + facilities::text::uuid_to_string(facilities::text::uuid_v4()) + ".tmp");
  { std::ofstream(planted) << "[[remotes]]"; }
  // Has the same start and end as a temporary but "notes" where a UUID belongs. Cleaning up must
  // go by the full pattern, or it would delete this file.
  const auto unrelated = base_ / "tokenstore.toml.notes.tmp";
  { std::ofstream(unrelated) << "kept"; }
  reset_credential_state_for_tests();  // as a process that opens the store anew
  ASSERT_TRUE(store_token({}, "https://auth.example.com", "after", "tok"));
  for (const auto& e : std::filesystem::directory_iterator(base_)) {
    const std::string name = e.path().filename().string();
    if (e.path() == unrelated) continue;
    EXPECT_FALSE(name.starts_with("tokenstore.toml.") && name.ends_with(".tmp")) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(unrelated));
  EXPECT_TRUE(parse_token_map(slurp(map_file())));
}

TEST_F(TokenStore, ALockHeldElsewhereIsWaitedForAndReportedOnce) {
  std::filesystem::create_directories(base_);
  // The path is compared with a logged one, so links in it are resolved first. canonical needs the
  // folder to exist, hence the line above.
  const auto lock_file = std::filesystem::canonical(base_) / "tokenstore.toml.lock";
  fp::Command cmd("/usr/bin/python3");
  cmd.arg("-c").arg(R"(
import sys, fcntl
f = open(sys.argv[1], 'w'); fcntl.flock(f, fcntl.LOCK_EX)
print('locked', flush=True); sys.stdin.readline()
)");
  cmd.arg(lock_file.string());
  cmd.stdin_mode = fp::Stdio::Pipe;
  auto holder = fp::spawn(cmd);
  ASSERT_TRUE(holder);
  auto out = holder->take_stdout();
  char buf[16] = {};
  // Blocks until the helper reports its lock. Without this the call under test could take the lock
  // first and never wait.
  ASSERT_GT(::read(out.get(), buf, sizeof buf), 0);  // "locked"
  auto in = holder->take_stdin();

  // A manual clock: each sleep moves it on; after 12 s the holder lets go.
  auto now = std::chrono::steady_clock::time_point{};
  bool released = false;
  vorn::io::LockWait wait;
  wait.now = [&] { return now; };
  // Time passes only here, so the 12 seconds cost no real waiting. On release the newline ends the
  // helper's readline, and waiting for its exit makes sure that the lock is free before the next
  // try.
  wait.sleep = [&](std::chrono::microseconds d) {
    now += d;
    if (!released && now.time_since_epoch() >= std::chrono::seconds(12)) {
      released = true;
      (void)!::write(in.get(), "\n", 1);
      (void)holder->wait();
    }
    return true;
  };
  LogCapture logs;
  auto lock = lock_store_file(&wait);
  ASSERT_TRUE(lock) << lock.error().to_string();
  EXPECT_TRUE(released);
  // 12 seconds hold two spans of 5, so a report repeated every 5 seconds would be counted twice
  // here.
  EXPECT_EQ(logs.count("Still waiting for lock \"" + lock_file.string() +
                       "\" held by another process after 5 seconds"),
            1u);
  // Also rules out a second report that names another number of seconds.
  EXPECT_EQ(logs.count_prefix("Still waiting for lock "), 1u);
}

}  // namespace
}  // namespace vorn::credential
