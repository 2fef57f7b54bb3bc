#include "vorn/call_table.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <tuple>

#include "call_rows.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-error-set/address_text.hpp"

namespace vorn {

namespace {

using nlohmann::json;
using WriteResult = std::expected<void, JsonWriteError>;
using ReadResult = std::expected<void, std::string>;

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
VORN_FIELDS(VornBranchResetArgs, Field<&A::revision>{"revision"}, Field<&A::branch>{"branch"});
VORN_FIELDS(VornFileResetArgs, Field<&A::paths>{"paths"}, Field<&A::revision>{"revision"},
            Field<&A::purge>{"purge"});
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
WriteResult write_value(JsonWriter& out, bool v) {
  out.number(std::uint64_t{v ? 1u : 0u});
  return {};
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

// Reading, by member type.
std::string invalid_type(const json& v, std::string_view expected) {
  return std::string("invalid type: ") + v.type_name() + ", expected " + std::string(expected);
}
ReadResult read_value(const json& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  out = v.get<std::string>();
  return {};
}
ReadResult read_value(const json& v, std::optional<std::string>& out) {
  std::string text;
  if (auto r = read_value(v, text); !r) return r;
  if (text.empty()) {
    out.reset();
  } else {
    out = std::move(text);
  }
  return {};
}
template <class N>
ReadResult read_unsigned(const json& v, N& out) {
  if (!v.is_number_unsigned()) return std::unexpected(invalid_type(v, "an unsigned integer"));
  const auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<N>::max())
    return std::unexpected("invalid value: integer `" + std::to_string(n) + "` out of range");
  out = static_cast<N>(n);
  return {};
}
ReadResult read_value(const json& v, bool& out) {
  std::uint8_t flag = 0;
  if (auto r = read_unsigned(v, flag); !r) return r;
  out = flag != 0;
  return {};
}
template <class N>
requires std::is_unsigned_v<N> ReadResult read_value(const json& v, N& out) {
  return read_unsigned(v, out);
}
ReadResult read_value(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  out.clear();
  for (const auto& e : v) {
    std::string text;
    if (auto r = read_value(e, text); !r) return r;
    out.push_back(std::move(text));
  }
  return {};
}
ReadResult read_value(const json& v, VornStorageRemoteConfig& out);
ReadResult read_value(const json& v, std::vector<VornStorageGetFileItem>& out);
ReadResult read_member(const json& object, std::string_view key, auto& out) {
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  return read_value(*it, out);
}
ReadResult read_value(const json& v, VornStorageRemoteConfig& out) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct VornStorageRemoteConfig"));
  return read_member(v, "remote_url", out.remote_url);
}
ReadResult read_value(const json& v, std::vector<VornStorageGetFileItem>& out) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  out.clear();
  for (const auto& e : v) {
    if (!e.is_object()) return std::unexpected(invalid_type(e, "struct VornStorageGetFileItem"));
    VornStorageGetFileItem item;
    std::string partition, address;
    for (auto r : {read_member(e, "id", item.id), read_member(e, "partition", partition),
                   read_member(e, "address", address), read_member(e, "path", item.path),
                   read_member(e, "offset", item.offset), read_member(e, "length", item.length),
                   read_member(e, "local_cache", item.local_cache)}) {
      if (!r) return r;
    }
    if (!facilities::text::hex_decode_into(partition, item.partition))
      return std::unexpected("invalid value: partition `" + partition + "`");
    auto parsed = error_set::parse_address(address);
    if (!parsed) return std::unexpected("invalid value: address: " + parsed.error().to_string());
    item.address = *parsed;
    out.push_back(std::move(item));
  }
  return {};
}

