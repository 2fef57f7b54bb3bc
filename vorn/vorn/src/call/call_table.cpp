#include "vorn/call_table.hpp"

#include <array>
#include <limits>
#include <optional>
#include <tuple>

#include "call_rows.hpp"
#include "event/adjacent_reader.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-error-set/address_text.hpp"

namespace vorn {

namespace {

using WriteResult = std::expected<void, JsonWriteError>;

// How a field is written when its member type alone does not say it.
enum class Form { Value, SharedStore, Store };

template <auto Member, Form F = Form::Value>
struct Field {
  std::string_view key;
};

template <class T>
struct FieldsOf;

#define VORN_FIELDS(Args, ...)                                         \
  template <>                                                          \
  struct FieldsOf<Args> {                                              \
    using A = Args;                                                    \
    static constexpr auto fields() { return std::tuple{__VA_ARGS__}; } \
  }

VORN_FIELDS(VornAuthLoginInteractiveArgs, Field<&A::remote_url>{"remote_url"},
            Field<&A::no_browser>{"no_browser"});
VORN_FIELDS(VornAuthListArgs, Field<&A::with_token>{"with_token"});
VORN_FIELDS(VornBranchCreateArgs, Field<&A::branch>{"branch"}, Field<&A::category>{"category"},
            Field<&A::id>{"id"});
VORN_FIELDS(VornBranchInfoArgs, Field<&A::branch>{"branch"}, Field<&A::link>{"link"});
VORN_FIELDS(VornBranchArchiveArgs, Field<&A::branch>{"branch"}, Field<&A::layer>{"layer"},
            Field<&A::include_layers>{"include_layers"}, Field<&A::link>{"link"},
            Field<&A::include_links>{"include_links"});
VORN_FIELDS(VornBranchListArgs, Field<&A::archived>{"archived"});
VORN_FIELDS(VornBranchMergeUnresolveArgs, Field<&A::paths>{"paths"});
VORN_FIELDS(VornBranchMergeResolveArgs, Field<&A::paths>{"paths"});
VORN_FIELDS(VornBranchMergeResolveMineArgs, Field<&A::paths>{"paths"});
VORN_FIELDS(VornBranchMergeResolveTheirsArgs, Field<&A::paths>{"paths"});
VORN_FIELDS(VornBranchMergeStartArgs, Field<&A::branch>{"branch"}, Field<&A::message>{"message"},
            Field<&A::no_commit>{"no_commit"}, Field<&A::link>{"link"},
            Field<&A::ignore_links>{"ignore_links"});
VORN_FIELDS(VornBranchMergeAbortArgs, Field<&A::link>{"link"},
            Field<&A::ignore_links>{"ignore_links"});
VORN_FIELDS(VornBranchSwitchArgs, Field<&A::branch>{"branch"}, Field<&A::revision>{"revision"},
            Field<&A::reset>{"reset"}, Field<&A::bare>{"bare"});
VORN_FIELDS(VornBranchResetArgs, Field<&A::revision>{"revision"}, Field<&A::branch>{"branch"});
VORN_FIELDS(VornBranchPushArgs, Field<&A::branch>{"branch"},
            Field<&A::fast_forward_merge>{"fast_forward_merge"});
VORN_FIELDS(VornFileResetArgs, Field<&A::paths>{"paths"}, Field<&A::revision>{"revision"},
            Field<&A::purge>{"purge"});
VORN_FIELDS(VornFileStageArgs, Field<&A::paths>{"paths"}, Field<&A::case_change>{"case_change"},
            Field<&A::scan>{"scan"});
VORN_FIELDS(VornFileUnstageArgs, Field<&A::paths>{"paths"});
VORN_FIELDS(VornFileWriteArgs, Field<&A::address>{"address"}, Field<&A::path>{"path"},
            Field<&A::revision>{"revision"}, Field<&A::output>{"output"});
VORN_FIELDS(VornRepositoryCloneArgs, Field<&A::repository_url>{"repository_url"},
            Field<&A::revision>{"revision"}, Field<&A::view>{"view"}, Field<&A::bare>{"bare"},
            Field<&A::virtually>{"virtually"}, Field<&A::direct_file_write>{"direct_file_write"},
            Field<&A::layer>{"layer"}, Field<&A::layer_metadata>{"layer_metadata"},
            Field<&A::prefetch>{"prefetch"},
            Field<&A::use_shared_store, Form::SharedStore>{"use_shared_store"},
            Field<&A::shared_store_path>{"shared_store_path"},
            Field<&A::no_tracking>{"no_tracking"}, Field<&A::root_files>{"root_files"},
            Field<&A::dependency_tags>{"dependency_tags"},
            Field<&A::dependency_recursive>{"dependency_recursive"},
            Field<&A::dependency_depth_limit>{"dependency_depth_limit"});
VORN_FIELDS(VornRepositoryDumpArgs, Field<&A::revision>{"revision"}, Field<&A::path>{"path"},
            Field<&A::max_depth>{"max_depth"});
VORN_FIELDS(VornRepositoryStatusArgs, Field<&A::staged>{"staged"}, Field<&A::scan>{"scan"},
            Field<&A::check_dirty>{"check_dirty"}, Field<&A::reset>{"reset"},
            Field<&A::sync_point>{"sync_point"}, Field<&A::revision_only>{"revision_only"},
            Field<&A::count>{"count"}, Field<&A::paths>{"paths"});
VORN_FIELDS(VornRepositoryCreateArgs, Field<&A::repository_url>{"repository_url"},
            Field<&A::description>{"description"}, Field<&A::id>{"id"},
            Field<&A::use_shared_store, Form::SharedStore>{"use_shared_store"},
            Field<&A::shared_store_path>{"shared_store_path"});
VORN_FIELDS(VornRevisionCommitArgs, Field<&A::message>{"message"}, Field<&A::link>{"link"},
            Field<&A::link_paths>{"link_paths"}, Field<&A::link_messages>{"link_messages"},
            Field<&A::layer>{"layer"}, Field<&A::layer_paths>{"layer_paths"},
            Field<&A::layer_messages>{"layer_messages"}, Field<&A::stats>{"stats"});
VORN_FIELDS(VornRevisionSyncArgs, Field<&A::revision>{"revision"},
            Field<&A::forward_changes>{"forward_changes"}, Field<&A::reset>{"reset"},
            Field<&A::root_files>{"root_files"}, Field<&A::dependency_tags>{"dependency_tags"},
            Field<&A::dependency_recursive>{"dependency_recursive"},
            Field<&A::dependency_depth_limit>{"dependency_depth_limit"});
VORN_FIELDS(VornRevisionInfoArgs, Field<&A::revision>{"revision"}, Field<&A::delta>{"delta"},
            Field<&A::metadata>{"metadata"});
VORN_FIELDS(VornRevisionDiffArgs, Field<&A::revision_source>{"revision_source"},
            Field<&A::revision_target>{"revision_target"}, Field<&A::paths>{"paths"});
VORN_FIELDS(VornRevisionHistoryArgs, Field<&A::revision>{"revision"}, Field<&A::branch>{"branch"},
            Field<&A::date>{"date"}, Field<&A::length>{"length"},
            Field<&A::only_branch>{"only_branch"});
VORN_FIELDS(VornRevisionCherryPickUnresolveArgs, Field<&A::paths>{"paths"});
VORN_FIELDS(VornRevisionCherryPickResolveArgs, Field<&A::paths>{"paths"});
VORN_FIELDS(VornRevisionCherryPickResolveMineArgs, Field<&A::paths>{"paths"});
VORN_FIELDS(VornRevisionCherryPickResolveTheirsArgs, Field<&A::paths>{"paths"});
VORN_FIELDS(VornRevisionRevertUnresolveArgs, Field<&A::paths>{"paths"});
VORN_FIELDS(VornRevisionRevertResolveArgs, Field<&A::paths>{"paths"});
VORN_FIELDS(VornRevisionRevertResolveMineArgs, Field<&A::paths>{"paths"});
VORN_FIELDS(VornRevisionRevertResolveTheirsArgs, Field<&A::paths>{"paths"});
VORN_FIELDS(VornStorageOpenArgs, Field<&A::repository_path>{"repository_path"},
            Field<&A::in_memory>{"in_memory"}, Field<&A::remote_config>{"remote_config"},
            Field<&A::has_remote_config>{"has_remote_config"},
            Field<&A::cache_target_bytes>{"cache_target_bytes"},
            Field<&A::cache_target_fragments>{"cache_target_fragments"});
VORN_FIELDS(VornStorageCloseArgs, Field<&A::handle, Form::Store>{"handle"});
VORN_FIELDS(VornStorageFlushArgs, Field<&A::handle, Form::Store>{"handle"});
VORN_FIELDS(VornStorageGetFileArgs, Field<&A::handle, Form::Store>{"handle"},
            Field<&A::items>{"items"});

#undef VORN_FIELDS

template <>
struct FieldsOf<VornRevisionCherryPickAbortArgs> {
  static constexpr auto fields() { return std::tuple{}; }
};
template <>
struct FieldsOf<VornRevisionRevertAbortArgs> {
  static constexpr auto fields() { return std::tuple{}; }
};
template <>
struct FieldsOf<VornNotificationSubscribeArgs> {
  static constexpr auto fields() { return std::tuple{}; }
};
template <>
struct FieldsOf<VornNotificationUnsubscribeArgs> {
  static constexpr auto fields() { return std::tuple{}; }
};

constexpr std::string_view kSharedStoreNames[] = {"inherit", "enabled", "disabled"};

// Writing, by member type.
WriteResult write_value(JsonWriter& out, const std::string& v) { return out.string(v); }
WriteResult write_value(JsonWriter& out, const std::optional<std::string>& v) {
  return out.string(v.value_or(""));
}
template <class N>
requires std::is_unsigned_v<N> WriteResult write_value(JsonWriter& out, N v) {
  out.number(static_cast<std::uint64_t>(v));
  return {};
}
WriteResult write_value(JsonWriter& out, const std::vector<std::string>& v) {
  out.begin_array();
  for (const auto& t : v)
    if (auto r = out.string(t); !r) return r;
  out.end_array();
  return {};
}
WriteResult write_value(JsonWriter& out, const VornStorageRemoteConfig& v) {
  out.begin_object();
  out.key("remote_url");
  if (auto r = out.string(v.remote_url); !r) return r;
  out.end_object();
  return {};
}
WriteResult write_value(JsonWriter& out, const std::vector<VornStorageGetFileItem>& items) {
  out.begin_array();
  for (const auto& i : items) {
    out.begin_object();
    out.key("id");
    out.number(i.id);
    out.key("partition");
    (void)out.string(facilities::text::hex_encode(i.partition));
    out.key("address");
    (void)out.string(error_set::address_to_text(i.address));
    out.key("path");
    if (auto r = out.string(i.path); !r) return r;
    out.key("offset");
    out.number(i.offset);
    out.key("length");
    out.number(i.length);
    out.key("local_cache");
    out.number(std::uint64_t{i.local_cache});
    out.end_object();
  }
  out.end_array();
  return {};
}

template <auto Member, Form F, class Args>
WriteResult write_field(JsonWriter& out, const Field<Member, F>& field, const Args& args) {
  out.key(field.key);
  const auto& value = args.*Member;
  if constexpr (F == Form::SharedStore) {
    (void)out.string(kSharedStoreNames[value < 2 ? value : 2]);
    return {};
  } else if constexpr (F == Form::Store) {
    out.begin_object();
    out.key("handle_id");
    out.number(static_cast<std::uint64_t>(value));
    out.end_object();
    return {};
  } else {
    return write_value(out, value);
  }
}

// Reading, by member type, straight from the request's text: a required field that is
// absent is "missing field `x`", a repeated one "duplicate field `x`", other keys are skipped
// with their values. The texts are the event decoder's.
namespace fj = facilities::json;
using ReadResult = std::expected<void, fj::JsonError>;
using event::detail::invalid_type;
using Failure = std::unexpected<fj::JsonError>;

ReadResult read_value(fj::PullReader& r, std::string& out) {
  if (r.peek() != '"') return Failure(invalid_type(r, "a string"));
  auto text = r.read_string();
  if (!text) return Failure(text.error());
  out.assign(*text);
  return {};
}
ReadResult read_value(fj::PullReader& r, std::optional<std::string>& out) {
  std::string text;
  if (auto got = read_value(r, text); !got) return got;
  if (text.empty()) {
    out.reset();
  } else {
    out = std::move(text);
  }
  return {};
}
template <class N>
requires std::is_unsigned_v<N> ReadResult read_value(fj::PullReader& r, N& out) {
  static constexpr std::string_view kName = sizeof(N) == 1   ? "u8"
                                            : sizeof(N) == 2 ? "u16"
                                            : sizeof(N) == 4 ? "u32"
                                                             : "u64";
  auto n = event::detail::read_unsigned(r, kName, std::numeric_limits<N>::max());
  if (!n) return Failure(n.error());
  out = static_cast<N>(*n);
  return {};
}
// Reads an array, each element with `element`.
template <class F>
ReadResult read_array(fj::PullReader& r, F&& element) {
  if (r.peek() != '[') return Failure(invalid_type(r, "a sequence"));
  r.bump();
  if (auto e = r.enter(); !e) return e;
  bool first = true;
  for (;;) {
    auto more = r.has_next_element(first);
    if (!more) return Failure(more.error());
    if (!*more) break;
    if (auto got = element(r); !got) return got;
  }
  if (auto e = r.end_array(); !e) return e;
  r.leave();
  return {};
}
ReadResult read_value(fj::PullReader& r, std::vector<std::string>& out) {
  out.clear();
  return read_array(r, [&](fj::PullReader& from) { return read_value(from, out.emplace_back()); });
}

// Reads an object whose members `member(reader, key)` takes one by one (reading the value, or
// false for a key it does not know, which is skipped); `done()` then checks what is required.
template <class Member, class Done>
ReadResult read_object(fj::PullReader& r, std::string_view expecting, Member&& member,
                       Done&& done) {
  if (r.peek() != '{') return Failure(invalid_type(r, expecting));
  r.bump();
  if (auto e = r.enter(); !e) return e;
  bool first = true;
  for (;;) {
    auto more = r.has_next_key(first);
    if (!more) return Failure(more.error());
    if (!*more) break;
    auto key = r.read_string();
    if (!key) return Failure(key.error());
    const std::string name(*key);
    if (auto e = r.read_colon(); !e) return e;
    auto taken = member(r, std::string_view(name));
    if (!taken) return Failure(taken.error());
    if (!*taken) {
      if (auto e = r.skip_value(); !e) return e;
    }
  }
  if (auto missing = done(); !missing) return Failure(r.peek_error(missing.error().message));
  if (auto e = r.end_object(); !e) return e;
  r.leave();
  return {};
}

// The fields of a record read by their table: each key once; when `required`, every key.
template <class T, class Fields>
ReadResult read_table(fj::PullReader& r, std::string_view expecting, const Fields& fields, T& out,
                      bool required) {
  constexpr std::size_t kCount = std::tuple_size_v<Fields>;
  std::array<bool, kCount> seen{};
  auto member = [&](fj::PullReader& from,
                    std::string_view key) -> std::expected<bool, fj::JsonError> {
    std::expected<bool, fj::JsonError> taken = false;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                const std::size_t at = i++;
                if (!taken || *taken || field.key != key) return;
                if (seen[at]) {
                  taken = Failure(from.error("duplicate field `" + std::string(key) + "`"));
                  return;
                }
                seen[at] = true;
                if (auto got = read_field(from, field, out); !got) {
                  taken = Failure(got.error());
                } else {
                  taken = true;
                }
              }(),
              ...);
        },
        fields);
    return taken;
  };
  auto done = [&]() -> std::expected<void, fj::JsonError> {
    if (!required) return {};
    std::expected<void, fj::JsonError> result;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... field) {
          ((result && !seen[i] ? (result = Failure(fj::JsonError{"missing field `" +
                                                                 std::string(field.key) + "`"}),
                                  ++i)
                               : ++i),
           ...);
        },
        fields);
    return result;
  };
  return read_object(r, expecting, member, done);
}

