/*
 * Turns branch and revision calls for one repository into gRPC requests and checked replies,
 * logging many of them on the way. A task method copies its arguments and later runs the matching
 * `_now` method, which passes a body to core_.call; the body serializes the request and names a
 * decoder for the reply. The decoders first gather raw fields, then check the sizes of ids and
 * hashes, and wrap errors with the path to the bad field. Most branch replies share
 * decode_branch_reply, and the metadata calls reuse the two decoders of the repository client.
 */
#include "vorn-transport/revision_client.hpp"

#include "../transport_log.hpp"
#include "reply_fields.hpp"
#include "vorn-error-set/debug_text.hpp"
#include "vorn-transport/wire_records.hpp"
#include "vorn/revision/v1/revision.pb.h"

namespace vorn::transport {

namespace {

namespace pb = vorn::revision::v1;
using namespace grpc_fields;

constexpr std::string_view kService = "/vorn.revision.v1.RevisionService/";
constexpr std::string_view kTarget = "vorn_transport::grpc::revision_client";
constexpr std::string_view kStrategyHeader = "x-vorn-revision-list-strategy";

// Takes a callable instead of a finished text, so the hex and stack formatting is done only if
// log_at calls it. The callers' lambdas capture by reference and must be used before log_at
// returns.
void log_info(auto&& make) { log_at(vorn::base::kLogInfo, kTarget, make); }

// Ids and hashes go out as raw bytes, 16 and 32 of them; the hex helpers are for log text only.
std::string raw(const BranchKey& id) { return bytes_text(id); }
std::string raw(const vorn::error_set::Hash& h) { return bytes_text(h.bytes); }

// The `branch` field of a reply message, merged over repeats; absent gives nullopt.
std::expected<std::optional<BranchRecord>, DecodeError> decode_branch_reply(
    std::string_view bytes, std::string_view message) {
  // Stays empty until a `branch` field arrives, which keeps a reply without a branch apart from
  // one whose branch has nothing set. Sizes of ids and hashes are not checked at this stage; each
  // caller checks the fields it uses.
  std::optional<BranchRecord> out;
  auto ok = for_each_field(
      bytes,
      [&](std::uint32_t field, WireType wire, WireReader& r) -> std::expected<bool, DecodeError> {
        if (field != 1) return false;
        auto b = len_field(r, wire, message, "branch", false);
        if (!b) return std::unexpected(b.error());
        if (!out) out.emplace();
        if (auto d = decode_branch_record(*b, *out); !d)
          return std::unexpected(in_field(d.error(), message, "branch"));
        return true;
      });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// Turns the raw stack entries into typed points in the same order, and stops at the first one with
// a short id or hash. Errors are wrapped here up to `Branch.stack`; the caller adds the reply
// message through within(), so the full path runs from the reply over `branch` and `stack` to,
// say, `BranchPoint.branch_id`.
std::expected<std::vector<BranchPoint>, DecodeError> convert_stack(const BranchRecord& b) {
  std::vector<BranchPoint> stack;
  stack.reserve(b.stack.size());
  for (const auto& p : b.stack) {
    auto branch = fixed_field<16>(p.branch_id, "BranchPoint", "branch_id");
    if (!branch) return std::unexpected(in_field(branch.error(), "Branch", "stack"));
    auto revision = hash_field(p.revision_signature, "BranchPoint", "revision_signature");
    if (!revision) return std::unexpected(in_field(revision.error(), "Branch", "stack"));
    stack.push_back(BranchPoint{*revision, *branch});
  }
  return stack;
}

// Adds the outermost step of the path for errors found after decode_branch_reply has returned.
// Errors raised inside that function already carry this step and must not pass through here again.
DecodeError within(DecodeError e, std::string_view message) {
  return in_field(std::move(e), message, "branch");
}

// Keeps "no id given" visible in the log as `None`, apart from an all-zero id, which prints as
// `Some(` with its hex digits.
std::string optional_id_text(const std::optional<BranchKey>& id) {
  return id ? "Some(" + hex16(*id) + ")" : "None";
}

// The name comes from the caller, so it goes through append_debug_string instead of being pasted
// in raw. An absent name gives `None`, which differs from the text for an empty name.
std::string optional_name_text(const std::optional<std::string_view>& name) {
  if (!name) return "None";
  std::string out = "Some(";
  vorn::error_set::append_debug_string(out, *name);
  return out + ")";
}

}  // namespace

// Formats a stack for the log in its own order. An empty stack gives `[]`; two points give two
// `BranchPoint { ... }` entries with one `, ` between them, as the separator is added before each
// entry but the first.
std::string branch_stack_text(std::span<const BranchPoint> stack) {
  std::string out = "[";
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i) out += ", ";
    out += "BranchPoint { branch: " + hex16(stack[i].branch) +
           ", revision: " + hex32(stack[i].revision) + " }";
  }
  return out + "]";
}

