/*
 * Drives the project registry, workspace, contribution and operation commands through a FrontEnd
 * and compares the answers with the database, the disk, the log and the sent events. Many tests
 * write rows straight into the projects table, so they can hold states that create_project would
 * refuse, such as odd times, missing folders or broken text. What was stored is then checked apart
 * from what was answered, partly through a second connection to the same database file. Log checks
 * take a mark before the call and read only the records after it.
 */
#include "desktop/project_commands.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include <facilities/pty/pty.hpp>
#include <facilities/runtime/spawn.hpp>
#include <facilities/text/uuid.hpp>
#include <qm2-core/projects.hpp>
#include <qm2-telemetry/telemetry.hpp>
#include <vorn/library_start.hpp>

#include "front_end.hpp"

namespace desktop::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Distinct, well-formed UUIDs. A test that stores rows for only some of them can use another as
// the id of a project that does not exist.
const std::string kA = "11111111-1111-4111-8111-111111111111";
const std::string kB = "22222222-2222-4222-8222-222222222222";
const std::string kC = "33333333-3333-4333-8333-333333333333";

// A row written as another program (or an older build) might have left it.
void insert_row(FrontEnd& fe, const std::string& id, const std::string& name,
                const std::string& path, const std::string& created, const std::string& kind) {
  // The values are pasted into the statement. kind goes in as it is, so callers pass "'git'" with
  // its quotes or a bare "NULL"; the other texts are quoted here and must not contain a single
  // quote.
  auto done = fe.state->projects_db->execute_without_params(
      "INSERT INTO projects (id, name, path, created_at, vcs_type) VALUES ('" + id + "', '" + name +
      "', '" + path + "', '" + created + "', " + kind + ")");
  // A failed ASSERT in a helper returns from the helper only; the calling test is marked as failed
  // but runs on.
  ASSERT_TRUE(done) << done.error().display();
}

// The bytes as an SQL blob literal's digits.
std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Reading the bytes as unsigned keeps those above 0x7F from giving a negative index. The byte
  // 0xFF becomes "FF" and the letter "o", 0x6F, becomes "6F".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Counts every UPDATE of the table from now on.
void count_updates(FrontEnd& fe) {
  ASSERT_TRUE(fe.state->projects_db->execute_without_params("CREATE TABLE updates (n INTEGER)"));
  // SQLite fires the trigger once for each updated row, so this counts rows and not statements,
  // and an UPDATE that writes the value already there counts too. Inserts do not fire it.
  ASSERT_TRUE(fe.state->projects_db->execute_without_params(
      "CREATE TRIGGER count_updates AFTER UPDATE ON projects BEGIN INSERT INTO updates VALUES "
      "(1); END"));
}
std::size_t updates(FrontEnd& fe) {
  // Read by another connection, as any other reader of the file would see it.
  std::string out;
  // This runs the sqlite3 command-line program, which must be on the PATH of the machine running
  // the tests.
  FILE* p = popen(("sqlite3 '" + (fe.data.path() / "db" / "projects.db").string() +
                   "' 'SELECT COUNT(*) FROM updates'")
                      .c_str(),
                  "r");
  char buf[64];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  // No output means that the read failed. The answer 999 then breaks the comparison in the test,
  // where 0 could pass for "nothing was updated".
  return out.empty() ? 999 : static_cast<std::size_t>(std::stoul(out));
}

// A project made the user's way: create_project of a plain folder, no sign-in, no identity.
Outcome make_local_project(FrontEnd& fe, const std::string& name, const fs::path& folder) {
  fs::create_directories(folder);
  return fe.call("create_project", {{"name", name}, {"path", folder.string()}, {"vcs", "vorn"}});
}

// The rows another process opening the database reads.
std::vector<qm2::core::ProjectRecord> rows_read_anew(FrontEnd& fe) {
  // If opening or reading fails, the result is an empty list, so a caller must assert the size
  // before it touches rows[0].
  auto store = qm2::core::open_project_store(fe.data.path());
  EXPECT_TRUE(store) << store.error();
  if (!store) return {};
  auto rows = (*store)->list_all_projects();
  EXPECT_TRUE(rows) << rows.error().display();
  return rows ? std::move(*rows) : std::vector<qm2::core::ProjectRecord>{};
}