constexpr auto kRemoteConfigFields =
    std::tuple{Field<&VornStorageRemoteConfig::remote_url>{"remote_url"}};
ReadResult read_value(fj::PullReader& r, VornStorageRemoteConfig& out) {
  return read_table(r, "struct VornStorageRemoteConfig", kRemoteConfigFields, out, true);
}

// A get-file item: its partition as 32 hex digits and its address in the text form.
struct WireGetFileItem {
  std::uint64_t id = 0;
  std::string partition;
  std::string address;
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint8_t local_cache = 0;
};
constexpr auto kGetFileItemFields = std::tuple{Field<&WireGetFileItem::id>{"id"},
                                               Field<&WireGetFileItem::partition>{"partition"},
                                               Field<&WireGetFileItem::address>{"address"},
                                               Field<&WireGetFileItem::path>{"path"},
                                               Field<&WireGetFileItem::offset>{"offset"},
                                               Field<&WireGetFileItem::length>{"length"},
                                               Field<&WireGetFileItem::local_cache>{"local_cache"}};
ReadResult read_value(fj::PullReader& r, std::vector<VornStorageGetFileItem>& out) {
  out.clear();
  return read_array(r, [&](fj::PullReader& from) -> ReadResult {
    WireGetFileItem wire;
    if (auto got =
            read_table(from, "struct VornStorageGetFileItem", kGetFileItemFields, wire, true);
        !got)
      return got;
    VornStorageGetFileItem item;
    item.id = wire.id;
    item.path = std::move(wire.path);
    item.offset = wire.offset;
    item.length = wire.length;
    item.local_cache = wire.local_cache;
    if (wire.partition.size() != 32 ||
        !facilities::text::hex_decode_into(wire.partition, item.partition))
      return Failure(from.error("invalid value: partition `" + wire.partition + "`"));
    auto parsed = error_set::parse_address(wire.address);
    if (!parsed)
      return Failure(from.error("invalid value: address: " + parsed.error().to_string()));
    item.address = *parsed;
    out.push_back(std::move(item));
    return {};
  });
}

