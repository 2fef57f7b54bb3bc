/*
 * Turns the desktop records into JSON in two ways and reads enum words back. The write_ functions
 * append compact text to a string the caller owns, using small helpers for keys, texts and lists;
 * the commit file page can also be built as a JSON value. Both ways replace bytes that are not
 * valid UTF-8 instead of failing. The word lists at the end tie a spelling to its index, which
 * read_word returns and write_project_settings uses in the other direction.
 */
#include "desktop/records.hpp"

#include "desktop/selection.hpp"
#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/utf8_lossy.hpp"

namespace desktop {

namespace {

using nlohmann::json;

// Goes through the JSON writer for the quotes and escapes, so s is passed raw; text that is
// already escaped would be escaped twice.
void text(std::string& out, std::string_view s) {
  out += facilities::json::dump_lossy(json(std::string(s)));
}
// Writes the comma that belongs before a key, so no member has to know its neighbours. first
// starts as true for each object and is cleared here: "path" then "old_path" gives "path": and,
// after the value, ,"old_path":.
void key(std::string& out, std::string_view k, bool& first) {
  if (!first) out += ',';
  first = false;
  text(out, k);
  out += ':';
}
// A missing text is written as null and its key stays, so readers find the same members in each
// record.
void opt_text(std::string& out, const std::optional<std::string>& s) {
  if (s)
    text(out, *s);
  else
    out += "null";
}
// A service record's JSON form, compact, bad UTF-8 replaced.
void value(std::string& out, const nlohmann::ordered_json& j) {
  out += facilities::json::dump_lossy(j);
}
void boolean(std::string& out, bool b) { out += b ? "true" : "false"; }
template <class T>
void number(std::string& out, T n) {
  out += std::to_string(n);
}
void texts(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    text(out, list[i]);
  }
  out += ']';
}
// write_one gets the same output string and must append exactly one JSON value; the commas and
// brackets are added here. An empty list gives [].
template <class T, class F>
void list(std::string& out, const std::vector<T>& items, F write_one) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    write_one(out, items[i]);
  }
  out += ']';
}

// Has the same ten keys in the same order as fill_changed_json. A member changed in one must be
// changed in the other, or the text and value forms of a page drift apart.
void write_changed(std::string& out, const ChangedFileEntry& e) {
  bool f = true;
  out += '{';
  // The comma operator runs its left side first, so the key is in place before its value is
  // appended.
  key(out, "path", f), text(out, e.path);
  key(out, "old_path", f), opt_text(out, e.old_path);
  key(out, "status", f), text(out, e.status);
  key(out, "additions", f), number(out, e.additions);
  key(out, "deletions", f), number(out, e.deletions);
  key(out, "is_binary", f), boolean(out, e.is_binary);
  key(out, "thumbnail_key", f), opt_text(out, e.thumbnail_key);
  key(out, "display_name", f), opt_text(out, e.display_name);
  key(out, "object_class", f), opt_text(out, e.object_class);
  key(out, "is_sparse", f), boolean(out, e.is_sparse);
  out += '}';
}

}  // namespace

void write_stash_entries(std::string& out, const std::vector<StashEntry>& entries) {
  list(out, entries, [](std::string& o, const StashEntry& e) { value(o, qm2::vcs::to_json(e)); });
}

void write_timeline_commits(std::string& out, const std::vector<TimelineCommit>& commits) {
  list(out, commits,
       [](std::string& o, const TimelineCommit& c) { value(o, qm2::git_service::to_json(c)); });
}

void write_changed_file_entries(std::string& out, const std::vector<ChangedFileEntry>& entries) {
  list(out, entries, write_changed);
}

void write_lane_sets(std::string& out, const std::optional<LaneSets>& lanes) {
  if (lanes)
    value(out, qm2::vcs::to_json(*lanes));
  else
    out += "null";
}

// Writes a single member without braces, for a caller that builds the object itself. first is a
// copy, so the caller's own flag is not cleared and must be updated by the caller.
void write_vcs_type_field(std::string& out, const std::optional<qm2::core::VcsType>& kind,
                          bool first) {
  key(out, "vcs_type", first);
  if (kind)
    text(out, qm2::core::vcs_type_text(*kind));
  else
    out += "null";
}