// Makes the project folder with an empty state folder inside and returns the project folder, not
// the state folder. The listing needs no more than that to count the folder as available.
fs::path repo_folder(FrontEnd& fe, const std::string& name, const char* state_dir) {
  fs::path p = fe.data.path() / "work" / name;
  fs::create_directories(p / state_dir);
  return p;
}

TEST(ProjectRegistry, ListsByteOrderWithTimesKindsAndFolderChecks) {
  FrontEnd fe;
  EXPECT_EQ(fe.call("list_projects").value.dump(), "[]");
  const fs::path git = repo_folder(fe, "g", ".git");
  const fs::path vorn = repo_folder(fe, "v", ".hvc");
  // All three times lie within the same second. 10:00 at +02:00 is 08:00 UTC, so this row lists as
  // 08:00:00Z; the fraction .5 is padded to .500, and .000123 keeps its six digits.
  insert_row(fe, kA, "b", git.string(), "2024-03-01 10:00:00+02:00", "'GIT'");
  insert_row(fe, kB, "B", vorn.string(), "2024-03-01t10:00:00.5+02:00", "'vorn'");
  insert_row(fe, kC, "a", git.string(), "2024-03-01T08:00:00.000123Z", "NULL");
  auto out = fe.call("list_projects");
  ASSERT_TRUE(out.ok) << out.value.dump();
  ASSERT_EQ(out.value.size(), 3u);
  // Names sort by byte value, capitals first: "B" is 0x42, "a" is 0x61 and "b" is 0x62. An order
  // that ignored case would put "a" first.
  EXPECT_EQ(out.value[0]["name"], "B");
  EXPECT_EQ(out.value[1]["name"], "a");
  EXPECT_EQ(out.value[2]["name"], "b");
  // Comparing the dumped text also fixes the order of the keys, which a comparison of the parsed
  // values need not do.
  EXPECT_EQ(out.value[0].dump(), ordered_json({{"id", kB},
                                               {"name", "B"},
                                               {"path", vorn.string()},
                                               {"remote_url", nullptr},
                                               {"created_at", "2024-03-01T08:00:00.500Z"},
                                               {"vcs_type", "vorn"},
                                               {"server_project_id", nullptr},
                                               {"workspace_id", nullptr},
                                               {"folder_available", true}})
                                     .dump());
  EXPECT_EQ(out.value[1]["created_at"], "2024-03-01T08:00:00.000123Z");
  EXPECT_EQ(out.value[2]["created_at"], "2024-03-01T08:00:00Z");
  // This row was stored with the kind 'GIT'. Kinds match by case, so it lists as null, like a kind
  // that was never set.
  EXPECT_TRUE(out.value[2]["vcs_type"].is_null());
}

TEST(ProjectRegistry, AMovedFolderIsClearedOnce) {
  FrontEnd fe;
  const fs::path moved = repo_folder(fe, "moved", ".git");
  const fs::path plain = fe.data.path() / "work" / "plain";
  fs::create_directories(plain);
  const fs::path linked = fe.data.path() / "work" / "worktree";
  fs::create_directories(linked);
  { std::ofstream(linked / ".git") << "gitdir: /elsewhere\n"; }
  insert_row(fe, kA, "moved", moved.string(), "2024-01-01T00:00:00Z", "'git'");
  insert_row(fe, kB, "plain", plain.string(), "2024-01-01T00:00:00Z", "'git'");
  insert_row(fe, kC, "worktree", linked.string(), "2024-01-01T00:00:00Z", "'git'");
  // The folder still exists under another name, but the listing does not search for it: the
  // project loses its path until it is linked again.
  fs::rename(moved, fe.data.path() / "work" / "elsewhere");
  count_updates(fe);

  auto first = fe.call("list_projects");
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value[0]["path"], "");
  EXPECT_EQ(first.value[0]["folder_available"], false);
  EXPECT_EQ(first.value[1]["path"], "");
  EXPECT_EQ(first.value[1]["folder_available"], false);
  // A linked worktree's ".git" file is no state folder.
  EXPECT_EQ(first.value[2]["path"], "");
  EXPECT_EQ(first.value[2]["folder_available"], false);
  // One update for each of the three rows: the renamed folder, the folder without a state folder,
  // and the worktree.
  EXPECT_EQ(updates(fe), 3u);
  // Reads the row itself, because the answer alone would not show that the empty path was stored.
  auto stored = fe.state->projects_db->get_project_by_id(*facilities::text::parse_uuid(kA));
  EXPECT_EQ((*stored)->path, "");

  auto second = fe.call("list_projects");
  EXPECT_EQ(second.value.dump(), first.value.dump());
  // The paths are already empty, so listing again must write nothing and the count stays at 3.
  EXPECT_EQ(updates(fe), 3u);
}