template <auto Member, Form F, class Args>
ReadResult read_field(fj::PullReader& r, const Field<Member, F>& field, Args& args) {
  auto& value = args.*Member;
  if constexpr (F == Form::SharedStore) {
    (void)field;
    auto at = event::detail::read_name(r, event::Mode::Direct, kSharedStoreNames);
    if (!at) return Failure(at.error());
    value = static_cast<std::uint32_t>(*at);
    return {};
  } else if constexpr (F == Form::Store) {
    struct Store {
      std::uint64_t handle_id = 0;
    } store;
    static constexpr auto kStoreFields = std::tuple{Field<&Store::handle_id>{"handle_id"}};
    if (auto got = read_table(r, "struct VornStore", kStoreFields, store, true); !got) return got;
    value = store.handle_id;
    return {};
  } else {
    return read_value(r, value);
  }
}

template <class Args>
WriteResult write_fields(JsonWriter& out, const Args& args) {
  out.begin_object();
  WriteResult result;
  std::apply(
      [&](const auto&... field) {
        ((result = result ? write_field(out, field, args) : result), ...);
      },
      FieldsOf<Args>::fields());
  out.end_object();
  return result;
}

template <class Args>
std::expected<CallRequest, fj::JsonError> read_fields(fj::PullReader& r) {
  static const std::string expecting =
      "struct Vorn" + std::string(RowOf<Args>::row.variant) + "Args";
  Args args{};
  if (auto got = read_table(r, expecting, FieldsOf<Args>::fields(), args, true); !got)
    return std::unexpected(got.error());
  return CallRequest(std::move(args));
}