void write_optional_uuid_field(std::string& out, std::string_view k,
                               const std::optional<facilities::text::Uuid>& id, bool first) {
  key(out, k, first);
  if (id)
    text(out, facilities::text::uuid_to_string(*id));
  else
    out += "null";
}

void write_tree_node(std::string& out, const TreeNode& n) { value(out, qm2::vcs::to_json(n)); }

void write_commit_file_tree(std::string& out, const CommitFileTree& tree) {
  bool f = true;
  out += '{';
  key(out, "folders", f);
  list(out, tree.folders,
       [](std::string& o, const FolderSummary& s) { value(o, qm2::vcs::to_json(s)); });
  key(out, "files", f), write_changed_file_entries(out, tree.files);
  out += '}';
}

void write_commit_file_page(std::string& out, const CommitFilePage& page) {
  bool f = true;
  out += '{';
  key(out, "entries", f), write_changed_file_entries(out, page.entries);
  key(out, "total_count", f), number(out, page.total_count);
  out += '}';
}

namespace {

// A text as its written and parsed form holds it: valid UTF-8 unchanged, anything else
// through the writer's replacement.
nlohmann::ordered_json lossy_text(std::string_view s) {
  // Valid text takes the short way, without being written out and parsed again; both ways end in
  // the same value.
  if (facilities::text::is_valid_utf8(s)) return nlohmann::ordered_json(s);
  return nlohmann::ordered_json::parse(facilities::json::dump_lossy(json(std::string(s))));
}
nlohmann::ordered_json lossy_optional(const std::optional<std::string>& s) {
  return s ? lossy_text(*s) : nlohmann::ordered_json();
}

// Keys of known length: made from a pointer alone, each of the page's 2,000 keys cost a strlen.
using namespace std::string_view_literals;

// Fills j in place. Appending straight to the object's underlying sequence skips the search for an
// equal key that a normal insert makes, so nothing here would catch a key added twice.
void fill_changed_json(nlohmann::ordered_json& j, const ChangedFileEntry& e, bool is_sparse) {
  j = nlohmann::ordered_json::object();
  auto& o = j.get_ref<nlohmann::ordered_json::object_t&>();
  // One slot for each of the ten members below, so the object does not grow while it is filled;
  // raise it along with a new member.
  o.reserve(10);
  o.emplace_back("path"sv, lossy_text(e.path));
  o.emplace_back("old_path"sv, lossy_optional(e.old_path));
  o.emplace_back("status"sv, lossy_text(e.status));
  o.emplace_back("additions"sv, e.additions);
  o.emplace_back("deletions"sv, e.deletions);
  o.emplace_back("is_binary"sv, e.is_binary);
  o.emplace_back("thumbnail_key"sv, lossy_optional(e.thumbnail_key));
  o.emplace_back("display_name"sv, lossy_optional(e.display_name));
  o.emplace_back("object_class"sv, lossy_optional(e.object_class));
  o.emplace_back("is_sparse"sv, is_sparse);
}

// Builds a page from n entries that entry_at hands out by index, so both public overloads share it
// whether they hold entries or pointers. If sparse is given it must have at least n flags, as the
// index is not checked.
template <class EntryAt>
nlohmann::ordered_json page_json(std::size_t n, EntryAt entry_at, std::uint64_t total_count,
                                 const std::vector<bool>* sparse) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  auto& list = entries.get_ref<nlohmann::ordered_json::array_t&>();
  // Makes n null values at once, which the loop then fills where they stand, so no finished entry
  // is moved by a growing array.
  list.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ChangedFileEntry& e = entry_at(i);
    // A given sparse list wins over the flag in the entry, so a caller can state fresh flags
    // without copying or changing the entries.
    fill_changed_json(list[i], e, sparse ? (*sparse)[i] : e.is_sparse);
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto& o = j.get_ref<nlohmann::ordered_json::object_t&>();
  // Room for both members first: a member with a constant key is copied, not moved, when the
  // object grows, and the first one holds the whole page.
  o.reserve(2);
  o.emplace_back("entries"sv, std::move(entries));
  o.emplace_back("total_count"sv, total_count);
  return j;
}

}  // namespace