TEST(ProjectRegistry, OnlyAnAbsentFolderIsStale) {
  struct Case {
    std::string name;
    int folder_errno;  // of the folder's own stat
    int state_errno;   // of every state folder's stat
    ProjectFolder expected;
  };
  // ENOENT and ENOTDIR prove that the folder is absent. The other errors only say that it could
  // not be looked at, and a path must not be dropped on that ground. In the first five cases the
  // state folders would be found, so the result rests on the folder's own error.
  const std::vector<Case> cases{
      {"absent", ENOENT, 0, ProjectFolder::Gone},
      {"below a file", ENOTDIR, 0, ProjectFolder::Gone},
      {"access refused", EACCES, 0, ProjectFolder::Unknown},
      {"I/O error", EIO, 0, ProjectFolder::Unknown},
      {"link loop", ELOOP, 0, ProjectFolder::Unknown},
      {"state folder refused", 0, EACCES, ProjectFolder::Unknown},
      {"no state folder", 0, ENOENT, ProjectFolder::Gone},
  };
  for (const auto& c : cases) {
    // Stands in for stat and returns the error number itself, 0 for success. A last path component
    // that starts with a dot is taken for a state folder, so "/p" gets folder_errno and a name
    // such as "/p/.git" gets state_errno.
    FolderStat stat_fn = [&](const fs::path& p, struct stat& st) {
      const bool inner = p.filename().string().starts_with(".");
      const int err = inner ? c.state_errno : c.folder_errno;
      // The mode is set on success only, as the checker needs it to tell a directory from a file.
      if (err == 0) st.st_mode = S_IFDIR;
      return err;
    };
    EXPECT_EQ(check_project_folder("/p", stat_fn), c.expected) << c.name;
  }
  // An empty path is Gone with the real stat function as well, so a cleared project needs no
  // special case in the caller.
  EXPECT_EQ(check_project_folder("", real_folder_stat()), ProjectFolder::Gone);

  // Through the listing: a refused check keeps the stored path and writes nothing.
  FrontEnd fe;
  insert_row(fe, kA, "refused", "/somewhere", "2024-01-01T00:00:00Z", "'git'");
  count_updates(fe);
  auto rows = fe.state->projects_db->list_all_projects();
  FolderStat refused = [](const fs::path&, struct stat&) { return EACCES; };
  // Called directly and not through list_projects, so that the refusing stat function can be
  // passed in.
  auto entries = clear_stale_project_paths(*fe.state->projects_db, *rows, refused);
  EXPECT_EQ(entries[0]["path"], "/somewhere");
  // Not available and stale are separate answers: the folder cannot be used now, yet its path
  // stays for the time when access returns.
  EXPECT_EQ(entries[0]["folder_available"], false);
  EXPECT_EQ(updates(fe), 0u);
}

TEST(ProjectRegistry, AStoreThatCannotWriteWarnsForEachStaleProject) {
  FrontEnd fe;
  insert_row(fe, kA, "one", "/gone/one", "2024-01-01T00:00:00Z", "'git'");
  insert_row(fe, kB, "two", "/gone/two", "2024-01-01T00:00:00Z", "'git'");
  // query_only makes SQLite refuse writes on this connection while reads go on, so the listing
  // gets its rows and only the clearing fails.
  ASSERT_TRUE(fe.state->projects_db->execute_without_params("PRAGMA query_only = ON"));
  const auto mark = next_record_id();
  auto out = fe.call("list_projects");
  ASSERT_TRUE(out.ok) << out.value.dump();
  // The page sees the cleared path even though storing it failed; the last check below finds the
  // old path still in the row.
  EXPECT_EQ(out.value[0]["path"], "");
  std::vector<std::string> projects;
  for (const auto& r : records_since(mark, "app")) {
    if (r.message.starts_with("failed to clear stale project path: ")) {
      EXPECT_EQ(r.level, qm2::logging::Level::Warn);
      projects.push_back(r.fields.at("project"));
    }
  }
  // One warning for each project, in listing order: a failure on the first row must not end the
  // work on the second.
  EXPECT_EQ(projects, (std::vector<std::string>{"one", "two"}));
  ASSERT_TRUE(fe.state->projects_db->execute_without_params("PRAGMA query_only = OFF"));
  EXPECT_EQ((*fe.state->projects_db->get_project_by_id(*facilities::text::parse_uuid(kA)))->path,
            "/gone/one");
}

