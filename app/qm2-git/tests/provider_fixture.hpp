#pragma once

#include <fstream>
#include <string>

#include "git_fixture.hpp"
#include "qm2-git/provider.hpp"

namespace qm2::git::test {

inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Runs git in `dir` where the fixture expects it may fail (a merge that stops on conflicts).
inline int git_status_of(const std::filesystem::path& dir, std::vector<std::string> args) {
  facilities::process::Command c("git");
  c.cwd = dir;
  c.args = std::move(args);
  c.set_env("LC_ALL", "C.UTF-8").set_env("GIT_TERMINAL_PROMPT", "0");
  auto r = facilities::process::run(c);
  return r ? r->status.code.value_or(-1) : -1;
}

inline void identity(const std::filesystem::path& dir) {
  git(dir, {"config", "user.name", "Test"});
  git(dir, {"config", "user.email", "test@example.com"});
}

// Gives `handles` a git that fails (exit 128, "fatal: ..." on stderr) every run naming
// `subcommand` and runs the real git for all others; the shim is written into `dir`.
inline void fail_git_subcommand(GitRepoHandles& handles, const std::filesystem::path& dir,
                                const std::string& subcommand) {
  auto ctx = std::make_shared<GitContext>(*handles.context);
  const auto shim = dir / ("git-failing-" + subcommand);
  std::ofstream(shim) << "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = \"" << subcommand
                      << "\" ]; then echo \"fatal: " << subcommand
                      << " failed\" >&2; exit 128; fi\ndone\nexec '"
                      << handles.context->git_executable.string() << "' \"$@\"\n";
  std::filesystem::permissions(shim, std::filesystem::perms::owner_all);
  ctx->git_executable = shim;
  handles.context = ctx;
}

// A repository with one commit of "a.txt" and its handles.
struct ProviderRepo : Repo {
  GitRepoHandles handles{context, lock, dir.path()};
  std::string rev(const std::string& r) const { return trimmed(git(path(), {"rev-parse", r})); }
  void commit_file(const std::string& name, const std::string& content, const std::string& msg) {
    dir.write(name, content);
    git(path(), {"add", "--", name});
    git(path(), {"commit", "-q", "-m", msg});
  }
};

// A bare remote on disk ("file://"), the working clone `repo` tracking origin/main, and a
// second clone `other` that pushes behind its back.
struct RemotePair {
  testing_support::TempDir root{"remote"};
  std::filesystem::path bare = root.path() / "origin.git";
  std::filesystem::path other = root.path() / "other";
  ProviderRepo repo;

  RemotePair() {
    git(root.path(), {"init", "-q", "--bare", "-b", "main", bare.string()});
    git(repo.path(), {"remote", "add", "origin", url()});
    git(repo.path(), {"push", "-q", "-u", "origin", "main"});
    git(root.path(), {"clone", "-q", url(), other.string()});
    identity(other);
  }
  std::string url() const { return "file://" + bare.string(); }
  // A commit pushed from the other clone.
  void push_from_other(const std::string& name, const std::string& content,
                       const std::string& msg) {
    std::ofstream(other / name) << content;
    git(other, {"add", "--", name});
    git(other, {"commit", "-q", "-m", msg});
    git(other, {"push", "-q", "origin", "HEAD"});
  }
};

}  // namespace qm2::git::test