template <std::size_t... I>
constexpr auto make_rows(std::index_sequence<I...>) {
  return std::array<CallRow, sizeof...(I)>{
      RowOf<std::variant_alternative_t<I, CallRequest>>::row...};
}
constexpr auto kRows = make_rows(std::make_index_sequence<std::variant_size_v<CallRequest>>());

using Reader = std::expected<CallRequest, fj::JsonError> (*)(fj::PullReader&);
template <std::size_t... I>
constexpr auto make_readers(std::index_sequence<I...>) {
  return std::array<Reader, sizeof...(I)>{
      &read_fields<std::variant_alternative_t<I, CallRequest>>...};
}
constexpr auto kReaders =
    make_readers(std::make_index_sequence<std::variant_size_v<CallRequest>>());

// The service's side of one request: the call's frame and body in this process.
CallStatus run_entry(VornAuthLoginInteractiveArgs a, const CallRunOptions& o) {
  return auth_login_interactive(std::move(a), o);
}
CallStatus run_entry(VornAuthListArgs a, const CallRunOptions& o) { return auth_list(a, o); }
CallStatus run_entry(VornBranchCreateArgs a, const CallRunOptions& o) {
  return branch::create(std::move(a), o);
}
CallStatus run_entry(VornBranchInfoArgs a, const CallRunOptions& o) {
  return branch::info(std::move(a), o);
}
CallStatus run_entry(VornBranchArchiveArgs a, const CallRunOptions& o) {
  return branch_archive(std::move(a), o);
}
CallStatus run_entry(VornBranchListArgs a, const CallRunOptions& o) { return branch::list(a, o); }
CallStatus run_entry(VornBranchMergeUnresolveArgs a, const CallRunOptions& o) {
  return branch::merge_unresolve({std::move(a.paths)}, o);
}
CallStatus run_entry(VornBranchMergeResolveArgs a, const CallRunOptions& o) {
  return branch::merge_resolve({std::move(a.paths)}, o);
}
CallStatus run_entry(VornBranchMergeResolveMineArgs a, const CallRunOptions& o) {
  return branch::merge_resolve_mine({std::move(a.paths)}, o);
}
CallStatus run_entry(VornBranchMergeResolveTheirsArgs a, const CallRunOptions& o) {
  return branch::merge_resolve_theirs({std::move(a.paths)}, o);
}
CallStatus run_entry(VornBranchMergeStartArgs a, const CallRunOptions& o) {
  return branch::merge_start(std::move(a), o);
}
CallStatus run_entry(VornBranchMergeAbortArgs a, const CallRunOptions& o) {
  return branch::merge_abort(std::move(a), o);
}
CallStatus run_entry(VornBranchSwitchArgs a, const CallRunOptions& o) {
  return branch::switch_to(std::move(a), o);
}
CallStatus run_entry(VornBranchResetArgs a, const CallRunOptions& o) {
  return branch_reset(std::move(a), o);
}
CallStatus run_entry(VornBranchPushArgs a, const CallRunOptions& o) {
  return branch::push(std::move(a), o);
}
CallStatus run_entry(VornFileResetArgs a, const CallRunOptions& o) {
  return file::reset(std::move(a), o);
}
CallStatus run_entry(VornFileStageArgs a, const CallRunOptions& o) {
  return file::stage(std::move(a), o);
}
CallStatus run_entry(VornFileUnstageArgs a, const CallRunOptions& o) {
  return file::unstage(std::move(a), o);
}
CallStatus run_entry(VornFileWriteArgs a, const CallRunOptions& o) {
  return file::write(std::move(a), o);
}
CallStatus run_entry(VornRepositoryCloneArgs a, const CallRunOptions& o) {
  return repository_clone(std::move(a), o);
}
CallStatus run_entry(VornRepositoryDumpArgs a, const CallRunOptions& o) {
  return repository_dump(std::move(a), o);
}
CallStatus run_entry(VornRepositoryStatusArgs a, const CallRunOptions& o) {
  return repository_status(std::move(a), o);
}
CallStatus run_entry(VornRepositoryCreateArgs a, const CallRunOptions& o) {
  return repository_create(std::move(a), o);
}
CallStatus run_entry(VornRevisionCommitArgs a, const CallRunOptions& o) {
  return revision_commit(std::move(a), o);
}
CallStatus run_entry(VornRevisionSyncArgs a, const CallRunOptions& o) {
  return revision_sync(std::move(a), o);
}
CallStatus run_entry(VornRevisionInfoArgs a, const CallRunOptions& o) {
  return revision::info(std::move(a), o);
}
CallStatus run_entry(VornRevisionDiffArgs a, const CallRunOptions& o) {
  return revision::diff(std::move(a), o);
}
CallStatus run_entry(VornRevisionHistoryArgs a, const CallRunOptions& o) {
  return revision::history(std::move(a), o);
}
CallStatus run_entry(VornRevisionCherryPickAbortArgs, const CallRunOptions& o) {
  return revision::cherry_pick_abort(o);
}
CallStatus run_entry(VornRevisionCherryPickUnresolveArgs a, const CallRunOptions& o) {
  return revision::cherry_pick_unresolve({std::move(a.paths)}, o);
}
CallStatus run_entry(VornRevisionCherryPickResolveArgs a, const CallRunOptions& o) {
  return revision::cherry_pick_resolve({std::move(a.paths)}, o);
}
CallStatus run_entry(VornRevisionCherryPickResolveMineArgs a, const CallRunOptions& o) {
  return revision::cherry_pick_resolve_mine({std::move(a.paths)}, o);
}
CallStatus run_entry(VornRevisionCherryPickResolveTheirsArgs a, const CallRunOptions& o) {
  return revision::cherry_pick_resolve_theirs({std::move(a.paths)}, o);
}
CallStatus run_entry(VornRevisionRevertAbortArgs, const CallRunOptions& o) {
  return revision::revert_abort(o);
}
CallStatus run_entry(VornRevisionRevertUnresolveArgs a, const CallRunOptions& o) {
  return revision::revert_unresolve({std::move(a.paths)}, o);
}
CallStatus run_entry(VornRevisionRevertResolveArgs a, const CallRunOptions& o) {
  return revision::revert_resolve({std::move(a.paths)}, o);
}
CallStatus run_entry(VornRevisionRevertResolveMineArgs a, const CallRunOptions& o) {
  return revision::revert_resolve_mine({std::move(a.paths)}, o);
}
CallStatus run_entry(VornRevisionRevertResolveTheirsArgs a, const CallRunOptions& o) {
  return revision::revert_resolve_theirs({std::move(a.paths)}, o);
}
CallStatus run_entry(VornNotificationSubscribeArgs a, const CallRunOptions& o) {
  return notification_subscribe(a, o);
}
CallStatus run_entry(VornNotificationUnsubscribeArgs a, const CallRunOptions& o) {
  return notification_unsubscribe(a, o);
}
CallStatus run_entry(VornStorageOpenArgs a, const CallRunOptions& o) {
  return storage_open(std::move(a), o);
}
CallStatus run_entry(VornStorageCloseArgs a, const CallRunOptions& o) {
  return storage_close(a, o);
}
CallStatus run_entry(VornStorageFlushArgs a, const CallRunOptions& o) {
  return storage_flush(a, o);
}
CallStatus run_entry(VornStorageGetFileArgs a, const CallRunOptions& o) {
  return storage_get_file(std::move(a), o);
}

