#include "desktop/stash_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "provider_fixture.hpp"
#include "service_fake.hpp"
#include "testing/recording_app_handle.hpp"

namespace qm2::desktop {
namespace {

namespace fs = std::filesystem;
using git::test::git;
using git::test::trimmed;
using json = nlohmann::json;

const core::Uuid kId = *facilities::text::parse_uuid("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");

struct Commands {
  git::test::ProviderRepo repo;
  git_service::test::FakeService service{repo.handles};
  OperationPorts ports{std::make_shared<testing_support::RecordingAppHandle>(),
                       std::make_shared<operations::OperationRegistry>()};
  core::VcsType kind = core::VcsType::Git;
  bool open = true;
  FindStashProject find = [this](const core::Uuid& id) -> std::optional<StashProject> {
    if (!open || id != kId) return std::nullopt;
    return StashProject{kId, "Forest", kind, kind == core::VcsType::Git ? &service : nullptr};
  };
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : static_cast<testing_support::RecordingAppHandle&>(*ports.app).events())
      out.push_back(e.name);
    return out;
  }
  json event(std::size_t i) const {
    return json::parse(
        static_cast<testing_support::RecordingAppHandle&>(*ports.app).events().at(i).payload);
  }
};

TEST(StashCommands, RefusalsBeforeAnyOperation) {
  Commands c;
  c.repo.dir.write("a.txt", "edited\n");
  int resolved = 0;
  ResolveStashPaths resolve =
      [&](git_service::GitServicePort&) -> std::expected<std::vector<std::string>, std::string> {
    ++resolved;
    return std::unexpected(std::string("status failed"));
  };
  c.open = false;
  EXPECT_EQ(stash_pop_command(c.ports, c.find, kId, 0).error(),
            "project 0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b is not open");
  c.open = true;
  c.kind = core::VcsType::Vorn;
  EXPECT_EQ(stash_save_command(c.ports, c.find, kId, std::nullopt, false, resolve).error(),
            "operation not yet supported on Vorn projects");
  EXPECT_EQ(stash_apply_command(c.ports, c.find, kId, 0).error(),
            "operation not yet supported on Vorn projects");
  EXPECT_EQ(resolved, 0);
  c.kind = core::VcsType::Git;
  EXPECT_EQ(stash_save_command(c.ports, c.find, kId, std::nullopt, false, resolve).error(),
            "status failed");
  EXPECT_TRUE(c.event_names().empty());
  EXPECT_TRUE(c.service.events.empty());
  EXPECT_EQ(c.repo.dir.read("a.txt"), "edited\n");
}

TEST(StashCommands, EachRunsAsItsOperationAndFailsWithTheOperationsErrorText) {
  Commands c;
  c.repo.dir.write("a.txt", "edited\n");
  c.repo.dir.write("b.txt", "chosen\n");
  ResolveStashPaths chosen =
      [](git_service::GitServicePort&) -> std::expected<std::vector<std::string>, std::string> {
    return std::vector<std::string>{"b.txt"};
  };
  ASSERT_TRUE(stash_save_command(c.ports, c.find, kId, std::nullopt, false, chosen));
  EXPECT_EQ(c.event_names(), (std::vector<std::string>{"op:started", "op:finished"}));
  const json started = c.event(0);
  EXPECT_EQ(started["kind"], "stash_save");
  EXPECT_EQ(started["title"], "Stash Changes");
  EXPECT_EQ(started["projectName"], "Forest");
  EXPECT_EQ(started["icon"], (json{{"type", "builtin"}, {"name", "download"}}));
  EXPECT_EQ(started["cancelable"], false);
  EXPECT_EQ(c.event(1)["id"], started["id"]);
  EXPECT_FALSE(fs::exists(c.repo.path() / "b.txt"));
  EXPECT_EQ(c.repo.dir.read("a.txt"), "edited\n");
  EXPECT_EQ(c.service.refreshes.size(), 1u);

  ASSERT_TRUE(stash_pop_command(c.ports, c.find, kId, 0));
  EXPECT_EQ(c.repo.dir.read("b.txt"), "chosen\n");
  EXPECT_EQ(c.event(2)["title"], "Pop Stash");
  EXPECT_EQ(c.event(2)["kind"], "stash_pop");

  // No stash left: git's classified failure is the operation's failure text and the result.
  auto missing = stash_apply_command(c.ports, c.find, kId, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(c.event(4)["title"], "Apply Stash");
  EXPECT_EQ(c.event_names().back(), "op:failed");
  EXPECT_EQ(c.event(5)["error"], missing.error());
  EXPECT_EQ(c.service.refreshes.size(), 2u);

  // Still loading: registered, then failed at once with the readiness error.
  c.service.loading = true;
  auto waiting = stash_save_command(c.ports, c.find, kId, std::string("m"), true, nullptr);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(json::parse(waiting.error())["category"], "state_not_ready");
  EXPECT_EQ(c.event_names().size(), 8u);
  EXPECT_EQ(c.event_names().back(), "op:failed");
  EXPECT_EQ(c.repo.dir.read("a.txt"), "edited\n");
  EXPECT_TRUE(c.ports.registry->op_list().empty());
}

}  // namespace
}  // namespace qm2::desktop