nlohmann::ordered_json commit_file_page_json(const CommitFilePage& page) {
  // The const auto& return type matters: with a plain auto the lambda would copy each entry.
  return page_json(
      page.entries.size(), [&](std::size_t i) -> const auto& { return page.entries[i]; },
      page.total_count, nullptr);
}

// The pointers are borrowed and each is followed, so none may be null and the entries must outlive
// the call. total_count is passed apart because the page may hold only some of the entries.
nlohmann::ordered_json commit_file_page_json(const std::vector<const ChangedFileEntry*>& entries,
                                             std::uint64_t total_count,
                                             const std::vector<bool>* sparse) {
  return page_json(
      entries.size(), [&](std::size_t i) -> const auto& { return *entries[i]; }, total_count,
      sparse);
}

void write_file_content(std::string& out, const FileContent& c) {
  bool f = true;
  out += '{';
  key(out, "content", f), opt_text(out, c.content);
  key(out, "is_binary", f), boolean(out, c.is_binary);
  key(out, "size", f), number(out, c.size);
  out += '}';
}

void write_spine_preparation(std::string& out, const SpinePreparation& p) {
  bool f = true;
  out += '{';
  key(out, "skeletons", f);
  list(out, p.skeletons, [](std::string& o, const SpineSkeleton& s) {
    // Each skeleton is an object of its own and needs its own flag; the outer f is already false
    // and would put a comma before the first key.
    bool sf = true;
    o += '{';
    key(o, "skel_path", sf), text(o, s.skel_path);
    key(o, "atlas_path", sf), text(o, s.atlas_path);
    key(o, "page_paths", sf), texts(o, s.page_paths);
    o += '}';
  });
  key(out, "export_version", f), text(out, p.export_version);
  key(out, "spine_installed", f), boolean(out, p.spine_installed);
  out += '}';
}

void write_project_settings(std::string& out, const ProjectSettingsView& s) {
  bool f = true;
  out += '{';
  key(out, "pull_merge_operation", f);
  // The enum's value is the index into the word list: 0 gives "merge", 1 "rebase" and 2
  // "rebase_if_possible". The list must keep the order of the enum.
  if (s.pull_merge_operation)
    text(out, kPullMergeOperationWords[static_cast<std::size_t>(*s.pull_merge_operation)]);
  else
    out += "null";
  key(out, "fsmonitor", f);
  if (s.fsmonitor)
    boolean(out, *s.fsmonitor);
  else
    out += "null";
  key(out, "default_branch", f), opt_text(out, s.default_branch);
  key(out, "vorn_default_branch", f), opt_text(out, s.vorn_default_branch);
  out += '}';
}

// Returns the position of the word in words, by exact comparison: "rebase" in
// kPullMergeOperationWords gives 1, while "Rebase" is an unknown variant. A value that is not a
// string gets a separate type error.
std::expected<std::size_t, std::string> read_word(const json& value,
                                                  const std::vector<std::string>& words) {
  if (!value.is_string())
    return std::unexpected("invalid type: " + describe_unexpected(value) +
                           ", expected variant identifier");
  auto w = value.get<std::string>();
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == w) return i;
  return std::unexpected(unknown_variant_text(w, words));
}

// In these lists the position carries the meaning, since read_word hands back an index. Reordering
// a list or inserting in its middle changes what existing indexes stand for.
const std::vector<std::string> kConflictSideWords{"Current", "Incoming"};
const std::vector<std::string> kVcsTypeWords{"git", "vorn"};
const std::vector<std::string> kRestoreModeWords{"overwrite", "keepOriginal"};
const std::vector<std::string> kTimelineSectionWords{"local", "remote"};
const std::vector<std::string> kPullMergeOperationWords{"merge", "rebase", "rebase_if_possible"};
const std::vector<std::string> kAutoClearCacheWords{"always", "older_than_one_week", "never"};

}  // namespace desktop
