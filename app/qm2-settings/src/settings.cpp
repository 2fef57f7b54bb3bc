/*
 * Maps two settings records to and from INI keys. Loading reads the document leniently and
 * converts each value, leaving a field unset when its text is not recognised. Saving goes through
 * save, which reads the current file strictly, lets a Writer apply the record's fields to that
 * document, and writes it back only if no field failed. The enum tables serve both directions, so
 * a spelling that is written can also be read.
 */
#include "qm2-settings/settings.hpp"

#include <array>
#include <functional>
#include <utility>
#include <variant>

namespace qm2::settings {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Matches regardless of ASCII case; text outside the table gives none, which callers store as an
// unset field.
template <class E, std::size_t N>
std::optional<E> parse_enum(std::string_view text,
                            const std::array<std::pair<E, std::string_view>, N>& table) {
  for (const auto& [v, t] : table) {
    if (iequal(text, t)) return v;
  }
  return std::nullopt;
}

// A value missing from the table would take the first entry's text, so a new enumerator needs its
// own pair in the table.
template <class E, std::size_t N>
std::string_view enum_text(E v, const std::array<std::pair<E, std::string_view>, N>& table) {
  for (const auto& [e, t] : table) {
    if (e == v) return t;
  }
  return table[0].second;
}

constexpr std::array<std::pair<PullMergeOperation, std::string_view>, 3> kPull{{
    {PullMergeOperation::Merge, "merge"},
    {PullMergeOperation::Rebase, "rebase"},
    {PullMergeOperation::RebaseIfPossible, "rebase_if_possible"},
}};
constexpr std::array<std::pair<AutoClearCache, std::string_view>, 3> kClear{{
    {AutoClearCache::Always, "always"},
    {AutoClearCache::OlderThanOneWeek, "older_than_one_week"},
    {AutoClearCache::Never, "never"},
}};

// Accepts just these two words in any ASCII case; "1" or "yes" gives none.
std::optional<bool> parse_bool(std::string_view t) {
  if (iequal(t, "true")) return true;
  if (iequal(t, "false")) return false;
  return std::nullopt;
}

// Turns an empty or all-blank value into none; other text is returned as it is, without trimming.
std::optional<std::string> non_blank(std::optional<std::string> v) {
  if (!v) return std::nullopt;
  if (v->find_first_not_of(" \t\r\n\v\f") == std::string::npos) return std::nullopt;
  return v;
}

// One key of a record: its place in the file and how the field turns to and from text.
struct Key {
  // The section is part of the identity: "default_branch" exists under both "git" and "vorn" and
  // fills two different fields.
  std::string_view section;
  std::string_view key;
};

// Applies fields to a document it only refers to, so the document must outlive it. The boolean and
// enumeration methods convert to text and end in text(), where removal and error handling live.
class Writer {
 public:
  explicit Writer(IniDocument& doc) : doc_(doc) {}
  void text(Key k, const std::optional<std::string>& v) {
    // Once a field has failed, the later ones are skipped, so error_ keeps the first error.
    if (!ok()) return;
    // An unset field deletes its key. A line such as "fsmonitor = maybe" loads as unset, so saving
    // that record removes the line.
    if (!v) {
      ini_remove(doc_, k.section, k.key);
      return;
    }
    if (auto r = ini_set(doc_, k.section, k.key, *v); !r) error_ = r.error();
  }
  void boolean(Key k, std::optional<bool> v) {
    text(k, v ? std::optional<std::string>(*v ? "true" : "false") : std::nullopt);
  }
  template <class E, std::size_t N>
  void enumeration(Key k, std::optional<E> v,
                   const std::array<std::pair<E, std::string_view>, N>& table) {
    text(k, v ? std::optional<std::string>(std::string(enum_text(*v, table))) : std::nullopt);
  }
  bool ok() const { return !error_; }
  std::optional<IniError> error_;

 private:
  IniDocument& doc_;
};

std::expected<void, IniError> save(const std::filesystem::path& path,
                                   const std::function<void(Writer&)>& fill) {
  // The strict read matters here: if an unreadable file passed for an empty one, the write would
  // replace it with this record's keys alone.
  auto doc = ini_read_for_update(path);
  if (!doc) return std::unexpected(doc.error());
  Writer w(*doc);
  fill(w);
  // Edits made before the failure exist only in the in-memory document, so returning here leaves
  // the file untouched.
  if (w.error_) return std::unexpected(*w.error_);
  return ini_write(*doc, path);
}

}  // namespace