TEST(ProjectRegistry, RenameAndRemoteUrlTrim) {
  FrontEnd fe;
  insert_row(fe, kA, "old", "", "2024-01-01T00:00:00Z", "'git'");
  EXPECT_TRUE(fe.call("set_project_name", {{"projectId", kA}, {"name", "  New name \t"}}).ok);
  // U+3000 is the ideographic space. Trimming has to cover Unicode blanks, or this name would pass
  // as non-empty.
  auto blank = fe.call("set_project_name", {{"projectId", kA}, {"name", " \u3000 "}});
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.value, "A project name cannot be empty");
  EXPECT_TRUE(
      fe.call("set_project_remote_url", {{"projectId", kA}, {"remoteUrl", " https://h/r.git "}})
          .ok);
  EXPECT_EQ(fe.call("list_projects").value[0]["remote_url"], "https://h/r.git");
  // A blank address clears the stored one to null, whereas a blank name is refused.
  EXPECT_TRUE(fe.call("set_project_remote_url", {{"projectId", kA}, {"remoteUrl", "   "}}).ok);
  auto listed = fe.call("list_projects").value[0];
  EXPECT_EQ(listed["name"], "New name");
  EXPECT_TRUE(listed["remote_url"].is_null());
  // Unknown ids are refused and change nothing.
  for (const char* command : {"set_project_name", "set_project_remote_url"}) {
    // Both commands get the arguments of both, so that one loop can serve them; the one a command
    // does not use has no effect on the answer.
    auto unknown = fe.call(command, {{"projectId", kB}, {"name", "x"}, {"remoteUrl", "x"}});
    EXPECT_FALSE(unknown.ok) << command;
    EXPECT_EQ(unknown.value, "project " + std::string(kB) + " not found") << command;
  }
  EXPECT_EQ(fe.call("list_projects").value.size(), 1u);
}

// A name, folder or address that is not UTF-8 (as an in-process caller can pass one) is refused
// before anything is stored: kept, it would fail every later list of every project. A project
// made the user's way (a plain folder, no sign-in) stays listed as it was, also when the
// database is opened anew, and no repository is made for a refused project.
TEST(ProjectRegistry, TextsThatAreNotUtf8AreRefusedBeforeAnythingIsStored) {
  vorn::start_library();
  FrontEnd fe;
  const fs::path work = fe.data.path() / "work";
  const fs::path kept = work / "kept";
  const auto made = make_local_project(fe, "Kept", kept);
  ASSERT_TRUE(made.ok) << made.value.dump();
  const std::string id = made.value["id"];
  const auto before = fe.call("list_projects");
  ASSERT_TRUE(before.ok) << before.value.dump();

  // The bytes FF and FE occur nowhere in valid UTF-8, so no reading of this text could be
  // accepted.
  const std::string bad = "Art \xff\xfe";
  const fs::path fresh = work / "fresh";
  const fs::path bad_folder = work / ("f\xff");
  fs::create_directories(fresh);
  fs::create_directories(bad_folder);
  // A bad name or address is refused while the arguments are read, and the message names the
  // argument. A bad folder path passes that step and is refused by the command with a text of its
  // own.
  const std::string not_text = "invalid value: a text that is not valid UTF-8";
  const std::string not_a_path = "A project folder's path must be valid UTF-8";
  struct Case {
    const char* command;
    json args;
    std::string refusal;
  };
  const Case cases[] = {
      {"create_project",
       {{"name", bad}, {"path", fresh.string()}, {"vcs", "vorn"}},
       "invalid args `name` for command `create_project`: " + not_text},
      {"create_project",
       {{"name", "Folder"}, {"path", bad_folder.string()}, {"vcs", "vorn"}},
       not_a_path},
      {"set_project_name",
       {{"projectId", id}, {"name", bad}},
       "invalid args `name` for command `set_project_name`: " + not_text},
      {"set_project_remote_url",
       {{"projectId", id}, {"remoteUrl", "vorn://127.0.0.1:1/" + bad}},
       "invalid args `remoteUrl` for command `set_project_remote_url`: " + not_text},
      // The project's own folder under a name that is not UTF-8.
      {"relink_project_folder", {{"projectId", id}, {"path", bad_folder.string()}}, not_a_path},
  };
  for (const auto& c : cases) {
    // The JSON library throws when it dumps text that is not UTF-8, so the trace asks for
    // replacement characters instead.
    SCOPED_TRACE(std::string(c.command) + " " +
                 c.args.dump(-1, ' ', false, json::error_handler_t::replace));
    // Relinking is tried with the project's real folder, moved to the bad name. Its contents are
    // then right, and the name is the one thing left to refuse.
    if (std::string(c.command) == "relink_project_folder") {
      fs::remove_all(bad_folder);
      fs::rename(kept, bad_folder);
    }
    const auto refused = fe.call(c.command, c.args);
    // Moved back before the next listing. With the folder gone, list_projects would clear the
    // stored path and the comparison with the first listing would fail.
    if (std::string(c.command) == "relink_project_folder") fs::rename(bad_folder, kept);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, c.refusal);
    const auto listed = fe.call("list_projects");
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    EXPECT_EQ(listed.value, before.value);
    // A refused create_project must not have made a repository in the folder before it noticed the
    // bad name.
    EXPECT_FALSE(fs::exists(fresh / ".vorn"));
    EXPECT_FALSE(fs::exists(bad_folder / ".vorn"));
  }
  // A newly opened store shows what is really in the database, without relying on the connection
  // the commands used.
  const auto rows = rows_read_anew(fe);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "Kept");
  EXPECT_EQ(rows[0].path, kept.string());
  EXPECT_FALSE(rows[0].remote_url.has_value());
}

