/*
 * Tests for where the token-store encryption key comes from and what becomes of stored tokens when
 * it changes: the secure store first, then a 32-byte fallback file, then a newly made key. A fake
 * store and its entries share one scripted state with the fixture, so a test can alter the script
 * after the store is installed and then count reads and writes. Resetting the process-wide state
 * and installing the fake again stands for a later process. One test starts a real child process,
 * which must end up with the same key.
 */
#include <fstream>
#include <sstream>

#include "facilities/process/command.hpp"
#include "facilities/process/run.hpp"
#include "support.hpp"
#include "testing/vorn_log_capture.hpp"
#include "vorn-credential/token_store.hpp"
#include "vorn-io/io_seam.hpp"

namespace vorn::credential {
namespace {

namespace fc = facilities::credentials;
namespace fp = facilities::process;
using testing_support::LogCapture;
using Bytes = std::vector<std::uint8_t>;

// A secure store scripted per test: what a read gives, whether entries and writes fail.
struct FakeSecrets {
  // Empty means the store has no entry yet; a successful write fills it.
  std::optional<Bytes> held;
  bool entry_fails = false;
  std::optional<std::string> read_error;
  std::optional<std::string> write_error;
  bool read_throws = false;
  int reads = 0, writes = 0;
};

class FakeEntry final : public fc::SecretEntry {
 public:
  explicit FakeEntry(std::shared_ptr<FakeSecrets> s) : s_(std::move(s)) {}
  std::expected<std::optional<Bytes>, std::string> read() override {
    // Counted before any failure, so failed reads show up too. If several are scripted, a throw
    // wins over read_error, and read_error over held.
    ++s_->reads;
    if (s_->read_throws) throw std::runtime_error("backend crashed");
    if (s_->read_error) return std::unexpected(*s_->read_error);
    return s_->held;
  }
  std::expected<void, std::string> write(const Bytes& secret) override {
    ++s_->writes;
    // A refused write is counted but leaves held as it was.
    if (s_->write_error) return std::unexpected(*s_->write_error);
    s_->held = secret;
    return {};
  }

 private:
  std::shared_ptr<FakeSecrets> s_;
};

class FakeStore final : public fc::SecretStore {
 public:
  explicit FakeStore(std::shared_ptr<FakeSecrets> s) : s_(std::move(s)) {}
  std::expected<std::shared_ptr<fc::SecretEntry>, std::string> entry(
      const fc::SecretAddress& address) override {
    EXPECT_EQ(address.target, "tokenstore_encryption_key");
    EXPECT_EQ(address.service, "org.vorn");
    EXPECT_EQ(address.user, "identity");
    // Without an entry there is nothing to read or write, so neither counter moves.
    if (s_->entry_fails) return std::unexpected(std::string("no session bus"));
    return std::make_shared<FakeEntry>(s_);
  }

