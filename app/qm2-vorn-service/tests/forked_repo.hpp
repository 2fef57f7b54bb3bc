#pragma once

// A real working copy with two branches that forked, for the service's merge tests.

#include <gtest/gtest.h>

#include <string>

#include "qm2-vorn/ops/branch_info.hpp"
#include "qm2-vorn/ops/branch_switch.hpp"
#include "vorn/branch_calls.hpp"
#include "vorn_repo.hpp"

namespace qm2::vorn_service::test {

using vorn_backend::test::VornRepo;

inline void commit_file(const VornRepo& repo, const std::string& rel, const std::string& content,
                        const std::string& message) {
  repo.write(rel, content);
  repo.stage({rel});
  repo.commit(message);
}

inline void make_branch(const VornRepo& repo, const std::string& name) {
  vorn::VornBranchCreateArgs args;
  args.branch = name;
  const auto status =
      vorn_backend::test::in_call(repo.root(), [&] { return vorn::branch::create(args); });
  ASSERT_EQ(status.code, 0u) << status.message.value_or("");
}

inline void switch_to(const VornRepo& repo, const std::string& name) {
  auto switched = vorn_backend::branch_switch(*vorn_backend::new_vorn_environment(), repo.root(),
                                              name, vorn_backend::fresh_op_context());
  ASSERT_TRUE(switched) << vcs::display_vcs_error(switched.error());
}

inline vorn_backend::VornBranchStatus status_of(const VornRepo& repo) {
  auto status =
      vorn_backend::branch_info(repo.root(), "me", vorn_backend::fresh_op_context(), false);
  EXPECT_TRUE(status) << vcs::display_vcs_error(status.error());
  return status ? *status : vorn_backend::VornBranchStatus{};
}

// main: a.txt at the fork; "feature" adds feature.txt; main then adds main.txt. The copy is
// left on main.
struct Forked {
  VornRepo repo;
  std::string fork, feature_head, main_head;
  explicit Forked(const std::string& feature_a = "", const std::string& main_a = "") {
    commit_file(repo, "a.txt", "base\n", "base");
    fork = status_of(repo).revision;
    make_branch(repo, "feature");
    if (!feature_a.empty()) repo.write("a.txt", feature_a);
    repo.write("feature.txt", "f\n");
    repo.stage({"a.txt", "feature.txt"});
    repo.commit("on feature");
    feature_head = status_of(repo).revision;
    switch_to(repo, "main");
    if (!main_a.empty()) repo.write("a.txt", main_a);
    repo.write("main.txt", "m\n");
    repo.stage({"a.txt", "main.txt"});
    repo.commit("on main");
    main_head = status_of(repo).revision;
  }
};

}  // namespace qm2::vorn_service::test