// Recognizes a push reply that echoes the pushed signature but reports no new revision number and
// no merge. Pushing H and getting back just H gives true; H with number 7 gives false. The last
// test matters because an empty reply decodes to the zero signature, which would otherwise match a
// pushed zero signature.
bool push_already_applied(const BranchPushResult& result, const RevisionSignature& pushed) {
  return !result.fast_forward_merged && result.revision_number == 0 &&
         result.revision_signature == pushed && pushed != RevisionSignature{};
}

// Lets only tabs and printable ASCII (0x20 to 0x7E) into the log. One other byte, such as a line
// feed (0x0A) or a UTF-8 byte from 0x80 up, replaces the whole value with `unknown`; an empty
// value is returned as it is.
std::string strategy_header_text(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return "unknown";
  return std::string(value);
}

// Reads the four push fields in whatever order they arrive; a repeated field overwrites the
// earlier one. An absent number, flag or message leaves BranchPushResult's own default, and an
// absent signature becomes the zero hash.
std::expected<BranchPushResult, TransportError> decode_push_reply(std::string_view bytes) {
  static constexpr std::string_view kNames[] = {"revision_signature", "revision_number",
                                                "fast_forward_merged", "message"};
  constexpr std::string_view kMessage = "BranchPushResponse";
  BranchPushResult out;
  std::string_view signature;
  auto ok = for_each_field(
      bytes,
      [&](std::uint32_t field, WireType wire, WireReader& r) -> std::expected<bool, DecodeError> {
        // This range test must stay ahead of the lookups, since `kNames[field - 1]` has entries
        // only for fields 1 to 4. Field 3, for example, reads `kNames[2]`, `fast_forward_merged`.
        if (field < 1 || field > 4) return false;
        if (field == 2 || field == 3) {
          auto v = varint_field(r, wire, kMessage, kNames[field - 1]);
          if (!v) return std::unexpected(v.error());
          if (field == 2)
            out.revision_number = *v;
          else
            out.fast_forward_merged = *v != 0;
          return true;
        }
        // Only fields 1 and 4 get this far. The last argument is true just for field 4, the
        // message text, and false for the raw signature bytes.
        auto v = len_field(r, wire, kMessage, kNames[field - 1], field == 4);
        if (!v) return std::unexpected(v.error());
        if (field == 1)
          signature = *v;
        else
          out.message = std::string(*v);
        return true;
      });
  if (!ok) return std::unexpected(decode_failure(ok.error()));
  auto hash = hash_field(signature, kMessage, "revision_signature");
  if (!hash) return std::unexpected(decode_failure(hash.error()));
  out.revision_signature = *hash;
  return out;
}