std::string_view pull_merge_operation_text(PullMergeOperation v) { return enum_text(v, kPull); }
std::optional<PullMergeOperation> parse_pull_merge_operation(std::string_view t) {
  return parse_enum(t, kPull);
}
std::string_view auto_clear_cache_text(AutoClearCache v) { return enum_text(v, kClear); }
std::optional<AutoClearCache> parse_auto_clear_cache(std::string_view t) {
  return parse_enum(t, kClear);
}

ProjectSettings project_settings_from_ini(const std::filesystem::path& path) {
  const IniDocument doc = ini_read_lenient(path);
  ProjectSettings s;
  if (auto v = ini_get(doc, "git", "pull_merge_operation"))
    s.pull_merge_operation = parse_pull_merge_operation(*v);
  if (auto v = ini_get(doc, "git", "fsmonitor")) s.fsmonitor = parse_bool(*v);
  // A key with nothing after the equals sign yields an empty string from ini_get, which non_blank
  // turns into unset.
  s.default_branch = non_blank(ini_get(doc, "git", "default_branch"));
  s.vorn_default_branch = non_blank(ini_get(doc, "vorn", "default_branch"));
  return s;
}

std::expected<void, IniError> project_settings_to_ini(const ProjectSettings& s,
                                                      const std::filesystem::path& path) {
  // Capturing by reference is enough because save calls the function before it returns. The
  // section and key names must match those in project_settings_from_ini, or a saved value would
  // not be found again.
  return save(path, [&](Writer& w) {
    w.enumeration({"git", "pull_merge_operation"}, s.pull_merge_operation, kPull);
    w.boolean({"git", "fsmonitor"}, s.fsmonitor);
    w.text({"git", "default_branch"}, s.default_branch);
    w.text({"vorn", "default_branch"}, s.vorn_default_branch);
  });
}

ApplicationSettings application_settings_from_ini(const std::filesystem::path& path) {
  const IniDocument doc = ini_read_lenient(path);
  ApplicationSettings s;
  // A missing key and an unrecognised word both end up as none.
  auto boolean = [&](std::string_view sec, std::string_view key) -> std::optional<bool> {
    auto v = ini_get(doc, sec, key);
    return v ? parse_bool(*v) : std::nullopt;
  };
  if (auto v = ini_get(doc, "git", "auto_clear_cache"))
    s.auto_clear_cache = parse_auto_clear_cache(*v);
  s.performance_optimizations = boolean("git", "performance_optimizations");
  s.enable_single_click_navigation = boolean("git", "enable_single_click_navigation");
  s.show_changed_files_page = boolean("ui", "show_changed_files_page");
  s.show_hidden_files = boolean("ui", "show_hidden_files");
  s.crash_reports = boolean("app", "crash_reports");
  s.questionnaire_shown = boolean("onboarding", "questionnaire_shown");
  s.telemetry = boolean("app", "telemetry");
  // These three texts skip non_blank, so a key that is present but empty gives a set, empty string
  // rather than an unset field.
  s.install_id = ini_get(doc, "app", "install_id");
  s.last_run_version = ini_get(doc, "app", "last_run_version");
  s.vorn_user_name = ini_get(doc, "vorn", "user_name");
  s.vorn_server_merge_on_push = boolean("vorn", "server_merge_on_push");
  s.vorn_sync_after_submit = boolean("vorn", "sync_after_submit");
  return s;
}

std::expected<void, IniError> application_settings_to_ini(const ApplicationSettings& s,
                                                          const std::filesystem::path& path) {
  // Each pair of names here repeats one in application_settings_from_ini; a field added to the
  // record needs a line in both functions to survive a save and reload.
  return save(path, [&](Writer& w) {
    w.enumeration({"git", "auto_clear_cache"}, s.auto_clear_cache, kClear);
    w.boolean({"git", "performance_optimizations"}, s.performance_optimizations);
    w.boolean({"git", "enable_single_click_navigation"}, s.enable_single_click_navigation);
    w.boolean({"ui", "show_changed_files_page"}, s.show_changed_files_page);
    w.boolean({"ui", "show_hidden_files"}, s.show_hidden_files);
    w.boolean({"app", "crash_reports"}, s.crash_reports);
    w.boolean({"app", "telemetry"}, s.telemetry);
    w.boolean({"onboarding", "questionnaire_shown"}, s.questionnaire_shown);
    w.text({"app", "install_id"}, s.install_id);
    w.text({"app", "last_run_version"}, s.last_run_version);
    w.text({"vorn", "user_name"}, s.vorn_user_name);
    w.boolean({"vorn", "server_merge_on_push"}, s.vorn_server_merge_on_push);
    w.boolean({"vorn", "sync_after_submit"}, s.vorn_sync_after_submit);
  });
}

}  // namespace qm2::settings