// A request as the command of a request message.
class TableCommand final : public VornRemoteCommand {
 public:
  explicit TableCommand(CallRequest request) : request_(std::move(request)) {}
  std::string_view variant_name() const override { return call_row(request_).variant; }
  WriteResult write_fields(JsonWriter& out) const override {
    return std::visit([&](const auto& args) { return vorn::write_fields(out, args); }, request_);
  }

 private:
  CallRequest request_;
};

}  // namespace

std::span<const CallRow> call_table() { return kRows; }

const CallRow& call_row(const CallRequest& request) { return kRows[request.index()]; }

std::expected<void, JsonWriteError> write_command(JsonWriter& out, const CallRequest& request) {
  out.begin_object();
  out.key(call_row(request).variant);
  auto written = std::visit([&](const auto& args) { return write_fields(out, args); }, request);
  out.end_object();
  return written;
}

namespace {

std::expected<CallRequest, fj::JsonError> read_command_at(fj::PullReader& r) {
  if (r.peek() != '{') return std::unexpected(invalid_type(r, "enum VornRemoteCommand"));
  r.bump();
  if (auto e = r.enter(); !e) return std::unexpected(e.error());
  bool first = true;
  auto more = r.has_next_key(first);
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::unexpected(r.peek_error("expected value"));
  auto key = r.read_string();
  if (!key) return std::unexpected(key.error());
  std::optional<std::size_t> row;
  for (std::size_t i = 0; i < kRows.size(); ++i)
    if (kRows[i].variant == *key) row = i;
  if (!row) {
    return std::unexpected(r.error("unknown variant `" + std::string(*key) + "`"));
  }
  if (auto e = r.read_colon(); !e) return std::unexpected(e.error());
  auto request = kReaders[*row](r);
  if (!request) return request;
  more = r.has_next_key(first);
  if (!more) return std::unexpected(more.error());
  if (*more) return std::unexpected(r.peek_error("invalid length 2, expected 1 element in map"));
  if (auto e = r.end_object(); !e) return std::unexpected(e.error());
  r.leave();
  return request;
}

// Globals that are absent keep their defaults.
constexpr auto kGlobalFields =
    std::tuple{Field<&VornCallGlobals::repository_path>{"repository_path"},
               Field<&VornCallGlobals::working_directory>{"working_directory"},
               Field<&VornCallGlobals::correlation_id>{"correlation_id"},
               Field<&VornCallGlobals::identity>{"identity"},
               Field<&VornCallGlobals::force>{"force"},
               Field<&VornCallGlobals::offline>{"offline"},
               Field<&VornCallGlobals::local>{"local"},
               Field<&VornCallGlobals::remote>{"remote"},
               Field<&VornCallGlobals::dry_run>{"dry_run"},
               Field<&VornCallGlobals::no_atime>{"no_atime"},
               Field<&VornCallGlobals::max_connections>{"max_connections"},
               Field<&VornCallGlobals::search_limit>{"search_limit"},
               Field<&VornCallGlobals::search_nearest>{"search_nearest"},
               Field<&VornCallGlobals::no_gc>{"no_gc"},
               Field<&VornCallGlobals::in_memory>{"in_memory"},
               Field<&VornCallGlobals::file_count_limit>{"file_count_limit"},
               Field<&VornCallGlobals::file_size_limit>{"file_size_limit"},
               Field<&VornCallGlobals::compress_task_limit>{"compress_task_limit"},
               Field<&VornCallGlobals::store_keep_alive>{"store_keep_alive"},
               Field<&VornCallGlobals::store_keep_alive_seconds>{"store_keep_alive_seconds"},
               Field<&VornCallGlobals::sync_data>{"sync_data"},
               Field<&VornCallGlobals::cache>{"cache"},
               Field<&VornCallGlobals::identity_token>{"identity_token"},
               Field<&VornCallGlobals::access_token>{"access_token"}};

template <class T, class F>
std::expected<T, std::string> read_whole(std::string_view text, F&& read) {
  fj::PullReader r(text);
  auto fail = [&](fj::JsonError e) { return std::unexpected(r.text(r.place(std::move(e)))); };
  if (!r.peek()) return fail(r.peek_error("EOF while parsing a value"));
  auto value = read(r);
  if (!value) return fail(std::move(value.error()));
  if (auto e = r.end_of_text(); !e) return fail(std::move(e.error()));
  return std::move(*value);
}

}  // namespace

