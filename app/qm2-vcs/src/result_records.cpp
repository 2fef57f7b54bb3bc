/*
 * Turns version-control records into ordered JSON and into a compact binary form that can be read
 * back. The encode functions append a record's fields with no names, version or total length, so
 * each decode function must read the same fields in the same order and widths. Reader supplies the
 * checked primitive reads, and QM_READ hands the first failure to the caller as a
 * RecordDecodeError. The JSON goes one way only, and an absent optional appears there as null
 * instead of being left out.
 */
#include "qm2-vcs/result_records.hpp"

#include "facilities/text/utf8_lossy.hpp"

namespace qm2::vcs {
namespace {

using Json = nlohmann::ordered_json;
using Error = RecordDecodeError;

template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
// Chosen when the optional is an rvalue, as in branch_json for a record being given up: its text
// is moved. Lvalues take the overload above and are copied.
template <class T>
Json opt(std::optional<T>&& v) {
  return v ? Json(std::move(*v)) : Json(nullptr);
}

// Lowest byte first, whatever the host's own order: a 32-bit 258 becomes 02 01 00 00.
template <class T>
void put_int(std::string& out, T v) {
  using U = std::make_unsigned_t<T>;
  // Unsigned, so the bits of a negative number go out as they are: a 64-bit -1 becomes eight FF
  // bytes.
  const U u = static_cast<U>(v);
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}
void put_bool(std::string& out, bool b) { out.push_back(b ? 1 : 0); }
// The length counts bytes, not characters, and takes eight itself: "abc" becomes 11 bytes, an
// empty text 8.
void put_text(std::string& out, const std::string& s) {
  put_int<std::uint64_t>(out, s.size());
  out += s;
}
void put_texts(std::string& out, const std::vector<std::string>& v) {
  put_int<std::uint64_t>(out, v.size());
  for (const auto& s : v) put_text(out, s);
}
// An absent optional takes a single zero byte. The parameter type of `put` can settle the width
// written, as it does for the numbers of a branch.
template <class T, class F>
void put_opt(std::string& out, const std::optional<T>& v, F&& put) {
  out.push_back(v ? 1 : 0);
  if (v) put(*v);
}

// Takes fields off the front of the view it refers to, so the view's owner sees how far reading
// has come. A failed read may already have taken part of its field, such as a text's length.
class Reader {
 public:
  explicit Reader(std::string_view& in) : in_(in) {}

  template <class T>
  std::expected<T, Error> integer() {
    if (in_.size() < sizeof(T)) return end();
    std::make_unsigned_t<T> u = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      // Through unsigned char first: where char is signed, a byte of 0x80 or more would otherwise
      // widen to a negative number and set the higher bits too.
      u |= static_cast<std::make_unsigned_t<T>>(static_cast<unsigned char>(in_[i])) << (8 * i);
    }
    in_.remove_prefix(sizeof(T));
    return static_cast<T>(u);
  }
  std::expected<bool, Error> boolean() {
    if (in_.empty()) return end();
    const auto b = static_cast<unsigned char>(in_[0]);
    if (b > 1)
      return std::unexpected(Error{Error::Kind::InvalidBool,
                                   "invalid value: " + std::to_string(b) + ", expected a boolean"});
    in_.remove_prefix(1);
    return b == 1;
  }
  // Same test as boolean(), but a bad byte is reported as InvalidTag, which tells a broken
  // presence mark from a broken flag.
  std::expected<bool, Error> tag() {
    if (in_.empty()) return end();
    const auto b = static_cast<unsigned char>(in_[0]);
    if (b > 1)
      return std::unexpected(Error{Error::Kind::InvalidTag,
                                   "invalid tag for an optional value: " + std::to_string(b)});
    in_.remove_prefix(1);
    return b == 1;
  }
  std::expected<std::string, Error> text() {
    auto n = integer<std::uint64_t>();
    if (!n) return std::unexpected(n.error());
    // Must come before substr, which shortens a length past the end without complaint and would
    // give back a cut text.
    if (in_.size() < *n) return end();
    std::string s(in_.substr(0, *n));
    if (!facilities::text::is_valid_utf8(s))
      return std::unexpected(Error{Error::Kind::InvalidUtf8, "text is not valid UTF-8"});
    in_.remove_prefix(*n);
    return s;
  }
  std::expected<std::vector<std::string>, Error> texts() {
    auto n = integer<std::uint64_t>();
    if (!n) return std::unexpected(n.error());
    std::vector<std::string> v;
    // A corrupt count reserves at most 1 MiB worth of elements before the bytes run out.
    v.reserve(std::min<std::uint64_t>(*n, (1u << 20) / sizeof(std::string)));
    // The count is not compared with the input: each text needs at least its eight length bytes,
    // so a count too large ends in UnexpectedEnd.
    for (std::uint64_t i = 0; i < *n; ++i) {
      auto s = text();
      if (!s) return std::unexpected(s.error());
      v.push_back(std::move(*s));
    }
    return v;
  }
  // The value type is taken from what `read` returns, so one function serves texts, numbers and
  // flags. `read` is not called when the tag is 0.
  template <class F>
  auto optional(F&& read)
      -> std::expected<std::optional<typename decltype(read())::value_type>, Error> {
    auto t = tag();
    if (!t) return std::unexpected(t.error());
    if (!*t) return std::optional<typename decltype(read())::value_type>{};
    auto v = read();
    if (!v) return std::unexpected(v.error());
    return std::optional<typename decltype(read())::value_type>{std::move(*v)};
  }