// Decodes one page: repeated items in field 1 and the two paging signatures in fields 2 and 3.
// Items are appended in wire order, while a repeated paging signature replaces the earlier one. A
// missing paging signature is no error and gives the zero hash.
std::expected<RevisionListPage, TransportError> decode_revision_list_reply(std::string_view bytes) {
  constexpr std::string_view kMessage = "RevisionListResponse";
  RevisionListPage page;
  std::string_view forward, backward;
  auto ok = for_each_field(
      bytes,
      [&](std::uint32_t field, WireType wire, WireReader& r) -> std::expected<bool, DecodeError> {
        if (field < 1 || field > 3) return false;
        static constexpr std::string_view kNames[] = {"items", "signature_forward",
                                                      "signature_backward"};
        auto v = len_field(r, wire, kMessage, kNames[field - 1], false);
        if (!v) return std::unexpected(v.error());
        if (field == 2) forward = *v;
        if (field == 3) backward = *v;
        if (field != 1) return true;
        // Declared inside the callback so that each item starts empty. Held outside, a signature
        // or state missing from one item would be filled with the value of the item before it.
        std::string_view signature, metadata, state;
        RemoteRevision item;
        auto d = for_each_field(
            *v,
            [&](std::uint32_t f, WireType w, WireReader& rr) -> std::expected<bool, DecodeError> {
              static constexpr std::string_view kItem[] = {"number", "signature", "metadata",
                                                           "state"};
              if (f < 1 || f > 4) return false;
              if (f == 1) {
                auto n = varint_field(rr, w, "RevisionItem", kItem[0]);
                if (!n) return std::unexpected(n.error());
                item.number = *n;
                return true;
              }
              // Fields 2 to 4 are all length-delimited and share this read; the number in field 1
              // is a varint and has already returned. For f = 3 the error name is `kItem[2]` and
              // the bytes go to `metadata`.
              auto b = len_field(rr, w, "RevisionItem", kItem[f - 1], false);
              if (!b) return std::unexpected(b.error());
              (f == 2 ? signature : f == 3 ? metadata : state) = *b;
              return true;
            });
        // Item errors know only their place within `RevisionItem`, so `items` of the reply is
        // added here. The paging signatures checked after the loop need no such step, as they sit
        // directly in the reply.
        if (!d) return std::unexpected(in_field(d.error(), kMessage, "items"));
        auto s = hash_field(signature, "RevisionItem", "signature");
        if (!s) return std::unexpected(in_field(s.error(), kMessage, "items"));
        auto m = hash_field(metadata, "RevisionItem", "metadata");
        if (!m) return std::unexpected(in_field(m.error(), kMessage, "items"));
        item.signature = *s;
        item.metadata = *m;
        item.state = std::string(state);
        page.items.push_back(std::move(item));
        return true;
      });
  if (!ok) return std::unexpected(decode_failure(ok.error()));
  // Checked only now because the fields may come in different orders or repeat; what counts is the
  // last value seen.
  auto f = hash_field(forward, kMessage, "signature_forward");
  if (!f) return std::unexpected(decode_failure(f.error()));
  auto b = hash_field(backward, kMessage, "signature_backward");
  if (!b) return std::unexpected(decode_failure(b.error()));
  page.signature_forward = *f;
  page.signature_backward = *b;
  return page;
}

// Converts one streamed listing message. A message without a branch gives nullopt, which the
// caller skips; a short id, latest hash or stack entry gives an error. The branch's `metadata` and
// `deleted` are not carried into the entry, so their contents are not checked here. All texts are
// copied, so the entry does not depend on `bytes`.
std::expected<std::optional<RemoteBranchListEntry>, TransportError> decode_branch_list_item(
    std::string_view bytes) {
  constexpr std::string_view kMessage = "BranchListResponse";
  auto wire = decode_branch_reply(bytes, kMessage);
  if (!wire) return std::unexpected(decode_failure(wire.error()));
  if (!*wire) return std::optional<RemoteBranchListEntry>{};
  const BranchRecord& b = **wire;
  auto id = fixed_field<16>(b.id, "Branch", "id");
  if (!id) return std::unexpected(decode_failure(within(id.error(), kMessage)));
  auto latest = hash_field(b.latest, "Branch", "latest");
  if (!latest) return std::unexpected(decode_failure(within(latest.error(), kMessage)));
  auto stack = convert_stack(b);
  if (!stack) return std::unexpected(decode_failure(within(stack.error(), kMessage)));
  RemoteBranchListEntry entry;
  entry.id = *id;
  entry.name = std::string(b.name);
  entry.category = std::string(b.category);
  entry.creator = std::string(b.creator);
  entry.created = b.created;
  entry.latest = *latest;
  entry.stack = std::move(*stack);
  return entry;
}