std::expected<CallRequest, std::string> read_command(std::string_view command) {
  return read_whole<CallRequest>(command, read_command_at);
}

std::expected<RemoteRequest, std::string> read_remote_request(std::string_view payload) {
  return read_whole<RemoteRequest>(
      payload, [](fj::PullReader& r) -> std::expected<RemoteRequest, fj::JsonError> {
        RemoteRequest out;
        std::optional<CallRequest> request;
        bool have_globals = false;
        auto member = [&](fj::PullReader& from,
                          std::string_view key) -> std::expected<bool, fj::JsonError> {
          if (key == "globals") {
            if (have_globals) return Failure(from.error("duplicate field `globals`"));
            have_globals = true;
            auto got =
                read_table(from, "struct VornCallGlobals", kGlobalFields, out.globals, false);
            if (!got) return Failure(got.error());
            return true;
          }
          if (key == "command") {
            if (request) return Failure(from.error("duplicate field `command`"));
            auto got = read_command_at(from);
            if (!got) return Failure(got.error());
            request = std::move(*got);
            return true;
          }
          return false;
        };
        auto done = [&]() -> std::expected<void, fj::JsonError> {
          if (!have_globals) return Failure(fj::JsonError{"missing field `globals`"});
          if (!request) return Failure(fj::JsonError{"missing field `command`"});
          return {};
        };
        if (auto got = read_object(r, "struct VornRemoteMessage", member, done); !got)
          return Failure(got.error());
        out.request = std::move(*request);
        return out;
      });
}

VornRemoteMessage make_remote_message(VornCallGlobals globals, CallRequest request) {
  return VornRemoteMessage{std::move(globals), std::make_unique<TableCommand>(std::move(request))};
}

CallStatus run_call(CallRequest request, const CallRunOptions& options) {
  return std::visit([&](auto&& args) { return run_entry(std::move(args), options); },
                    std::move(request));
}

}  // namespace vorn
