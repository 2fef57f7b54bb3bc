/*
 * Fetches the Git LFS content a diff needs and counts how far a commit lies behind a branch. For
 * the fetch, the sides sent by the page are read from JSON, grouped by revision and downloaded one
 * group at a time within a registered operation that reports progress and can be cancelled. The
 * count is a single git call whose output is parsed strictly. Both commands refuse revisions that
 * begin with a dash before running git.
 */
#include "desktop/diff_content.hpp"

#include <fmt/format.h>

#include <charconv>

#include <qm2-git-service/state.hpp>
#include <qm2-git/git_error.hpp>
#include <qm2-git/lfs.hpp>
#include <qm2-git/provider.hpp>
#include <qm2-git/runner.hpp>
#include <qm2-operations/registered_operation.hpp>

#include "desktop/app_state.hpp"
#include "desktop/call.hpp"
#include "desktop/history_frame.hpp"
#include "desktop/selection.hpp"

namespace desktop {

namespace {

namespace gs = qm2::git_service;
using nlohmann::json;
using Result = std::expected<nlohmann::ordered_json, std::string>;
using qm2::vcs::VcsErrorKind;

std::string invalid_side_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

std::expected<std::optional<std::string>, std::string> optional_text(const json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return std::unexpected(invalid_side_type(v, "a string"));
  return v.get<std::string>();
}

// The JSON library stores parsed non-negative integers as unsigned, so the signed branch serves
// negative numbers and values built from signed integers in code. -5 is reported as an invalid
// value, while 5.0 is a float and is reported as an invalid type.
std::expected<std::optional<std::uint64_t>, std::string> optional_size(const json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", n));
  }
  return std::unexpected(invalid_side_type(v, "u64"));
}

std::vector<DiffContentSide> sides_of(const Call& call) {
  std::vector<DiffContentSide> out;
  // Dereferences each result unchecked, so the sides must already have passed
  // read_diff_content_side before a command body runs.
  for (const auto& s : call.args.at("sides")) out.push_back(*read_diff_content_side(s));
  return out;
}

}  // namespace

// Reads an object, or an array in the fixed order path, revision, size. The array needs exactly
// three elements, with null standing for no revision or size; in an object those two keys may be
// left out, but rel_path is required.
std::expected<DiffContentSide, std::string> read_diff_content_side(const json& value) {
  DiffContentSide side;
  if (value.is_array()) {
    // The length is judged before the elements, so [7] is reported for its length and not for its
    // type.
    if (value.size() != 3)
      return std::unexpected(fmt::format(
          "invalid length {}, expected struct DiffContentSideArg with 3 elements", value.size()));
    if (!value[0].is_string()) return std::unexpected(invalid_side_type(value[0], "a string"));
    side.rel_path = value[0].get<std::string>();
    auto rev = optional_text(value[1]);
    if (!rev) return std::unexpected(rev.error());
    auto size = optional_size(value[2]);
    if (!size) return std::unexpected(size.error());
    side.fetch_rev = std::move(*rev);
    side.size = *size;
    return side;
  }
  if (!value.is_object())
    return std::unexpected(invalid_side_type(value, "struct DiffContentSideArg"));
  auto path = value.find("rel_path");
  if (path == value.end()) return std::unexpected("missing field `rel_path`");
  if (!path->is_string()) return std::unexpected(invalid_side_type(*path, "a string"));
  side.rel_path = path->get<std::string>();
  if (auto rev = value.find("fetch_rev"); rev != value.end()) {
    auto text = optional_text(*rev);
    if (!text) return std::unexpected(text.error());
    side.fetch_rev = std::move(*text);
  }
  if (auto size = value.find("size"); size != value.end()) {
    auto n = optional_size(*size);
    if (!n) return std::unexpected(n.error());
    side.size = *n;
  }
  return side;
}

// Gathers the sides into one group per revision, in order of first appearance, so that each
// revision needs a single fetch. Sides without a revision are dropped. For a.png at X with size
// 100, b.png at X without a size and c.png at Y with size 300, the result is X with weight 101 and
// Y with weight 300.
std::vector<LfsFetchGroup> group_diff_sides(const std::vector<DiffContentSide>& sides) {
  std::vector<LfsFetchGroup> groups;
  for (const auto& side : sides) {
    if (!side.fetch_rev) continue;
    // An unknown or zero size counts as 1, so every file moves the progress and no group has
    // weight zero.
    const std::uint64_t weight = side.size && *side.size > 0 ? *side.size : 1;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const LfsFetchGroup& g) { return g.rev == *side.fetch_rev; });
    if (it == groups.end()) {
      groups.push_back({*side.fetch_rev, {side.rel_path}, weight});
    } else {
      it->paths.push_back(side.rel_path);
      it->weight += weight;
    }
  }
  return groups;
}