// Converts the reply to a branch query. Unlike a listing, where a message without a branch is
// skipped, a missing branch is an internal error here. `requested` is the id that was asked for,
// or nullopt for a query by name.
std::expected<RemoteBranchInfo, TransportError> decode_branch_get_reply(
    std::string_view bytes, std::optional<BranchKey> requested) {
  constexpr std::string_view kMessage = "BranchGetResponse";
  auto wire = decode_branch_reply(bytes, kMessage);
  if (!wire) return std::unexpected(decode_failure(wire.error()));
  if (!*wire) return std::unexpected(transport_error_internal("BranchGet response missing branch"));
  const BranchRecord& b = **wire;
  auto id = fixed_field<16>(b.id, "Branch", "id");
  if (!id) return std::unexpected(decode_failure(within(id.error(), kMessage)));
  auto latest = hash_field(b.latest, "Branch", "latest");
  if (!latest) return std::unexpected(decode_failure(within(latest.error(), kMessage)));
  auto metadata = hash_field(b.metadata, "Branch", "metadata");
  if (!metadata) return std::unexpected(decode_failure(within(metadata.error(), kMessage)));
  // The stack is not stored in `info`; the conversion matters only because a damaged stack entry
  // makes the whole reply fail.
  auto stack = convert_stack(b);
  if (!stack) return std::unexpected(decode_failure(within(stack.error(), kMessage)));
  RemoteBranchInfo info;
  info.deleted = b.deleted;
  // A reply that leaves the id out decodes to a zero id, and then the requested id K is filled in.
  // A non-zero id from the reply wins even if it differs from K, and a query by name keeps the
  // zero id since there is nothing to fill in.
  info.id = (*id == BranchKey{} && requested) ? *requested : *id;
  info.latest = *latest;
  info.metadata = *metadata;
  return info;
}

// Takes just the latest revision out of the returned branch. The branch itself must be there, but
// an absent `latest` is accepted and gives the zero signature; the other ids and hashes of the
// branch are not checked.
std::expected<RevisionSignature, TransportError> decode_branch_create_reply(
    std::string_view bytes) {
  constexpr std::string_view kMessage = "BranchCreateResponse";
  auto wire = decode_branch_reply(bytes, kMessage);
  if (!wire) return std::unexpected(decode_failure(wire.error()));
  if (!*wire)
    return std::unexpected(transport_error_internal("BranchCreate response missing branch"));
  auto latest = hash_field((*wire)->latest, "Branch", "latest");
  if (!latest) return std::unexpected(decode_failure(within(latest.error(), kMessage)));
  return *latest;
}

// Binds the handle to one repository: the id goes to the core with Repository metadata, so the
// requests built below carry branch ids and signatures but no repository id.
RevisionServiceHandle::RevisionServiceHandle(std::shared_ptr<SharedChannel> channel,
                                             std::string auth_url, std::string identity,
                                             std::shared_ptr<ConnectionCredentials> credentials,
                                             RepositoryId repository)
    : core_(std::move(channel), std::move(auth_url), std::move(identity), std::move(credentials),
            repository, kDefaultResponseLimit, ServiceCore::Metadata::Repository) {}

// Checks the texts first, so a refused one produces neither a log line nor a request. The lambdas
// refer to `args`, so its views and stack must stay valid until core_.call returns.
std::expected<RevisionSignature, TransportError> RevisionServiceHandle::branch_create_now(
    const BranchCreateArgs& args) {
  if (auto ok = utf8_args({args.name, args.category, args.creator}); !ok)
    return std::unexpected(std::move(ok.error()));
  const std::string method = std::string(kService) + "BranchCreate";
  std::function<std::expected<RevisionSignature, TransportError>(const ServiceClient&)> body =
      [&](const ServiceClient& client) {
        log_info([&] {
          return "Creating remote branch " + std::string(args.name) + " (" + hex16(args.id) +
                 ") with stack " + branch_stack_text(args.stack);
        });
        return run_call_body<RevisionSignature>(
            client, method,
            [&] {
              pb::BranchCreateRequest request;
              request.set_id(raw(args.id));
              request.set_name(std::string(args.name));
              request.set_creator(std::string(args.creator));
              request.set_category(std::string(args.category));
              for (const auto& point : args.stack) {
                // Appends to the repeated field in stack order, which is the order the server
                // receives and also the one shown in the log line above.
                auto* entry = request.add_stack();
                entry->set_branch_id(raw(point.branch));
                entry->set_revision_signature(raw(point.revision));
              }
              return request.SerializeAsString();
            },
            decode_branch_create_reply);
      };
  return core_.call(body);
}

