/*
 * Drives the preview operation commands through the front end's dispatcher and checks each outcome
 * from up to three sides: the command's reply, the operation list in the app state and the events
 * kept by the recording handle. An operation begins with preview_op_start, whose reply is the id
 * that preview_op_update and preview_op_finish then take. The fixture is built anew for each test,
 * so lists and event counts start empty and exact counts can be expected.
 */
#include "desktop/preview_ops.hpp"

#include <gtest/gtest.h>

#include "opened_project.hpp"

namespace {

using nlohmann::json;

struct PreviewOps : ::testing::Test {
  OpenedProject front;

  PreviewOps() {
    // A default-constructed ProjectService is enough here: it puts kId among the open projects
    // without a repository behind it. Its project_text is left unset, which is why a test below
    // expects an empty project name.
    front.state->open_projects.write()->insert_or_assign(kId, std::make_shared<ProjectService>());
  }

  // Reads the whole recording instead of front.since_opening(), which leaves out the op:progress
  // events that these tests count.
  std::vector<testing_support::EmittedEvent> events_named(const std::string& name) const {
    std::vector<testing_support::EmittedEvent> out;
    for (auto& e : front.events->events())
      if (e.name == name) out.push_back(e);
    return out;
  }
};

TEST_F(PreviewOps, StartRegistersAPreviewOperationWithTheOpenProjectsName) {
  front.state->projects_db = *qm2::core::open_project_store(front.data.path());
  // The database row says "Castle" while the open project's own text is "castle-text", so the
  // projectName expected below shows that the row wins when both exist.
  const auto id = *front.state->projects_db->insert_project("Castle", front.data.path().string(),
                                                            std::nullopt, qm2::core::VcsType::Git);
  auto project = std::make_shared<ProjectService>();
  project->project_text = "castle-text";
  front.state->open_projects.write()->insert_or_assign(id, project);

  auto started = front.dispatch(
      "preview_op_start", {{"projectId", facilities::text::uuid_to_string(id)}, {"title", "Mesh"}});
  ASSERT_TRUE(started) << started.error();
  const std::string op = started->get<std::string>();
  ASSERT_EQ(op.size(), 36u);
  for (std::size_t i = 0; i < op.size(); ++i) {
    // The text form of a UUID has groups of 8, 4, 4, 4 and 12 digits, 36 characters with the
    // dashes: the first dash is at index 8, the next at 8 + 1 + 4 = 13, then 18 and 23. Upper-case
    // hex digits fail the check.
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(op[i], '-');
    else
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(op[i])) || (op[i] >= 'a' && op[i] <= 'f'))
          << op;
  }
  auto ev = events_named("op:started");
  ASSERT_EQ(ev.size(), 1u);
  auto record = json::parse(ev[0].payload);
  EXPECT_EQ(record["id"], op);
  EXPECT_EQ(record["projectId"], facilities::text::uuid_to_string(id));
  EXPECT_EQ(record["projectName"], "Castle");
  EXPECT_EQ(record["kind"], "prepare_preview");
  EXPECT_EQ(record["icon"], (json{{"type", "builtin"}, {"name", "3d"}}));
  EXPECT_EQ(record["title"], "Mesh");
  EXPECT_TRUE(record["description"].is_null());
  EXPECT_TRUE(record["progress"].is_null());
  EXPECT_EQ(record["cancelable"], false);
  EXPECT_EQ(record["autoOpen"], true);
  ASSERT_EQ(front.state->operations->op_list().size(), 1u);
}

TEST_F(PreviewOps, AProjectThatIsNotOpenStartsNothing) {
  // A well-formed id that the fixture never opened, so the refusal comes from the lookup and not
  // from decoding the argument.
  const std::string other = "0f1e2d3c-4b5a-4697-8877-665544332211";
  auto refused = front.dispatch("preview_op_start", {{"projectId", other}, {"title", "T"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "project " + other + " is not open");
  EXPECT_TRUE(front.state->operations->op_list().empty());
  // An open project without a database row shows its own text.
  auto started = front.dispatch("preview_op_start", {{"projectId", kIdText}, {"title", "T"}});
  ASSERT_TRUE(started) << started.error();
  auto records = front.state->operations->op_list();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].project_name, "");
  // An id that does not parse and a missing title are both refused before anything is registered,
  // so the list still holds the single operation started above.
  EXPECT_FALSE(front.dispatch("preview_op_start", {{"projectId", "not-a-uuid"}, {"title", "T"}}));
  EXPECT_FALSE(front.dispatch("preview_op_start", {{"projectId", kIdText}}));
  EXPECT_EQ(front.state->operations->op_list().size(), 1u);
}

TEST_F(PreviewOps, UpdatesReplaceBothPartsAndFinishEndsIt) {
  const std::string op =
      front.dispatch("preview_op_start", {{"projectId", kIdText}, {"title", "T"}})
          ->get<std::string>();
  ASSERT_TRUE(front.dispatch("preview_op_update",
                             {{"id", op}, {"progress", 0.25}, {"description", "reading"}}));
  // This update leaves out the description, which clears the "reading" set just before: an update
  // carries the whole state of both fields, and an absent one becomes none.
  auto r = front.dispatch("preview_op_update", {{"id", op}, {"progress", 0.5}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  auto records = front.state->operations->op_list();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].description, std::nullopt);
  // 0.25, 0.5 and 1 have exact binary forms, so comparing floats with == is reliable for these
  // values.
  EXPECT_EQ(records[0].progress, 0.5f);
  // An integer is a number; a text or a flag is not.
  ASSERT_TRUE(front.dispatch("preview_op_update", {{"id", op}, {"progress", 1}}));
  EXPECT_EQ(front.state->operations->op_list()[0].progress, 1.0f);
  EXPECT_FALSE(front.dispatch("preview_op_update", {{"id", op}, {"progress", "0.5"}}));
  EXPECT_FALSE(front.dispatch("preview_op_update", {{"id", op}, {"progress", true}}));
  ASSERT_TRUE(front.dispatch("preview_op_update", {{"id", op}, {"progress", nullptr}}));
  EXPECT_EQ(front.state->operations->op_list()[0].progress, std::nullopt);

  auto progress = events_named("op:progress");
  // Of the six updates sent so far, the text and the flag were refused and sent no event, which
  // leaves four.
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(json::parse(progress[0].payload),
            (json{{"id", op}, {"update", {{"description", "reading"}, {"progress", 0.25}}}}));
  // The omitted description is sent to the front end as an explicit null.
  EXPECT_EQ(json::parse(progress[1].payload),
            (json{{"id", op}, {"update", {{"description", nullptr}, {"progress", 0.5}}}}));
  EXPECT_EQ(json::parse(progress[2].payload)["update"]["progress"], 1.0);

  ASSERT_TRUE(front.dispatch("preview_op_finish", {{"id", op}}));
  EXPECT_TRUE(front.state->operations->op_list().empty());
  auto finished = events_named("op:finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(json::parse(finished[0].payload)["id"], op);
  // A finished id still gets its progress event, and nothing is registered again.
  ASSERT_TRUE(front.dispatch("preview_op_update", {{"id", op}, {"description", "late"}}));
  EXPECT_EQ(events_named("op:progress").size(), 5u);
  EXPECT_TRUE(front.state->operations->op_list().empty());
}

}  // namespace
