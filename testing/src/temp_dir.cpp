/*
 * Gives a test process its own directory tree and points its environment there, so that programs
 * under test keep their files out of the user's home. The root is made once, on first need, and
 * every `TempDir` is a numbered folder below its `tmp`. The tree helpers turn a folder into plain
 * values that a test can compare.
 */
#include "testing/temp_dir.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace testing_support {
namespace fs = std::filesystem;

namespace {
fs::path& root_slot() {
  // An empty path means the environment has not been installed yet.
  static fs::path root;
  return root;
}
}  // namespace

std::map<std::string, std::string> tree_contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    // Compares the whole relative path, so only entries at the top are skipped: `.git` is left
    // out, `sub/.git` is kept.
    if (rel == ".git" || rel == ".vorn" || rel == ".hvc") {
      it.disable_recursion_pending();
      continue;
    }
    // Has to come before the directory test, which follows links and would report a link to a
    // folder as a folder.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = std::string((std::istreambuf_iterator<char>(in)), {});
    }
  }
  return out;
}

std::vector<std::string> leftover_temporaries(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  // The error-code forms keep this from throwing: a missing folder gives an empty list.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".~vorntemp") || name.ends_with(".vorntmp"))
      found.push_back(fs::relative(it->path(), folder).string());
  }
  return found;
}

const fs::path& test_root() {
  if (root_slot().empty()) install_test_environment();
  return root_slot();
}

void install_test_environment() {
  if (!root_slot().empty()) return;
  const char* base = getenv("TMPDIR");
  // A relative TMPDIR is ignored in favour of `/tmp`. `mkdtemp` replaces the six X in place, so
  // `tmpl` then holds the real path.
  std::string tmpl = std::string(base && *base == '/' ? base : "/tmp") + "/qm-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  fs::path root = tmpl;
  root_slot() = root;
  struct Var {
    const char* name;
    const char* sub;
  };
  const Var vars[] = {{"HOME", "home"},
                      {"QM2_DATA_DIR", "data"},
                      {"VORN_GLOBAL_PATH", "vorn-global"},
                      {"XDG_DATA_HOME", "home/.local/share"},
                      {"XDG_CONFIG_HOME", "home/.config"},
                      {"XDG_CACHE_HOME", "home/.cache"},
                      {"XDG_STATE_HOME", "home/.local/state"},
                      {"XDG_RUNTIME_DIR", "runtime"},
                      {"TMPDIR", "tmp"}};
  for (const Var& v : vars) {
    fs::path p = root / v.sub;
    fs::create_directories(p);
    setenv(v.name, p.c_str(), 1);
  }
  // The XDG rules want the runtime directory open to its owner alone, whatever the umask left.
  fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
}

TempDir::TempDir(std::string prefix) {
  static std::atomic<unsigned> counter{0};
  for (;;) {
    fs::path p = test_root() / "tmp" / (prefix + "-" + std::to_string(counter.fetch_add(1)));
    std::error_code ec;
    // False without an error means the folder already exists, so the loop tries the next number.
    // The counter is shared by all prefixes: "a" then "b" can give `a-0` and `b-1`.
    if (fs::create_directories(p, ec)) {
      path_ = p;
      return;
    }
    if (ec) throw std::system_error(ec, "TempDir " + p.string());
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error is dropped because a destructor must not throw.
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const fs::path& rel, std::string_view content) const {
  // `rel` must be relative; an absolute path would replace `path_` and land outside the folder.
  fs::path p = path_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("write failed: " + p.string());
  return p;
}

std::string TempDir::read(const fs::path& rel) const {
  std::ifstream in(path_ / rel, std::ios::binary);
  std::ostringstream s;
  // A missing file reads as an empty string, just like an empty one.
  s << in.rdbuf();
  return s.str();
}

}  // namespace testing_support