 private:
  static std::unexpected<Error> end() {
    return std::unexpected(Error{Error::Kind::UnexpectedEnd, "unexpected end of input"});
  }
  std::string_view& in_;
};

// Returns from the calling function on failure, so that function must itself return an expected
// with this error type. The do/while makes the macro one statement, even after an if without
// braces.
#define QM_READ(target, expr)                    \
  do {                                           \
    auto r_ = (expr);                            \
    if (!r_) return std::unexpected(r_.error()); \
    target = std::move(*r_);                     \
  } while (0)

}  // namespace

std::string_view pull_strategy_text(PullStrategy s) {
  switch (s) {
    case PullStrategy::Merge:
      return "Merge";
    case PullStrategy::Rebase:
      return "Rebase";
    case PullStrategy::RebaseIfPossible:
      return "RebaseIfPossible";
  }
  return "Merge";
}

// ordered_json keeps insertion order, so the keys come out as assigned here. Texts go through
// utf8_lossy because dump() throws by default on a string that is not valid UTF-8.
Json to_json(const StashEntry& v) {
  using facilities::text::utf8_lossy;
  Json j;
  j["index"] = v.index;
  j["message"] = utf8_lossy(v.message);
  j["branch"] = v.branch ? Json(utf8_lossy(*v.branch)) : Json(nullptr);
  j["parent_sha"] = utf8_lossy(v.parent_sha);
  j["timestamp"] = v.timestamp;
  return j;
}

Json to_json(const FolderSummary& v) {
  using facilities::text::utf8_lossy;
  // An array from the start: without any counts a default Json would come out as null, not [].
  Json counts = Json::array();
  for (const auto& c : v.status_counts)
    counts.push_back(Json{{"status", utf8_lossy(c.status)}, {"count", c.count}});
  Json j;
  j["name"] = utf8_lossy(v.name);
  j["path"] = utf8_lossy(v.path);
  j["file_count"] = v.file_count;
  j["status_counts"] = std::move(counts);
  return j;
}

Json to_json(const ConflictMetadataMap& metadata) {
  using facilities::text::utf8_lossy;
  auto text = [](const std::optional<std::string>& t) {
    return t ? Json(utf8_lossy(*t)) : Json(nullptr);
  };
  Json j = Json::object();
  for (const auto& [path, m] : metadata) {
    Json entry = Json::object();
    entry["thumbnail_key"] = text(m.thumbnail_key);
    entry["object_class"] = text(m.object_class);
    entry["display_name"] = text(m.display_name);
    j[utf8_lossy(path)] = std::move(entry);
  }
  return j;
}

Json to_json(const PullStateInfo& v) {
  Json j;
  j["commits_to_pull"] = v.commits_to_pull;
  j["commits_to_push"] = v.commits_to_push;
  j["files_to_pull"] = v.files_to_pull;
  j["files_to_push"] = v.files_to_push;
  j["conflicting_paths"] = v.conflicting_paths;
  j["has_conflicting_pending_changes"] = v.has_conflicting_pending_changes;
  j["recommended_strategy"] = pull_strategy_text(v.recommended_strategy);
  j["timed_out"] = v.timed_out;
  return j;
}

