/*
 * Turns calls on the repository service into gRPC requests and checked replies. A task method such
 * as repository_create copies its arguments into a CallTask, and running the task calls the
 * matching `_now` method. That method hands a body to core_.call, which supplies the client.
 * Inside the body, run_call_body or run_stream_body gets one callable that serializes the request
 * and one that decodes the reply. Requests are built with the generated protobuf classes, while
 * replies go through the project's own field reader, where a short id or hash is refused together
 * with its field path. The metadata decoders also serve the revision client.
 */
#include "vorn-transport/repository_client.hpp"

#include "../transport_log.hpp"
#include "reply_fields.hpp"
#include "vorn-transport/wire_records.hpp"
#include "vorn/repository/v1/repository.pb.h"

namespace vorn::transport {

namespace {

namespace pb = vorn::repository::v1;
using namespace grpc_fields;

// The trailing slash lets a bare method name complete the gRPC path: appending `RepositoryGet`
// gives `/vorn.repository.v1.RepositoryService/RepositoryGet`.
constexpr std::string_view kService = "/vorn.repository.v1.RepositoryService/";

}  // namespace

// Reads field 1 of a reply as a repository and keeps three outcomes apart: an error for bytes that
// do not decode, nullopt when no field 1 came, and a value otherwise. The callers decide what
// nullopt means: create reports an internal error, get reports NotFound, list skips the message
// and delete ignores it.
std::expected<std::optional<RemoteRepository>, TransportError> decode_repository_reply(
    std::string_view bytes, std::string_view message) {
  std::optional<RepositoryRecord> wire;
  auto ok = for_each_field(bytes,
                           [&](std::uint32_t field, WireType wire_type,
                               WireReader& r) -> std::expected<bool, DecodeError> {
                             // Field numbers other than 1 are turned away before anything is read
                             // from `r`, so their payload is still unread when for_each_field gets
                             // control back.
                             if (field != 1) return false;
                             auto b = len_field(r, wire_type, message, "repository", false);
                             if (!b) return std::unexpected(b.error());
                             // Emplacing on each occurrence would start a fresh record and lose
                             // what an earlier one filled in. With the name in the first
                             // occurrence and the id in the second, both must survive.
                             if (!wire) wire.emplace();
                             // A second repository merges into the first field by field.
                             if (auto d = decode_repository_record(*b, *wire); !d)
                               return std::unexpected(in_field(d.error(), message, "repository"));
                             return true;
                           });
  if (!ok) return std::unexpected(decode_failure(ok.error()));
  if (!wire) return std::optional<RemoteRepository>{};
  RemoteRepository out;
  // Sizes are checked after the loop, on the merged record. fixed_field names the inner field and
  // in_field adds the outer one, so a 5-byte id is reported as "field holds 5 bytes, expected 16"
  // with a path from the reply message through `repository` to `Repository.id`.
  auto id = fixed_field<16>(wire->id, "Repository", "id");
  if (!id) return std::unexpected(decode_failure(in_field(id.error(), message, "repository")));
  auto metadata = hash_field(wire->metadata, "Repository", "metadata");
  if (!metadata)
    return std::unexpected(decode_failure(in_field(metadata.error(), message, "repository")));
  out.name = std::string(wire->name);
  out.id = *id;
  out.metadata = *metadata;
  return out;
}

// Reads a reply whose field 1 is a bare 32-byte hash. A reply without that field gives the zero
// hash, not an error, so callers cannot tell "no metadata sent" from a zero hash that was sent.
std::expected<MetadataHash, TransportError> decode_metadata_reply(std::string_view bytes,
                                                                  std::string_view message) {
  std::string_view metadata;
  auto ok = for_each_field(
      bytes,
      [&](std::uint32_t field, WireType wire, WireReader& r) -> std::expected<bool, DecodeError> {
        if (field != 1) return false;
        auto v = len_field(r, wire, message, "metadata", false);
        if (!v) return std::unexpected(v.error());
        // Each occurrence replaces the one before, and the length is checked only after the loop.
        // A 10-byte value followed by a 32-byte one is therefore accepted, while the reverse order
        // is refused.
        metadata = *v;
        return true;
      });
  if (!ok) return std::unexpected(decode_failure(ok.error()));
  auto hash = hash_field(metadata, message, "metadata");
  if (!hash) return std::unexpected(decode_failure(hash.error()));
  return *hash;
}

// Judges a compare-and-swap by its reply alone: the swap counts as done when the returned hash
// equals `next`. With `next` = B, a reply of B gives {true, B} and a reply of C gives {false, C},
// which hands the caller the value to retry from. The result is also true if B was already in
// place before the call.
std::expected<MetadataSwap, TransportError> decode_metadata_swap(std::string_view bytes,
                                                                 std::string_view message,
                                                                 const MetadataHash& next) {
  auto hash = decode_metadata_reply(bytes, message);
  if (!hash) return std::unexpected(std::move(hash.error()));
  return MetadataSwap{*hash == next, *hash};
}

// The core gets an empty repository id and Bearer metadata because this service is not bound to
// one repository; where a request concerns one, its id travels inside the message.
RepositoryServiceHandle::RepositoryServiceHandle(std::shared_ptr<SharedChannel> channel,
                                                 std::string auth_url, std::string identity,
                                                 std::shared_ptr<ConnectionCredentials> credentials)
    : core_(std::move(channel), std::move(auth_url), std::move(identity), std::move(credentials),
            RepositoryId{}, kDefaultResponseLimit, ServiceCore::Metadata::Bearer) {}

namespace {
// An id becomes exactly 16 raw bytes and a hash exactly 32, not hex text. A zero value is sent as
// that many zero bytes, not as an empty field.
std::string raw(const RepositoryId& id) { return bytes_text(id); }
std::string raw(const MetadataHash& h) { return bytes_text(h.bytes); }

}  // namespace

// `body` and the callables inside it capture by reference, so `args`, `method` and the texts
// behind `args` must stay alive until core_.call returns. The same holds for the other `_now`
// methods here.
std::expected<RemoteRepository, TransportError> RepositoryServiceHandle::repository_create_now(
    const RepositoryCreateArgs& args) {
  if (auto ok = utf8_args({args.name, args.description, args.default_branch_name, args.creator});
      !ok)
    return std::unexpected(std::move(ok.error()));
  const std::string method = std::string(kService) + "RepositoryCreate";
  std::function<std::expected<RemoteRepository, TransportError>(const ServiceClient&)> body =
      [&](const ServiceClient& client) {
        return run_call_body<RemoteRepository>(
            client, method,
            [&] {
              pb::RepositoryCreateRequest request;
              request.set_id(raw(args.id));
              request.set_name(std::string(args.name));
              request.set_description(std::string(args.description));
              request.set_default_branch_id(raw(args.default_branch_id));
              request.set_default_branch_name(std::string(args.default_branch_name));
              request.set_creator(std::string(args.creator));
              return request.SerializeAsString();
            },
            [](std::string_view bytes) -> std::expected<RemoteRepository, TransportError> {
              auto repo = decode_repository_reply(bytes, "RepositoryCreateResponse");
              if (!repo) return std::unexpected(std::move(repo.error()));
              // The first `*` unwraps the expected and the second the optional. A create that
              // succeeded must return the new repository, so its absence is treated as a broken
              // reply.
              if (!*repo)
                return std::unexpected(
                    transport_error_internal("RepositoryCreate response missing repository"));
              return std::move(**repo);
            });
      };
  return core_.call(body);
}

// The reply is decoded only to refuse damaged bytes; a repository in it is dropped and none is
// required. The bool is a placeholder for the call helpers, and the caller sees just success or an
// error.
std::expected<void, TransportError> RepositoryServiceHandle::repository_delete_now(
    const RepositoryId& id) {
  const std::string method = std::string(kService) + "RepositoryDelete";
  std::function<std::expected<bool, TransportError>(const ServiceClient&)> body =
      [&](const ServiceClient& client) {
        return run_call_body<bool>(
            client, method,
            [&] {
              pb::RepositoryDeleteRequest request;
              request.set_id(raw(id));
              return request.SerializeAsString();
            },
            [](std::string_view bytes) -> std::expected<bool, TransportError> {
              auto repo = decode_repository_reply(bytes, "RepositoryDeleteResponse");
              if (!repo) return std::unexpected(std::move(repo.error()));
              return true;
            });
      };
  auto done = core_.call(body);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Looks a repository up by id or by name, with the id winning when both are given. The name is
// then never sent, which is why its UTF-8 check runs only without an id: an id with a malformed
// name still goes through.
std::expected<RemoteRepository, TransportError> RepositoryServiceHandle::repository_get_now(
    std::optional<RepositoryId> id, std::optional<std::string_view> name) {
  if (name && !id)
    if (auto ok = utf8_args({*name}); !ok) return std::unexpected(std::move(ok.error()));
  const std::string method = std::string(kService) + "RepositoryGet";
  std::function<std::expected<RemoteRepository, TransportError>(const ServiceClient&)> body =
      [&](const ServiceClient& client) -> std::expected<RemoteRepository, TransportError> {
    // This must come before the request is built, since the serializer dereferences `*name`
    // whenever `id` is empty. Being inside the body, the error comes back through core_.call.
    if (!id && !name)
      return std::unexpected(transport_error_internal("query: No query parameters specified"));
    return run_call_body<RemoteRepository>(
        client, method,
        [&] {
          pb::RepositoryGetRequest request;
          if (id)
            request.set_id(raw(*id));
          else
            request.set_name(std::string(*name));
          return request.SerializeAsString();
        },
        [](std::string_view bytes) -> std::expected<RemoteRepository, TransportError> {
          auto repo = decode_repository_reply(bytes, "RepositoryGetResponse");
          if (!repo) return std::unexpected(std::move(repo.error()));
          if (!*repo)
            return std::unexpected(TransportError::make(vorn::error_set::kinds::NotFound{}));
          return std::move(**repo);
        });
  };
  return core_.call(body);
}

// Collects a streamed reply with at most one repository per message. One damaged message fails the
// whole listing and drops the entries gathered so far, while a message without a repository is
// skipped, so the result can be shorter than the stream.
std::expected<std::vector<RemoteRepository>, TransportError>
RepositoryServiceHandle::repository_list_now() {
  using List = std::vector<RemoteRepository>;
  const std::string method = std::string(kService) + "RepositoryList";
  std::function<std::expected<List, TransportError>(const ServiceClient&)> body =
      [&](const ServiceClient& client) {
        return run_stream_body<List>(
            client, method, [] { return pb::RepositoryListRequest().SerializeAsString(); },
            [](StreamReply& reply) -> std::expected<List, TransportError> {
              List out;
              for (const auto& message : reply.messages) {
                auto repo = decode_repository_reply(message, "RepositoryListResponse");
                if (!repo) return std::unexpected(std::move(repo.error()));
                if (*repo) out.push_back(std::move(**repo));
              }
              return out;
            });
      };
  return core_.call(body);
}

std::expected<MetadataHash, TransportError> RepositoryServiceHandle::repository_metadata_get_now(
    const RepositoryId& id) {
  const std::string method = std::string(kService) + "RepositoryMetadataGet";
  std::function<std::expected<MetadataHash, TransportError>(const ServiceClient&)> body =
      [&](const ServiceClient& client) {
        return run_call_body<MetadataHash>(
            client, method,
            [&] {
              pb::RepositoryMetadataGetRequest request;
              request.set_id(raw(id));
              return request.SerializeAsString();
            },
            [](std::string_view bytes) {
              return decode_metadata_reply(bytes, "RepositoryMetadataGetResponse");
            });
      };
  return core_.call(body);
}

// Sends both the hash the caller believes is current and the new one. A lost race is not an error
// here: it comes back as a MetadataSwap whose flag is false, so callers must check the flag as
// well as the expected.
std::expected<MetadataSwap, TransportError> RepositoryServiceHandle::repository_metadata_set_now(
    const RepositoryId& id, const MetadataHash& expected, const MetadataHash& next) {
  const std::string method = std::string(kService) + "RepositoryMetadataSet";
  std::function<std::expected<MetadataSwap, TransportError>(const ServiceClient&)> body =
      [&](const ServiceClient& client) {
        return run_call_body<MetadataSwap>(
            client, method,
            [&] {
              pb::RepositoryMetadataSetRequest request;
              request.set_id(raw(id));
              request.set_expected(raw(expected));
              request.set_metadata(raw(next));
              return request.SerializeAsString();
            },
            [&](std::string_view bytes) {
              return decode_metadata_swap(bytes, "RepositoryMetadataSetResponse", next);
            });
      };
  return core_.call(body);
}

namespace {
using Token = facilities::runtime::CancellationToken;
}  // namespace

// Copies the texts because the task may run after the caller's buffers are gone. Both brace lists
// are positional and differ in order: Owned puts the two ids first, while RepositoryCreateArgs has
// default_branch_id between description and default_branch_name. Swapping two texts would still
// compile.
CallTask<RemoteRepository> RepositoryServiceHandle::repository_create(
    const RepositoryCreateArgs& args) {
  struct Owned {
    RepositoryId id, default_branch_id;
    std::string name, description, default_branch_name, creator;
  } owned{args.id,
          args.default_branch_id,
          std::string(args.name),
          std::string(args.description),
          std::string(args.default_branch_name),
          std::string(args.creator)};
  // The task holds a plain `this`, as do the other tasks below, so the handle must outlive the
  // run. The args are rebuilt inside the lambda so that their views point at the captured strings.
  return CallTask<RemoteRepository>([this, owned = std::move(owned)](const Token&) {
    return repository_create_now(RepositoryCreateArgs{owned.id, owned.name, owned.description,
                                                      owned.default_branch_id,
                                                      owned.default_branch_name, owned.creator});
  });
}

CallTask<void> RepositoryServiceHandle::repository_delete(const RepositoryId& id) {
  return CallTask<void>([this, id](const Token&) { return repository_delete_now(id); });
}

CallTask<RemoteRepository> RepositoryServiceHandle::repository_get(
    std::optional<RepositoryId> id, std::optional<std::string_view> name) {
  // Direct initialization is needed, because a string_view converts to std::string only
  // explicitly; `= name` would not compile. A missing name stays nullopt and does not turn into an
  // empty one.
  std::optional<std::string> owned(name);
  return CallTask<RemoteRepository>([this, id, owned = std::move(owned)](const Token&) {
    return repository_get_now(id, owned ? std::optional<std::string_view>(*owned) : std::nullopt);
  });
}

CallTask<std::vector<RemoteRepository>> RepositoryServiceHandle::repository_list() {
  return CallTask<std::vector<RemoteRepository>>(
      [this](const Token&) { return repository_list_now(); });
}

CallTask<MetadataHash> RepositoryServiceHandle::repository_metadata_get(const RepositoryId& id) {
  return CallTask<MetadataHash>(
      [this, id](const Token&) { return repository_metadata_get_now(id); });
}

// The id and both hashes arrive as references and are captured by value, so the caller may change
// or drop them before the task runs.
CallTask<MetadataSwap> RepositoryServiceHandle::repository_metadata_set(
    const RepositoryId& id, const MetadataHash& expected, const MetadataHash& next) {
  return CallTask<MetadataSwap>([this, id, expected, next](const Token&) {
    return repository_metadata_set_now(id, expected, next);
  });
}

}  // namespace vorn::transport