// A copy of a project made the user's way whose configuration another program gave a remote in
// bytes that are not UTF-8, opened as a folder: refused before anything is stored, the file and
// the value named; the list goes on as it was, in this process and the next.
TEST(ProjectRegistry, AFolderRemoteThatIsNotUtf8IsRefusedWithNothingStored) {
  vorn::start_library();
  FrontEnd fe;
  const fs::path work = fe.data.path() / "work";
  const fs::path made_folder = work / "made";
  const auto made = make_local_project(fe, "Made", made_folder);
  ASSERT_TRUE(made.ok) << made.value.dump();
  const auto before = fe.call("list_projects");
  ASSERT_TRUE(before.ok) << before.value.dump();

  const fs::path copy = work / "copy";
  // The copy brings the whole state folder along, so it is a complete repository and only the
  // address edited below is wrong.
  fs::copy(made_folder, copy, fs::copy_options::recursive);
  const fs::path config = copy / ".vorn" / "config.toml";
  std::string text;
  {
    std::ifstream in(config, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto at = text.find("remote_url");
  // The project was made without a remote, but the edit relies on its configuration naming
  // remote_url all the same; without that text there would be nothing to replace.
  ASSERT_NE(at, std::string::npos) << text;
  const auto end = text.find('\n', at);
  // Replaces from the key to the end of its line. If that line is the last and has no newline, end
  // is npos and replace stops at the end of the text.
  text.replace(at, end - at, "remote_url = \"grpc://127.0.0.1:1/team/\xff\xfe\"");
  {
    std::ofstream out(config, std::ios::binary | std::ios::trunc);
    out << text;
  }

  // The probe shows the folder; only a row would keep the text.
  auto probed = fe.call("detect_local_repo", {{"path", copy.string()}});
  ASSERT_TRUE(probed.ok) << probed.value.dump();
  // Each bad byte becomes one replacement character, EF BF BD in UTF-8, so the two bytes show as
  // two characters.
  EXPECT_EQ(probed.value["remote_url"], "grpc://127.0.0.1:1/team/\xEF\xBF\xBD\xEF\xBF\xBD");

  auto refused =
      fe.call("create_project", {{"name", "Copy"}, {"path", copy.string()}, {"vcs", "vorn"}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "The folder's remote address is not valid UTF-8: remote_url in " +
                               config.string() +
                               " reads \"grpc://127.0.0.1:1/team/\xEF\xBF\xBD\xEF\xBF\xBD\"");
  const auto after = fe.call("list_projects");
  ASSERT_TRUE(after.ok) << after.value.dump();
  EXPECT_EQ(after.value, before.value);
  const auto rows = rows_read_anew(fe);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "Made");
}

// Rows whose texts are not UTF-8, as another program, an earlier build or a damaged disk may
// leave them: listed with the replacement character, removable, and the other rows as they are.
TEST(ProjectRegistry, AStoredRowOfTextsThatAreNotUtf8IsListedAndRemovable) {
  FrontEnd fe;
  const fs::path kept = repo_folder(fe, "kept", ".vorn");
  const fs::path odd = repo_folder(fe, "odd", ".vorn");
  insert_row(fe, kA, "Kept", kept.string(), "2024-01-01T00:00:00Z", "'vorn'");
  const auto before = fe.call("list_projects");
  ASSERT_TRUE(before.ok) << before.value.dump();
  ASSERT_EQ(before.value.size(), 1u);
  ASSERT_TRUE(fe.state->projects_db->execute_without_params(
      "INSERT INTO projects (id, name, path, remote_url, created_at, vcs_type) VALUES ('" + kB +
      "', CAST(X'417274FFFE' AS TEXT), '" + odd.string() +
      "', CAST(X'677270633A2F2F682F74FF' AS TEXT), '2024-01-02T00:00:00Z', 'vorn')"));
  const fs::path odd_named = fe.data.path() / "work" / "o\xff";
  // This folder really exists on disk under the raw byte, so the listing can find it only if it
  // uses the stored bytes and not the repaired text.
  fs::create_directories(odd_named / ".vorn");
  ASSERT_TRUE(fe.state->projects_db->execute_without_params(
      "INSERT INTO projects (id, name, path, created_at, vcs_type) VALUES ('" + kC +
      "', 'Odd path', CAST(X'" + hex_of(odd_named.string()) +
      "' AS TEXT), '2024-01-03T00:00:00Z', 'vorn')"));

  // A row that does not read at all (no id to name it by) is left out, and logged.
  insert_row(fe, "not-a-uuid", "Broken", kept.string(), "2024-01-04T00:00:00Z", "'vorn'");

  const auto mark = next_record_id();
  auto listed = fe.call("list_projects");
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  bool said = false;
  for (const auto& r : records_since(mark, "app"))
    said = said || r.message.find("invalid UUID: not-a-uuid") != std::string::npos;
  EXPECT_TRUE(said);
  // Four rows are stored and three are listed: the one without a valid id is skipped, and it does
  // not fail the call.
  ASSERT_EQ(listed.value.size(), 3u);
  // By name in byte order: "Art…", "Kept", "Odd path".
  EXPECT_EQ(listed.value[0]["id"], kB);
  EXPECT_EQ(listed.value[0]["name"], "Art\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(listed.value[0]["remote_url"], "grpc://h/t\xEF\xBF\xBD");
  EXPECT_EQ(listed.value[0]["path"], odd.string());
  EXPECT_EQ(listed.value[0]["folder_available"], true);
  // The sound row sits between two damaged ones and must equal its entry from before they were
  // added, field by field.
  EXPECT_EQ(listed.value[1], before.value[0]);
  EXPECT_EQ(listed.value[2]["id"], kC);
  EXPECT_EQ(listed.value[2]["path"], (fe.data.path() / "work" / "o\xEF\xBF\xBD").string());
  // Its folder is looked at by its own bytes: there, so the stored path is kept.
  EXPECT_EQ(listed.value[2]["folder_available"], true);

  // Deleting goes by id, which is readable in both rows, so damaged texts do not stand in the way.
  for (const std::string& id : {kB, kC}) {
    auto removed = fe.call("delete_project", {{"projectId", id}});
    ASSERT_TRUE(removed.ok) << removed.value.dump();
    EXPECT_EQ(removed.value, true);
  }
  auto after = fe.call("list_projects");
  ASSERT_TRUE(after.ok) << after.value.dump();
  EXPECT_EQ(after.value, before.value);
}

TEST(ProjectRegistry, DeleteEndsTheTaskTheTerminalAndTheSnapshots) {
  FrontEnd fe;
  const fs::path folder = repo_folder(fe, "p", ".git");
  insert_row(fe, kA, "doomed", folder.string(), "2024-01-01T00:00:00Z", "'git'");
  // Both projects point to the same folder, so only the id can tell which shell, task and snapshot
  // belong to the deleted one.
  insert_row(fe, kB, "kept", folder.string(), "2024-01-01T00:00:00Z", "'git'");
  const auto id = *facilities::text::parse_uuid(kA);
  const auto other = *facilities::text::parse_uuid(kB);

  // A running background task and an open shell for the project, and one for another.
  facilities::runtime::CancellationToken token;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The task ends only after its token is cancelled, and it sets the flag as its last step. A
  // deletion that cancels without waiting could answer while the flag is still false.
  auto task = facilities::runtime::spawn_blocking([token, ended] {
    (void)token.wait();
    *ended = true;
  });
  fe.state->project_tasks.write()->emplace(id, ProjectTask{token, std::move(task)});
  pid_t shells[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    auto pty = facilities::pty::Pty::spawn({"/bin/sh", {}, folder, {"PATH=/usr/bin:/bin"}, {}});
    ASSERT_TRUE(pty) << pty.error();
    // The process id is noted now, because the pty is moved into the session just below and the
    // checks after the deletion need the number.
    shells[i] = pty->pid();
    fe.state->terminals.insert(
        std::make_shared<TerminalSession>("sh", i == 0 ? id : other, std::move(*pty)));
  }
  // Snapshots of both kinds are written although the project is a Git one; the deletion has to
  // remove both. The helper takes paths relative to the data folder, hence the conversion.
  for (auto kind : {qm2::core::VcsType::Git, qm2::core::VcsType::Vorn})
    fe.data.write(fs::relative(qm2::core::vcs_cache_path(fe.data.path(), id, kind), fe.data.path()),
                  "snap");

  auto open = std::make_shared<ProjectService>();
  fe.state->open_projects.write()->emplace(id, open);
  // After the reset below, the map holds the last strong reference. The weak pointer then expires
  // only if the deletion lets go of the service and nothing else has kept it.
  std::weak_ptr<ProjectService> service = open;
  open.reset();

  const auto mark = next_record_id();
  auto out = fe.call("delete_project", {{"projectId", kA}});
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(out.value, true);
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(*ended) << "waited for, so it let go of the project before the answer";
  EXPECT_TRUE(service.expired());
  EXPECT_TRUE(fe.state->open_projects.read()->empty());
  EXPECT_TRUE(fe.state->project_tasks.read()->empty());
  // The shell was killed and reaped: no such process is left, not even a zombie.
  EXPECT_EQ(::kill(shells[0], 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // Signal 0 sends nothing and only asks whether the process exists. The shell of the other
  // project must still be running.
  EXPECT_EQ(::kill(shells[1], 0), 0);
  EXPECT_EQ(fe.state->terminals.session_count(), 1u);
  EXPECT_FALSE(fs::exists(qm2::core::vcs_cache_path(fe.data.path(), id, qm2::core::VcsType::Git)));
  EXPECT_FALSE(fs::exists(qm2::core::vcs_cache_path(fe.data.path(), id, qm2::core::VcsType::Vorn)));
  auto rest = fe.call("list_projects").value;
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["name"], "kept");
  bool logged = false;
  for (const auto& r : records_since(mark, "app"))
    if (r.message == "deleted project")
      logged = r.fields.at("name") == "doomed" && r.fields.at("path") == folder.string();
  EXPECT_TRUE(logged);

  // Deleting a project that is already gone is no error: the call succeeds and answers false,
  // while the first deletion answered true.
  auto again = fe.call("delete_project", {{"projectId", kA}});
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.value, false);
}

TEST(Workspace, NoCloudSourceListsNothing) {
  FrontEnd fe;
  // The row has both a server project id and a workspace id, so the empty answer does not come
  // from a lack of linked projects.
  ASSERT_TRUE(fe.state->projects_db->execute_without_params(
      "INSERT INTO projects (id, name, path, created_at, vcs_type, server_project_id, "
      "workspace_id) VALUES ('" +
      kA + "', 'n', '', '2024-01-01T00:00:00Z', 'git', '" + kB + "', '" + kC + "')"));
  auto out = fe.call("list_workspace_projects");
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.value.dump(), "[]");
}

TEST(Contributions, OneSlotInOrderTiesInRegistrationOrder) {
  FrontEnd fe;
  // Its order number, 10, places it ahead of core.settings in the list below.
  fe.state->contributions.push_back({"sidebar", "extra.first", "First", "X", 10, std::nullopt});
  // With order 0 this entry would come early in the list if the slots were not kept apart.
  fe.state->contributions.push_back({"other", "o", "O", "O", 0, std::nullopt});
  auto out = fe.call("get_contributions", {{"slot", "sidebar"}});
  std::vector<std::string> ids;
  for (const auto& c : out.value) ids.push_back(c["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"core.timeline", "core.locked_files", "extra.first",
                                           "core.settings"}));
  EXPECT_EQ(
      out.value[2].dump(),
      R"({"slot":"sidebar","id":"extra.first","label":"First","component":"X","order":10,"path":null})");
  // Slot names match by case, and an unknown or empty slot gives an empty list.
  for (const char* slot : {"Sidebar", "", "nowhere"})
    EXPECT_EQ(fe.call("get_contributions", {{"slot", slot}}).value.dump(), "[]") << slot;
}

TEST(Operations, ListAndCancelARunningOperation) {
  FrontEnd fe;
  EXPECT_EQ(fe.call("list_operations").value.dump(), "[]");
  auto spec = qm2::operations::new_operation_spec(
      "merge_branch", "Merge Branch", *facilities::text::parse_uuid(kA), "P",
      qm2::operations::OperationIcon::builtin("mergeBranch"));
  auto [op_id, token] = fe.state->operations->op_start(*fe.events, spec);
  // The operation's own body: it stops when told and then ends as operations do.
  std::thread body([&, op_id = op_id, token = token] {
    while (!token.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Cancelling only signals the token. The operation's own thread has to report the end, which
    // sends "op:finished" after "op:cancelled".
    fe.state->operations->op_finish(*fe.events, op_id);
  });
  auto listed = fe.call("list_operations").value;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], op_id);
  EXPECT_TRUE(listed[0]["description"].is_null());
  EXPECT_TRUE(listed[0]["progress"].is_null());

  // The id in capitals without hyphens names the same operation.
  std::string simple;
  for (char c : op_id)
    if (c != '-') simple.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  const auto mark = next_record_id();
  auto out = fe.call("cancel_operation", {{"id", simple}});
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_TRUE(out.value.is_null());
  // The cancel call may return before the thread has finished, so the list is read only after the
  // join.
  body.join();
  EXPECT_EQ(fe.call("list_operations").value.dump(), "[]");
  std::vector<std::string> names;
  for (const auto& e : fe.events->events()) {
    names.push_back(e.name);
    // The event carries the id in its usual form with hyphens, although the call passed it in
    // capitals without them.
    if (e.name == "op:cancelled") {
      EXPECT_EQ(json::parse(e.payload), (json{{"id", op_id}}));
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"op:started", "op:cancelled", "op:finished"}));
  std::vector<std::string> evs;
  // Keeps the records of the cancel_operation command itself, leaving out others logged meanwhile.
  // The start record has no outcome and gives "start"; the end record gives "end:ok".
  for (const auto& r : records_since(mark, "app"))
    if (r.fields.contains("cmd") && r.fields.at("cmd") == "cancel_operation")
      evs.push_back(r.fields.at("ev") +
                    (r.fields.contains("outcome") ? ":" + r.fields.at("outcome") : ""));
  EXPECT_EQ(evs, (std::vector<std::string>{"start", "end:ok"}));

  // Unknown and braced forms: null, and the event still goes out.
  EXPECT_TRUE(fe.call("cancel_operation", {{"id", "{" + kC + "}"}}).ok);
  EXPECT_TRUE(fe.call("cancel_operation", {{"id", "urn:uuid:" + kC}}).ok);
  EXPECT_EQ(fe.events->events().back().name, "op:cancelled");
  // The "urn:uuid:" prefix is gone from the payload, so listeners can compare ids as plain text.
  EXPECT_EQ(json::parse(fe.events->events().back().payload)["id"], kC);
  // Text that is no UUID in any form fails the call, unlike a well-formed id that names no
  // operation.
  EXPECT_FALSE(fe.call("cancel_operation", {{"id", "not-a-uuid"}}).ok);
}

}  // namespace
}  // namespace desktop::test