namespace {

// Lists and pages hold thousands of the records below: their members are appended in their
// fixed order to storage sized once, without the look-up of each new key among the ones before
// it that indexing does.
Json::object_t& members_in_order(Json& j, std::size_t count) {
  // emplace_back does not test for a key already there, so callers must give each key once.
  // `count` only sizes the storage: one member more costs a reallocation, which ends references to
  // earlier members.
  j = Json::object();
  auto& members = j.get_ref<Json::object_t&>();
  members.reserve(count);
  return members;
}

// The texts of a record given as an rvalue are moved.
template <class B>
Json branch_json(B&& v) {
  // Forwarding v and then naming a member makes just that member an rvalue, so the others can
  // still be read afterwards. Forward each text once only: a second use would find it moved from.
  Json j;
  auto& members = members_in_order(j, 14);
  members.emplace_back("name", std::forward<B>(v).name);
  members.emplace_back("is_current", v.is_current);
  members.emplace_back("is_remote", v.is_remote);
  members.emplace_back("upstream", opt(std::forward<B>(v).upstream));
  members.emplace_back("ahead", opt(v.ahead));
  members.emplace_back("behind", opt(v.behind));
  members.emplace_back("last_commit_date", opt(v.last_commit_date));
  members.emplace_back("last_commit_email", opt(std::forward<B>(v).last_commit_email));
  members.emplace_back("last_commit_name", opt(std::forward<B>(v).last_commit_name));
  members.emplace_back("is_merged_to_current", v.is_merged_to_current);
  members.emplace_back("id", opt(std::forward<B>(v).id));
  members.emplace_back("head", opt(std::forward<B>(v).head));
  members.emplace_back("out_of_sync", opt(v.out_of_sync));
  members.emplace_back("worktree_path", opt(std::forward<B>(v).worktree_path));
  return j;
}

}  // namespace

Json to_json(BranchInfo&& v) { return branch_json(std::move(v)); }
Json to_json(const BranchInfo& v) { return branch_json(v); }

Json to_json(const CommitInfo& v) {
  Json j;
  auto& members = members_in_order(j, 11);
  members.emplace_back("id", v.id);
  members.emplace_back("message", v.message);
  members.emplace_back("author", v.author);
  members.emplace_back("author_email", v.author_email);
  members.emplace_back("author_timestamp", v.author_timestamp);
  members.emplace_back("committer", v.committer);
  members.emplace_back("committer_email", v.committer_email);
  members.emplace_back("committer_timestamp", v.committer_timestamp);
  members.emplace_back("parents", v.parents);
  members.emplace_back("author_id", opt(v.author_id));
  members.emplace_back("branch", opt(v.branch));
  return j;
}

Json to_json(const TimelineItem& item) {
  Json j;
  auto& members = members_in_order(j, 5);
  members.emplace_back("commit", to_json(item.commit));
  members.emplace_back("is_local_only", item.is_local_only);
  members.emplace_back("is_remote_only", item.is_remote_only);
  members.emplace_back("is_server_merge", item.is_server_merge);
  // Points into the storage reserved above. As tags is the last member, no later append can move
  // it while the loop fills it.
  Json& tags = members.emplace_back("tags", Json::array()).second;
  for (const auto& t : item.tags) {
    Json tag;
    tag["name"] = t.name;
    tag["oid"] = t.oid;
    tag["is_annotated"] = t.is_annotated;
    tag["annotation"] = opt(t.annotation);
    tag["tagger"] = opt(t.tagger);
    tag["tagger_email"] = opt(t.tagger_email);
    tag["timestamp"] = opt(t.timestamp);
    tags.push_back(std::move(tag));
  }
  return j;
}

// The counts are written in the width of their own field types. decode_pull_state reads 64 bits
// for each, so a narrower field would shift everything after it.
void encode(std::string& out, const PullStateInfo& v) {
  put_int(out, v.commits_to_pull);
  put_int(out, v.commits_to_push);
  put_texts(out, v.files_to_pull);
  put_texts(out, v.files_to_push);
  put_texts(out, v.conflicting_paths);
  put_bool(out, v.has_conflicting_pending_changes);
  // Stored as the enumerator's number, so renumbering PullStrategy changes what bytes already
  // written mean.
  put_int(out, static_cast<std::uint32_t>(v.recommended_strategy));
  put_bool(out, v.timed_out);
}

void encode(std::string& out, const BranchInfo& v) {
  auto text = [&](const std::string& s) { put_text(out, s); };
  put_text(out, v.name);
  put_bool(out, v.is_current);
  put_bool(out, v.is_remote);
  put_opt(out, v.upstream, text);
  // The lambda's parameter type sets the width: a present count takes five bytes with its tag.
  put_opt(out, v.ahead, [&](std::uint32_t n) { put_int(out, n); });
  put_opt(out, v.behind, [&](std::uint32_t n) { put_int(out, n); });
  put_opt(out, v.last_commit_date, [&](std::int64_t n) { put_int(out, n); });
  put_opt(out, v.last_commit_email, text);
  put_opt(out, v.last_commit_name, text);
  put_bool(out, v.is_merged_to_current);
  put_opt(out, v.id, text);
  put_opt(out, v.head, text);
  put_opt(out, v.out_of_sync, [&](bool b) { put_bool(out, b); });
  put_opt(out, v.worktree_path, text);
}