template <auto Member, Form F, class Args>
ReadResult read_field(const json& object, const Field<Member, F>& field, Args& args) {
  auto& value = args.*Member;
  if constexpr (F == Form::SharedStore) {
    std::string name;
    if (auto r = read_member(object, field.key, name); !r) return r;
    for (std::uint32_t i = 0; i < 3; ++i) {
      if (kSharedStoreNames[i] == name) {
        value = i;
        return {};
      }
    }
    return std::unexpected("unknown variant `" + name +
                           "`, expected one of `inherit`, `enabled`, `disabled`");
  } else if constexpr (F == Form::Store) {
    const auto it = object.find(field.key);
    if (it == object.end())
      return std::unexpected("missing field `" + std::string(field.key) + "`");
    if (!it->is_object()) return std::unexpected(invalid_type(*it, "struct VornStore"));
    return read_member(*it, "handle_id", value);
  } else {
    return read_member(object, field.key, value);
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
std::expected<CallRequest, std::string> read_fields(const json& object) {
  if (!object.is_object())
    return std::unexpected(
        invalid_type(object, "struct Vorn" + std::string(RowOf<Args>::row.variant) + "Args"));
  Args args{};
  ReadResult result;
  std::apply(
      [&](const auto&... field) {
        ((result = result ? read_field(object, field, args) : result), ...);
      },
      FieldsOf<Args>::fields());
  if (!result) return std::unexpected(result.error());
  return CallRequest(std::move(args));
}

template <std::size_t... I>
constexpr auto make_rows(std::index_sequence<I...>) {
  return std::array<CallRow, sizeof...(I)>{
      RowOf<std::variant_alternative_t<I, CallRequest>>::row...};
}
constexpr auto kRows = make_rows(std::make_index_sequence<std::variant_size_v<CallRequest>>());

using Reader = std::expected<CallRequest, std::string> (*)(const json&);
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
CallStatus run_entry(VornBranchResetArgs a, const CallRunOptions& o) {
  return branch_reset(std::move(a), o);
}
CallStatus run_entry(VornFileResetArgs a, const CallRunOptions& o) {
  return file::reset(std::move(a), o);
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

std::expected<CallRequest, std::string> read_command(const json& command) {
  if (!command.is_object() || command.size() != 1)
    return std::unexpected(invalid_type(command, "enum VornRemoteCommand"));
  const auto it = command.begin();
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i].variant == it.key()) return kReaders[i](it.value());
  }
  return std::unexpected("unknown variant `" + it.key() + "`");
}

std::expected<VornCallGlobals, std::string> read_call_globals(const json& g) {
  if (!g.is_object()) return std::unexpected(invalid_type(g, "struct VornCallGlobals"));
  VornCallGlobals out;
  ReadResult r;
  auto member = [&](std::string_view key, auto& value) {
    if (!r) return;
    if (auto it = g.find(key); it != g.end()) r = read_value(*it, value);
  };
  member("repository_path", out.repository_path);
  member("working_directory", out.working_directory);
  member("correlation_id", out.correlation_id);
  member("identity", out.identity);
  member("force", out.force);
  member("offline", out.offline);
  member("local", out.local);
  member("remote", out.remote);
  member("dry_run", out.dry_run);
  member("no_atime", out.no_atime);
  member("max_connections", out.max_connections);
  member("search_limit", out.search_limit);
  member("search_nearest", out.search_nearest);
  member("no_gc", out.no_gc);
  member("in_memory", out.in_memory);
  member("file_count_limit", out.file_count_limit);
  member("file_size_limit", out.file_size_limit);
  member("compress_task_limit", out.compress_task_limit);
  member("store_keep_alive", out.store_keep_alive);
  member("store_keep_alive_seconds", out.store_keep_alive_seconds);
  member("sync_data", out.sync_data);
  member("cache", out.cache);
  member("identity_token", out.identity_token);
  member("access_token", out.access_token);
  if (!r) return std::unexpected(r.error());
  return out;
}

VornRemoteMessage make_remote_message(VornCallGlobals globals, CallRequest request) {
  return VornRemoteMessage{std::move(globals), std::make_unique<TableCommand>(std::move(request))};
}

CallStatus run_call(CallRequest request, const CallRunOptions& options) {
  return std::visit([&](auto&& args) { return run_entry(std::move(args), options); },
                    std::move(request));
}

}  // namespace vorn