// Checks the reply's wire format only: a missing branch is fine, and the id and hashes in a
// returned one are not measured. The bool is a placeholder that is dropped at the end.
std::expected<void, TransportError> RevisionServiceHandle::branch_delete_now(const BranchKey& id) {
  const std::string method = std::string(kService) + "BranchDelete";
  std::function<std::expected<bool, TransportError>(const ServiceClient&)> body =
      [&](const ServiceClient& client) {
        log_info([&] { return "Deleting remote branch " + hex16(id); });
        return run_call_body<bool>(
            client, method,
            [&] {
              pb::BranchDeleteRequest request;
              request.set_id(raw(id));
              return request.SerializeAsString();
            },
            [](std::string_view bytes) -> std::expected<bool, TransportError> {
              auto wire = decode_branch_reply(bytes, "BranchDeleteResponse");
              if (!wire) return std::unexpected(decode_failure(wire.error()));
              return true;
            });
      };
  auto done = core_.call(body);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Queries by id or by name, with the id winning when both are given; the name's UTF-8 check is
// therefore skipped when it will not be sent. The log line still shows both.
std::expected<RemoteBranchInfo, TransportError> RevisionServiceHandle::branch_get_now(
    std::optional<BranchKey> id, std::optional<std::string_view> name) {
  if (name && !id)
    if (auto ok = utf8_args({*name}); !ok) return std::unexpected(std::move(ok.error()));
  const std::string method = std::string(kService) + "BranchGet";
  std::function<std::expected<RemoteBranchInfo, TransportError>(const ServiceClient&)> body =
      [&](const ServiceClient& client) -> std::expected<RemoteBranchInfo, TransportError> {
    auto query = [&] {
      return "Query branch: id[" + optional_id_text(id) + "] / name[" + optional_name_text(name) +
             "] in repository " + hex16(core_.repository());
    };
    log_info(query);
    auto info = run_call_body<RemoteBranchInfo>(
        client, method,
        [&] {
          pb::BranchGetRequest request;
          // With neither id nor name, the request goes out with an empty name, and the answer is
          // left to the server; repository_get_now fails in that case without sending.
          if (id)
            request.set_id(raw(*id));
          else
            request.set_name(name ? std::string(*name) : std::string());
          return request.SerializeAsString();
        },
        [&](std::string_view bytes) { return decode_branch_get_reply(bytes, id); });
    // A successful query logs the same text again with the resolved values added; a failed one
    // leaves just the first line. `info->id` may be the requested id filled in by
    // decode_branch_get_reply.
    if (info)
      log_info([&] {
        return query() + " complete: ID " + hex16(info->id) + " latest " + hex32(info->latest) +
               " metadata " + hex32(info->metadata);
      });
    return info;
  };
  return core_.call(body);
}

// Passes both flags on as given, without checking the combination. The outcome is in the result:
// callers look at the number, the merge flag and the message, and can use push_already_applied to
// spot a push that changed nothing.
std::expected<BranchPushResult, TransportError> RevisionServiceHandle::branch_push_now(
    const BranchKey& branch_id, const RevisionSignature& revision, bool force,
    bool fast_forward_merge) {
  const std::string method = std::string(kService) + "BranchPush";
  std::function<std::expected<BranchPushResult, TransportError>(const ServiceClient&)> body =
      [&](const ServiceClient& client) {
        log_info([&] { return "Pushing branch: " + hex16(branch_id) + " at " + hex32(revision); });
        return run_call_body<BranchPushResult>(
            client, method,
            [&] {
              pb::BranchPushRequest request;
              request.set_branch_id(raw(branch_id));
              request.set_revision_signature(raw(revision));
              request.set_force(force);
              request.set_fast_forward_merge(fast_forward_merge);
              return request.SerializeAsString();
            },
            decode_push_reply);
      };
  return core_.call(body);
}

// Decodes the stream one message at a time. A single damaged message fails the whole listing, and
// messages without a branch are left out, so the reserved size is an upper bound.
std::expected<std::vector<RemoteBranchListEntry>, TransportError>
RevisionServiceHandle::branch_list_now() {
  using List = std::vector<RemoteBranchListEntry>;
  const std::string method = std::string(kService) + "BranchList";
  std::function<std::expected<List, TransportError>(const ServiceClient&)> body =
      [&](const ServiceClient& client) {
        log_info([] { return std::string("List branches"); });
        return run_stream_body<List>(
            client, method, [] { return pb::BranchListRequest().SerializeAsString(); },
            [](StreamReply& reply) -> std::expected<List, TransportError> {
              List out;
              out.reserve(reply.messages.size());
              for (auto& message : reply.messages) {
                auto entry = decode_branch_list_item(message);
                if (!entry) return std::unexpected(std::move(entry.error()));
                if (*entry) out.push_back(std::move(**entry));
                // Swapping with a temporary really gives the buffer back, whereas clear() may keep
                // the capacity. It has to follow the decoding, which reads from `message`; the
                // entry holds its own copies by then.
                std::string().swap(message);  // keep the peak near one copy of the listing
              }
              return out;
            });
      };
  return core_.call(body);
}

// Fetches one page, starting either from a branch and number or from a signature. The call is a
// streaming one, but the page is read from the first message alone, and later messages are
// ignored.
std::expected<RevisionListPage, TransportError> RevisionServiceHandle::revision_list_now(
    const RevisionListQuery& query) {
  const std::string method = std::string(kService) + "RevisionList";
  std::function<std::expected<RevisionListPage, TransportError>(const ServiceClient&)> body =
      [&](const ServiceClient& client) {
        return run_stream_body<RevisionListPage>(
            client, method,
            [&] {
              pb::RevisionListRequest request;
              if (const auto* by = std::get_if<ByBranchNumber>(&query)) {
                auto* nested = request.mutable_branch_revision();
                nested->set_branch_id(raw(by->branch_id));
                nested->set_number(by->number);
              } else {
                // std::get throws if the variant holds something other than BySignature, so a new
                // kind of query needs its own branch ahead of this one.
                request.set_signature(raw(std::get<BySignature>(query).signature));
              }
              return request.SerializeAsString();
            },
            [](StreamReply& reply) -> std::expected<RevisionListPage, TransportError> {
              // A stream can end well without sending a message, and front() on an empty list is
              // undefined, so this case becomes an INTERNAL status error first.
              if (reply.messages.empty())
                return std::unexpected(transport_error_from_status(
                    grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message.")));
              // The header is optional and serves the log only; its absence or odd content does
              // not affect the page. Its value comes from the server, hence the filter.
              if (auto header = reply.headers.find(std::string(kStrategyHeader));
                  header != reply.headers.end())
                log_info([&] {
                  return "Revision list strategy: " + strategy_header_text(header->second);
                });
              return decode_revision_list_reply(reply.messages.front());
            });
      };
  return core_.call(body);
}

// Shares decode_metadata_reply with the repository client; passing this reply's name keeps error
// paths correct. A branch without metadata in its reply gives the zero hash.
std::expected<MetadataHash, TransportError> RevisionServiceHandle::branch_metadata_get_now(
    const BranchKey& id) {
  const std::string method = std::string(kService) + "BranchMetadataGet";
  std::function<std::expected<MetadataHash, TransportError>(const ServiceClient&)> body =
      [&](const ServiceClient& client) {
        log_info([&] { return "Getting branch metadata for " + hex16(id); });
        return run_call_body<MetadataHash>(
            client, method,
            [&] {
              pb::BranchMetadataGetRequest request;
              request.set_branch_id(raw(id));
              return request.SerializeAsString();
            },
            [](std::string_view bytes) {
              return decode_metadata_reply(bytes, "BranchMetadataGetResponse");
            });
      };
  return core_.call(body);
}

// The compare-and-swap for branch metadata. A reply holding a different hash is a success with a
// false flag, not an error, and carries the hash to start the next attempt from.
std::expected<MetadataSwap, TransportError> RevisionServiceHandle::branch_metadata_set_now(
    const BranchKey& id, const MetadataHash& expected, const MetadataHash& next) {
  const std::string method = std::string(kService) + "BranchMetadataSet";
  std::function<std::expected<MetadataSwap, TransportError>(const ServiceClient&)> body =
      [&](const ServiceClient& client) {
        log_info([&] { return "Setting branch metadata for " + hex16(id); });
        return run_call_body<MetadataSwap>(
            client, method,
            [&] {
              pb::BranchMetadataSetRequest request;
              request.set_branch_id(raw(id));
              request.set_expected_metadata(raw(expected));
              request.set_new_metadata(raw(next));
              return request.SerializeAsString();
            },
            [&](std::string_view bytes) {
              return decode_metadata_swap(bytes, "BranchMetadataSetResponse", next);
            });
      };
  return core_.call(body);
}

namespace {
using Token = facilities::runtime::CancellationToken;
}  // namespace

// Copies the texts and the stack, since the args only refer to the caller's memory and the task
// may run later. The lists are positional: name, category and creator are all strings, so a
// changed order would compile and send the wrong text. The handle is held as a plain `this` and
// must outlive the run, here and in the tasks below.
CallTask<RevisionSignature> RevisionServiceHandle::branch_create(const BranchCreateArgs& args) {
  struct Owned {
    BranchKey id;
    std::string name, category, creator;
    std::vector<BranchPoint> stack;
  } owned{args.id, std::string(args.name), std::string(args.category), std::string(args.creator),
          std::vector<BranchPoint>(args.stack.begin(), args.stack.end())};
  return CallTask<RevisionSignature>([this, owned = std::move(owned)](const Token&) {
    return branch_create_now(
        BranchCreateArgs{owned.id, owned.name, owned.category, owned.creator, owned.stack});
  });
}

CallTask<void> RevisionServiceHandle::branch_delete(const BranchKey& id) {
  return CallTask<void>([this, id](const Token&) { return branch_delete_now(id); });
}

CallTask<RemoteBranchInfo> RevisionServiceHandle::branch_get(std::optional<BranchKey> id,
                                                             std::optional<std::string_view> name) {
  // The view passed on is made from the captured string when the task runs. A view taken before
  // the move could dangle, as a short string keeps its characters inside the object that moves.
  std::optional<std::string> owned(name);
  return CallTask<RemoteBranchInfo>([this, id, owned = std::move(owned)](const Token&) {
    return branch_get_now(id, owned ? std::optional<std::string_view>(*owned) : std::nullopt);
  });
}

CallTask<BranchPushResult> RevisionServiceHandle::branch_push(const BranchKey& branch_id,
                                                              const RevisionSignature& revision,
                                                              bool force, bool fast_forward_merge) {
  return CallTask<BranchPushResult>(
      [this, branch_id, revision, force, fast_forward_merge](const Token&) {
        return branch_push_now(branch_id, revision, force, fast_forward_merge);
      });
}

CallTask<std::vector<RemoteBranchListEntry>> RevisionServiceHandle::branch_list() {
  return CallTask<std::vector<RemoteBranchListEntry>>(
      [this](const Token&) { return branch_list_now(); });
}

// The whole variant is captured by value, so the `const&` that revision_list_now receives refers
// to the task's own copy.
CallTask<RevisionListPage> RevisionServiceHandle::revision_list(const RevisionListQuery& query) {
  return CallTask<RevisionListPage>(
      [this, query](const Token&) { return revision_list_now(query); });
}

CallTask<MetadataHash> RevisionServiceHandle::branch_metadata_get(const BranchKey& id) {
  return CallTask<MetadataHash>([this, id](const Token&) { return branch_metadata_get_now(id); });
}

// The hashes are fixed when the task is created: if the branch's metadata changes before the run,
// `expected` is out of date and the swap can come back with a false flag.
CallTask<MetadataSwap> RevisionServiceHandle::branch_metadata_set(const BranchKey& id,
                                                                  const MetadataHash& expected,
                                                                  const MetadataHash& next) {
  return CallTask<MetadataSwap>([this, id, expected, next](const Token&) {
    return branch_metadata_set_now(id, expected, next);
  });
}

}  // namespace vorn::transport