void encode(std::string& out, const CommitInfo& v) {
  auto text = [&](const std::string& s) { put_text(out, s); };
  put_text(out, v.id);
  put_text(out, v.message);
  put_text(out, v.author);
  put_text(out, v.author_email);
  put_int(out, v.author_timestamp);
  put_text(out, v.committer);
  put_text(out, v.committer_email);
  put_int(out, v.committer_timestamp);
  put_texts(out, v.parents);
  put_opt(out, v.author_id, text);
  put_opt(out, v.branch, text);
}

std::expected<PullStateInfo, RecordDecodeError> decode_pull_state(std::string_view& in) {
  // A copy of the view is read and given back to `in` only at the end: a failure leaves the
  // caller's view unchanged, and success moves it to the next record. Bytes left over are not an
  // error.
  std::string_view rest = in;
  Reader r(rest);
  PullStateInfo v;
  QM_READ(v.commits_to_pull, r.integer<std::uint64_t>());
  QM_READ(v.commits_to_push, r.integer<std::uint64_t>());
  QM_READ(v.files_to_pull, r.texts());
  QM_READ(v.files_to_push, r.texts());
  QM_READ(v.conflicting_paths, r.texts());
  QM_READ(v.has_conflicting_pending_changes, r.boolean());
  std::uint32_t strategy = 0;
  QM_READ(strategy, r.integer<std::uint32_t>());
  // Tested before the cast, so no number outside the three strategies reaches the enum.
  if (strategy > 2) {
    return std::unexpected(
        Error{Error::Kind::InvalidValue, "invalid value: integer `" + std::to_string(strategy) +
                                             "`, expected variant index 0 <= i < 3"});
  }
  v.recommended_strategy = static_cast<PullStrategy>(strategy);
  QM_READ(v.timed_out, r.boolean());
  in = rest;
  return v;
}

// A branch takes at least 21 bytes: eight for the length of an empty name, three flags and ten
// absent optionals of one tag byte each.
std::expected<BranchInfo, RecordDecodeError> decode_branch(std::string_view& in) {
  std::string_view rest = in;
  Reader r(rest);
  BranchInfo v;
  auto text = [&] { return r.text(); };
  QM_READ(v.name, r.text());
  QM_READ(v.is_current, r.boolean());
  QM_READ(v.is_remote, r.boolean());
  QM_READ(v.upstream, r.optional(text));
  QM_READ(v.ahead, r.optional([&] { return r.integer<std::uint32_t>(); }));
  QM_READ(v.behind, r.optional([&] { return r.integer<std::uint32_t>(); }));
  QM_READ(v.last_commit_date, r.optional([&] { return r.integer<std::int64_t>(); }));
  QM_READ(v.last_commit_email, r.optional(text));
  QM_READ(v.last_commit_name, r.optional(text));
  QM_READ(v.is_merged_to_current, r.boolean());
  QM_READ(v.id, r.optional(text));
  QM_READ(v.head, r.optional(text));
  QM_READ(v.out_of_sync, r.optional([&] { return r.boolean(); }));
  QM_READ(v.worktree_path, r.optional(text));
  in = rest;
  return v;
}

// A commit takes at least 74 bytes: six text lengths (48), two timestamps (16), the parents count
// (8) and two tags.
std::expected<CommitInfo, RecordDecodeError> decode_commit(std::string_view& in) {
  std::string_view rest = in;
  Reader r(rest);
  CommitInfo v;
  auto text = [&] { return r.text(); };
  QM_READ(v.id, r.text());
  QM_READ(v.message, r.text());
  QM_READ(v.author, r.text());
  QM_READ(v.author_email, r.text());
  QM_READ(v.author_timestamp, r.integer<std::int64_t>());
  QM_READ(v.committer, r.text());
  QM_READ(v.committer_email, r.text());
  QM_READ(v.committer_timestamp, r.integer<std::int64_t>());
  QM_READ(v.parents, r.texts());
  QM_READ(v.author_id, r.optional(text));
  QM_READ(v.branch, r.optional(text));
  in = rest;
  return v;
}

// The match is exact and case-sensitive: "Overwrite" or an empty text gives nullopt, and the
// caller decides what that means.
std::optional<RestoreMode> parse_restore_mode(std::string_view text) {
  if (text == "overwrite") return RestoreMode::overwrite;
  if (text == "keepOriginal") return RestoreMode::keep_original;
  return std::nullopt;
}

nlohmann::ordered_json to_json(const RestoreOutcome& outcome) {
  nlohmann::ordered_json j;
  j["restored"] = outcome.restored;
  j["skipped"] = outcome.skipped;
  return j;
}

}  // namespace qm2::vcs
