#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <qm2-git/command.hpp>
#include <qm2-git/provider.hpp>
#include <testing/temp_dir.hpp>

#include "opened_project.hpp"

namespace {

// A git-lfs that names the product in "version" and records what "fetch" is given; a progress
// line for each of `percents` on its error stream; `fail` makes the fetch fail, `product` false
// names another build.
struct RecordingLfs {
  testing_support::TempDir bin{"bin"};
  explicit RecordingLfs(bool fail = false, bool product = true,
                        const std::vector<int>& percents = {100}) {
    const auto log = bin.path() / "calls";
    std::string progress;
    for (const int p : percents)
      progress +=
          "echo 'Downloading LFS objects: " + std::to_string(p) + "% (1/1), 10 B | 1 KB/s' >&2\n";
    bin.write("git-lfs",
              "#!/bin/sh\n"
              "if [ \"$1\" = version ]; then echo 'git-lfs/3.3.0" +
                  std::string(product ? " (Quillmarrow)" : "") +
                  "'; exit 0; fi\n"
                  "echo \"$@\" >> '" +
                  log.string() +
                  "'\n"
                  "if [ \"$1\" = fetch ]; then cat >> '" +
                  log.string() + ".in'; fi\n" + progress +
                  (fail ? std::string("echo 'fetch refused' >&2; exit 2\n") : std::string()) +
                  "exit 0\n");
    std::filesystem::permissions(bin.path() / "git-lfs", std::filesystem::perms::owner_all);
    // The runner puts the git's own folder first on PATH: this one's git finds this git-lfs.
    std::filesystem::create_symlink(*qm2::git::find_git_on_path(), bin.path() / "git");
  }
  // The repository's context with this folder's git.
  std::shared_ptr<const qm2::git::GitContext> context(const qm2::git::GitRepoHandles& handles) {
    auto c = std::make_shared<qm2::git::GitContext>(*handles.context);
    c->git_executable = bin.path() / "git";
    return c;
  }
  std::string calls() { return read_file(bin.path() / "calls"); }
  std::string input() { return read_file(bin.path() / "calls.in"); }
};

}  // namespace
