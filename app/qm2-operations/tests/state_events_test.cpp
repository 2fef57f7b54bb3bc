/*
 * Emits state events into a recording app handle and compares the names and payloads it kept. Each
 * event carries the name of its section and the project id as JSON text. The cases cover the
 * listed sections, the spelling of ids and an emission that fails.
 */
#include "qm2-operations/state_events.hpp"

#include <gtest/gtest.h>

#include "testing/recording_app_handle.hpp"

namespace qm2::operations {
namespace {

using vcs::VcsStateSection;

TEST(StateEvents, EachSectionHasItsFixedName) {
  const std::pair<VcsStateSection, std::string_view> rows[] = {
      {VcsStateSection::history, "vcs://state/history"},
      {VcsStateSection::changes, "vcs://state/changes"},
      {VcsStateSection::branches, "vcs://state/branches"},
      {VcsStateSection::tree, "vcs://state/tree"},
      {VcsStateSection::repo_info, "vcs://state/repo_info"},
      {VcsStateSection::pull_state, "vcs://state/pull_state"},
      {VcsStateSection::sparse, "vcs://state/sparse"},
  };
  const auto project = *facilities::text::parse_uuid("0f1e2d3c-4b5a-4968-8778-a6b5c4d3e2f1");
  testing_support::RecordingAppHandle app;
  for (const auto& [section, name] : rows) emit_vcs_state_event(app, section, project);
  const auto events = app.events();
  // Stops here on a wrong count, because the loop below indexes rows by event position.
  ASSERT_EQ(events.size(), std::size(rows));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].name, rows[i].second);
    EXPECT_EQ(events[i].payload, "\"0f1e2d3c-4b5a-4968-8778-a6b5c4d3e2f1\"");
  }
  EXPECT_EQ(vcs::vcs_state_event_name(VcsStateSection::tree).size(), 16u);
  EXPECT_EQ(vcs::vcs_state_event_name(VcsStateSection::pull_state).size(), 22u);
}

TEST(StateEvents, TheIdIsLowerCaseTextAndTheNilIdIsZeros) {
  testing_support::RecordingAppHandle app;
  // A value-initialised id is the nil one, and it is still sent rather than skipped.
  emit_vcs_state_event(app, VcsStateSection::changes, facilities::text::Uuid{});
  emit_vcs_state_event(app, VcsStateSection::changes,
                       *facilities::text::parse_uuid("ABCDEF01-2345-4789-ABCD-EF0123456789"));
  const auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, "\"00000000-0000-0000-0000-000000000000\"");
  EXPECT_EQ(events[1].payload, "\"abcdef01-2345-4789-abcd-ef0123456789\"");
}

// The emitter reports nothing to its caller, so a failure must neither throw nor leave an event.
TEST(StateEvents, AFailedEmissionIsDropped) {
  testing_support::RecordingAppHandle app;
  app.fail_emissions = true;
  emit_vcs_state_event(app, VcsStateSection::history, facilities::text::Uuid{});
  EXPECT_TRUE(app.events().empty());
}

}  // namespace
}  // namespace qm2::operations