// Answers null both after a successful fetch and when there is nothing to do: a Vorn project, or
// no side with a revision. Those cases return before an operation is registered, so none is
// started for them.
Result body_load_diff_content(Call& call) {
  const auto id = *facilities::text::parse_uuid(call.args.at("projectId").get<std::string>());
  auto project = lookup_project(*call.state, id);
  if (!project) return std::unexpected(std::move(project.error()));
  if ((*project)->kind == ProjectKind::Vorn) return nullptr;
  auto open = open_git_project_of(call);
  if (!open) return std::unexpected(std::move(open.error()));
  const auto groups = group_diff_sides(sides_of(call));
  if (groups.empty()) return nullptr;
  // A revision git-lfs would read as an option is refused before anything registers.
  for (const auto& g : groups)
    if (g.rev.starts_with('-'))
      return std::unexpected(
          qm2::vcs::display_vcs_error(qm2::git::option_like_revision_error(g.rev)));

  auto spec = qm2::operations::new_operation_spec(
      "load_diff_content", "Loading " + call.args.at("filename").get<std::string>(), id,
      project_display_name(*call.state, id, *open->project),
      qm2::operations::OperationIcon::builtin("download"));
  spec.context_text = call.window;
  // The reference belongs to open, which must stay alive until the operation below has finished.
  const auto& repo = open->service->repo();
  auto done = qm2::operations::run_registered_operation<void>(
      event_handle(call), call.state->operations, spec,
      [&](const qm2::vcs::OperationContext& control) -> std::expected<void, VcsErrorKind> {
        std::uint64_t total = 0;
        for (const auto& g : groups) total += g.weight;
        if (total == 0) total = 1;
        qm2::vcs::progress_relay_send(
            control.progress, qm2::vcs::ProgressUpdate::message("Downloading file versions"));
        const auto whole = qm2::vcs::progress_scope_full(control);
        float cum = 0.0f;
        for (const auto& g : groups) {
          // Each group gets a slice of the progress bar in proportion to its weight: weights 101
          // and 300 give shares of about 0.25 and 0.75, and the second slice starts at 0.25.
          const float share = static_cast<float>(g.weight) / static_cast<float>(total);
          // The child reports into its own slice but shares the operation's token, so cancelling
          // the operation also reaches the running fetch.
          auto child = qm2::vcs::spawn_progress_forwarder(
              qm2::vcs::progress_scope_sub(whole, cum, share), control.token);
          auto version = qm2::git::lfs_version(repo.context);
          if (!version) return std::unexpected(std::move(version.error()));
          const auto remote = qm2::git::upstream_remote(repo.context, repo.repo_dir, control.token);
          // Without an upstream remote the group is skipped, not failed; its share is still added
          // below, and the operation can end in success.
          if (remote) {
            const std::vector<std::filesystem::path> paths(g.paths.begin(), g.paths.end());
            std::vector<std::string> args;
            std::optional<std::string> input;
            // A custom build is given its paths through separate input text as well as arguments;
            // other builds get them in the arguments alone, and input stays empty.
            if (version->custom_build) {
              auto [a, text] = qm2::git::lfs_path_fetch_args(*remote, g.rev, false, paths);
              args = std::move(a);
              input = std::move(text);
            } else {
              args = qm2::git::lfs_include_fetch_args(*remote, g.rev, paths);
            }
            auto fetched = qm2::git::run_lfs_command(repo.context, repo.repo_dir, args,
                                                     std::move(input), child);
            // The first failed fetch ends the operation, and later groups are not tried.
            if (!fetched) return fetched;
          }
          cum += share;
        }
        qm2::vcs::progress_relay_send(control.progress, qm2::vcs::ProgressUpdate::percent(100));
        return {};
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return nullptr;
}

// Counts the commits reachable from the branch but not from the commit, following first parents
// only, so a merge counts as one step. If the branch runs C1 to C5 and the commit is C3, the
// answer is 2. A failing git call is an error; output that is not a number gives null.
Result body_get_commit_offset(Call& call) {
  auto open = open_git_project_of(call);
  if (!open) return std::unexpected(std::move(open.error()));
  const auto commit = call.args.at("commitSha").get<std::string>();
  const auto branch = call.args.at("branchRef").get<std::string>();
  for (const std::string* text : {&commit, &branch})
    if (text->starts_with('-'))
      return std::unexpected(
          qm2::vcs::display_vcs_error(qm2::git::option_like_revision_error(*text)));
  const auto& repo = open->service->repo();
  auto cmd = qm2::git::git_command_new(repo.context, repo.repo_dir, repo.run_lock);
  // --end-of-options makes git read what follows as a revision range, whatever it looks like.
  cmd.args = {"rev-list", "--count", "--first-parent", "--end-of-options", commit + ".." + branch};
  // The command only reads history, so it runs without the lock.
  cmd.lock_mode = qm2::git::GitLockMode::Unlocked;
  auto out = qm2::git::run_git_command(std::move(cmd), qm2::vcs::CancelToken());
  if (!out)
    return std::unexpected(
        qm2::vcs::display_vcs_error(qm2::git::check_git_output(std::move(out.error()))));
  std::string_view text = out->stdout_text;
  // Git ends the count with a newline, which must go because the parse below has to consume the
  // whole text.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  // from_chars does not accept a leading plus, so one is removed here.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Empty text, trailing characters and values beyond 32 bits all give null: "12" returns 12,
  // while "12x" and "4294967296" do not count as numbers here.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return nullptr;
  return n;
}

}  // namespace desktop
