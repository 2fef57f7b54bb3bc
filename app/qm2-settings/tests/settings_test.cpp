/*
 * Checks the typed project and application settings against the INI files that hold them. Each
 * test either reads a prepared file into a settings value or saves a value to a path, then
 * compares the exact file text. Saving merges into the file already there: set fields are written
 * in one fixed spelling, unset fields lose their line, and foreign lines and comments stay.
 * Reading falls back to unset fields, whereas saving reports an error and leaves the file as it
 * was.
 */
#include "qm2-settings/settings.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace {

using namespace qm2::settings;
namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(ProjectSettingsFile, ReadAcceptedTextsAndWriteBack) {
  TempDir dir;
  // Covers loose spellings: "TRUE" and "Rebase" are accepted in any of these cases, and a default
  // branch of blanks alone counts as unset. The same key under [vorn] is a separate field.
  fs::path p = dir.write(".qm/project.ini",
                         "[git]\nfsmonitor = TRUE ; comment\npull_merge_operation = Rebase\n"
                         "default_branch =    \n[vorn]\ndefault_branch = main\n");
  ProjectSettings s = project_settings_from_ini(p);
  EXPECT_EQ(s.fsmonitor, true);
  EXPECT_EQ(s.pull_merge_operation, PullMergeOperation::Rebase);
  EXPECT_EQ(s.default_branch, std::nullopt);
  EXPECT_EQ(s.vorn_default_branch, "main");
  // Saving what was just read still changes the text: the values turn lower case and the blank
  // "default_branch" line goes, because its field is unset. The trailing comment is kept.
  ASSERT_TRUE(project_settings_to_ini(s, p));
  EXPECT_EQ(dir.read(".qm/project.ini"),
            "[git]\nfsmonitor = true ; comment\npull_merge_operation = "
            "rebase\n[vorn]\ndefault_branch = main\n");
}

TEST(ProjectSettingsFile, UnacceptedTextsAreUnsetAndRemovedOnSave) {
  TempDir dir;
  // Neither "fast-forward" nor "yes" is an accepted spelling, so both fields read as unset and the
  // save removes both lines. The section header remains even when nothing is left below it.
  fs::path p =
      dir.write("user.ini", "[git]\npull_merge_operation = fast-forward\nfsmonitor = yes\n");
  ProjectSettings s = project_settings_from_ini(p);
  EXPECT_EQ(s, ProjectSettings{});
  ASSERT_TRUE(project_settings_to_ini(s, p));
  EXPECT_EQ(dir.read("user.ini"), "[git]\n");
}

TEST(ProjectSettingsFile, NewFileLayoutAndMissingFolder) {
  TempDir dir;
  fs::path p = dir / "proj" / ".qm" / "project.ini";
  EXPECT_EQ(project_settings_from_ini(p), ProjectSettings{});
  // Initialised by position, so reordering the fields of the struct changes what this line means.
  ProjectSettings s{PullMergeOperation::RebaseIfPossible, false, "dev", "trunk"};
  ASSERT_TRUE(project_settings_to_ini(s, p));
  EXPECT_EQ(
      dir.read("proj/.qm/project.ini"),
      "[git]\npull_merge_operation = rebase_if_possible\nfsmonitor = false\ndefault_branch = dev\n"
      "\n[vorn]\ndefault_branch = trunk\n");
  EXPECT_EQ(project_settings_from_ini(p), s);
}

TEST(ApplicationSettingsFile, NewFileLayoutWithEveryField) {
  TempDir dir;
  // Also positional. The neighbouring flags alternate between true and false, so swapping two of
  // them shows up in the file text. Fields land in the file by section, not in this order.
  ApplicationSettings s{AutoClearCache::OlderThanOneWeek,
                        true,
                        false,
                        true,
                        false,
                        true,
                        false,
                        true,
                        "id-1",
                        "1.0.0",
                        "me",
                        false,
                        true};
  ASSERT_TRUE(application_settings_to_ini(s, dir / "application.ini"));
  EXPECT_EQ(
      dir.read("application.ini"),
      "[git]\nauto_clear_cache = older_than_one_week\nperformance_optimizations = true\n"
      "enable_single_click_navigation = false\n\n[ui]\nshow_changed_files_page = true\n"
      "show_hidden_files = false\n\n[app]\ncrash_reports = true\ntelemetry = true\n"
      "install_id = id-1\nlast_run_version = 1.0.0\n\n[onboarding]\nquestionnaire_shown = false\n"
      "\n[vorn]\nuser_name = me\nserver_merge_on_push = false\nsync_after_submit = true\n");
  EXPECT_EQ(application_settings_from_ini(dir / "application.ini"), s);
}

TEST(ApplicationSettingsFile, EmptyTextsAndForeignLinesSurvive) {
  TempDir dir;
  // An install id that is present but empty reads as "" and is written back, unlike the blank
  // default branch of a project file, which reads as unset.
  fs::path p = dir.write("application.ini",
                         "# mine\n[app]\ninstall_id =\ntelemetry = true\n[extra]\nfoo = bar\n");
  ApplicationSettings s = application_settings_from_ini(p);
  EXPECT_EQ(s.install_id, "");
  EXPECT_EQ(s.telemetry, true);
  // Resetting the optional is how a caller removes a line: "telemetry" disappears from the file
  // below, while the comment and [extra] stay.
  s.telemetry.reset();
  ASSERT_TRUE(application_settings_to_ini(s, p));
  EXPECT_EQ(dir.read("application.ini"), "# mine\n[app]\ninstall_id = \n[extra]\nfoo = bar\n");

  // The line break makes the whole save fail, so the file must still hold the text of the previous
  // successful save.
  s.vorn_user_name = "bad\nname";
  auto r = application_settings_to_ini(s, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IniError::Kind::InvalidInput);
  EXPECT_EQ(dir.read("application.ini"), "# mine\n[app]\ninstall_id = \n[extra]\nfoo = bar\n");
}

TEST(ApplicationSettingsFile, UnreadableFileIsNotReplaced) {
  TempDir dir;
  // 0xFE is never part of valid UTF-8. Reading gives default settings, and a save built on those
  // defaults must not replace the lines it could not read.
  fs::path p = dir.write("application.ini", "[app]\ntelemetry = \xfe\n");
  EXPECT_EQ(application_settings_from_ini(p), ApplicationSettings{});
  ApplicationSettings s;
  s.telemetry = false;
  EXPECT_FALSE(application_settings_to_ini(s, p));
  EXPECT_EQ(dir.read("application.ini"), "[app]\ntelemetry = \xfe\n");
}

}  // namespace