 private:
  std::shared_ptr<FakeSecrets> s_;
};

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class EncryptionKeyTest : public test::StoreFixture {
 public:
  void SetUp() override {
    StoreFixture::SetUp();
    ::unsetenv("VORN_AUTH_STORE");
    // Comes after the base SetUp, which resets the process-wide state and selects the fallback
    // file. That choice has to be unset as well, or the fake would not be asked.
    set_secret_store(std::make_shared<FakeStore>(secrets_));
  }
  void TearDown() override {
    set_secret_store(nullptr);
    StoreFixture::TearDown();
  }
  std::filesystem::path key_file() const { return base_ / "sec-tokenstore_encryption_key"; }
  void write_key_file(const Bytes& b) {
    std::filesystem::create_directories(base_);
    std::ofstream(key_file(), std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  // A stored token, to see whether the map was emptied.
  void store_one() {
    // Storing the first token makes a key and writes it to the fake, which is why callers may
    // dereference held afterwards.
    ASSERT_TRUE(store_token({}, "https://auth.example.com", "u1", "tok"));
    reset_credential_state_for_tests();  // a later process
    set_secret_store(std::make_shared<FakeStore>(secrets_));
  }
  // Compares the whole file with the text of a cleared map, so one remaining entry makes this
  // false.
  bool map_empty() { return slurp(map_file()) == "remotes = []\n"; }

  std::shared_ptr<FakeSecrets> secrets_ = std::make_shared<FakeSecrets>();
};

TEST_F(EncryptionKeyTest, AKeyInTheSecureStoreIsUsedAndTheFileNotConsulted) {
  store_one();
  const Bytes held = *secrets_->held;
  // A valid but different key: had the file been consulted first, the comparison below would fail.
  write_key_file(Bytes(32, 9));
  auto key = encryption_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(Bytes(key->begin(), key->end()), held);
  EXPECT_FALSE(map_empty());
  // The token only decrypts under the key it was stored with, so this ties the loaded key to the
  // existing map.
  EXPECT_EQ(get_user_token("auth.example.com", "https://auth.example.com", "u1").value(), "tok");
  // Later calls use the cell.
  const int reads = secrets_->reads;
  ASSERT_TRUE(encryption_key());
  EXPECT_EQ(secrets_->reads, reads);
}

TEST_F(EncryptionKeyTest, FailureTable) {
  // Each setup runs after a token was stored under a good key, so it describes what a later
  // process finds. A key of the wrong length counts as no key: 16 bytes in the store or 31 in the
  // file lead to a new one.
  struct Row {
    const char* name;
    std::function<void(FakeSecrets&, EncryptionKeyTest&)> setup;
    const char* error;  // null: the load succeeds
    bool new_key;       // a new key was made (and the map emptied)
    bool key_in_file;   // the key ends in the fallback file
  } rows[] = {
      {"16-byte secret: new key overwrites the entry",
       [](FakeSecrets& s, auto&) { s.held = Bytes(16, 1); }, nullptr, true, false},
      {"no entry, 32-byte file: the file's key, nothing written",
       [](FakeSecrets& s, auto& t) {
         s.held.reset();
         t.write_key_file(Bytes(32, 7));
       },
       nullptr, false, true},
      {"no entry, 31-byte file: new key",
       [](FakeSecrets& s, auto& t) {
         s.held.reset();
         t.write_key_file(Bytes(31, 7));
       },
       nullptr, true, false},
      {"read fails, no file: load fails, nothing cleared",
       [](FakeSecrets& s, auto&) { s.read_error = "keyring locked"; },
       "Failed to load secret from secure storage: keyring locked", false, false},
      {"read fails, 32-byte file: the file's key",
       [](FakeSecrets& s, auto& t) {
         s.read_error = "keyring locked";
         t.write_key_file(Bytes(32, 7));
       },
       nullptr, false, true},
      {"read throws, no file", [](FakeSecrets& s, auto&) { s.read_throws = true; },
       "Secure store read task failed", false, false},
      {"no entry can be made: the key goes to the file",
       [](FakeSecrets& s, auto&) {
         s.held.reset();
         s.entry_fails = true;
       },
       nullptr, true, true},
  };
  for (const auto& row : rows) {
    // Every row needs a fresh folder and script. The new FakeSecrets must be assigned before
    // SetUp, because the store built there keeps its own pointer to it.
    TearDown();
    secrets_ = std::make_shared<FakeSecrets>();
    SetUp();
    store_one();
    const Bytes first = *secrets_->held;
    row.setup(*secrets_, *this);
    // Taken after store_one, whose own key write must not count against the row.
    const int writes = secrets_->writes;
    auto key = encryption_key();
    if (row.error) {
      ASSERT_FALSE(key) << row.name;
      EXPECT_EQ(key.error().to_string(), row.error) << row.name;
      // A failed load must keep the map: the key may still be in the store, and the tokens would
      // be readable again once it can be reached.
      EXPECT_FALSE(map_empty()) << row.name;
      continue;
    }
    ASSERT_TRUE(key) << row.name << ": " << key.error().to_string();
    const Bytes got(key->begin(), key->end());
    EXPECT_EQ(map_empty(), row.new_key) << row.name;
    EXPECT_NE(got, first) << row.name;
    if (row.key_in_file) {
      const std::string file = slurp(key_file());
      EXPECT_EQ(Bytes(file.begin(), file.end()), got) << row.name;
    }
    // A new key that did not go to the file must have been written to the store exactly once,
    // replacing whatever was held.
    if (row.new_key && !row.key_in_file) {
      EXPECT_EQ(secrets_->writes, writes + 1) << row.name;
      EXPECT_EQ(secrets_->held, got) << row.name;
    }
    if (!row.new_key) {
      EXPECT_EQ(secrets_->writes, writes) << row.name;
    }
  }
}

TEST_F(EncryptionKeyTest, FallbackSwitchSpelling) {
  // Only the exact lower-case word switches the store off; other case, a trailing space or another
  // word leaves it on.
  for (const char* v : {"Fallback", "fallback ", "other"}) {
    ::setenv("VORN_AUTH_STORE", v, 1);
    EXPECT_TRUE(uses_secure_store()) << v;
  }
  ::setenv("VORN_AUTH_STORE", "fallback", 1);
  EXPECT_FALSE(uses_secure_store());
  // Switched off: a new key goes to the file and the secure store is never asked.
  auto key = encryption_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(secrets_->reads + secrets_->writes, 0);
  EXPECT_EQ(std::filesystem::file_size(key_file()), 32u);
}

TEST(EncryptionKeyChild, PrintsTheStoredToken) {
  // An ordinary run of the whole suite skips this; the parent test below sets the variable.
  if (!std::getenv("QM_CRED_CHILD_READ")) GTEST_SKIP() << "runs as a child";
  // No fake here: a child that did not inherit the switch would ask the session's store.
  auto token = get_user_token("auth.example.com", "https://auth.example.com", "u1");
  ASSERT_TRUE(token) << token.error().to_string();
  std::printf("token=%s\n", token->c_str());
}

TEST_F(EncryptionKeyTest, AfterARefusedWriteChildrenUseTheFallbackFileToo) {
  secrets_->write_error = "the store refused";
  LogCapture logs;
  // Storing still succeeds when the store refuses the key, because the key goes to the fallback
  // file instead.
  ASSERT_TRUE(store_token({}, "https://auth.example.com", "u1", "tok-shared"));
  EXPECT_EQ(logs.count("the store refused"), 1u);
  EXPECT_FALSE(uses_secure_store());
  EXPECT_EQ(std::getenv("VORN_AUTH_STORE"), nullptr);  // our own environment is untouched
  ASSERT_EQ(std::filesystem::file_size(key_file()), 32u);
  // Runs this same test binary again, filtered to the one child test. The child finds the token
  // folder through VORN_AUTH_PATH, which the fixture has set in the environment.
  fp::Command cmd("/proc/self/exe");
  cmd.arg("--gtest_filter=EncryptionKeyChild.PrintsTheStoredToken");
  cmd.set_env("QM_CRED_CHILD_READ", "1");
  auto out = fp::run(cmd);
  ASSERT_TRUE(out && out->status.success()) << (out ? out->out + out->err : out.error().message);
  // A skipped test also exits with success, so the printed token is the real proof that the child
  // read the file's key.
  EXPECT_NE(out->out.find("token=tok-shared\n"), std::string::npos) << out->out;
}

TEST_F(EncryptionKeyTest, ManyFirstCallersReadTheStoreOnce) {
  // A valid 32-byte key, so the first read settles the matter and the other seven callers must
  // share its result.
  secrets_->held = Bytes(32, 4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { EXPECT_TRUE(encryption_key()); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(secrets_->reads, 1);
}

}  // namespace
}  // namespace vorn::credential
