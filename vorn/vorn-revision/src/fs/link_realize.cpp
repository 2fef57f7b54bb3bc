/*
 * Realizes an added link and passes each realized change on to staging. realize_added_link
 * resolves the link's target to a repository handle of its own, connects, opens a session, reads
 * the target state and starts a linked operation, then hands all of it to an installed writer.
 * That writer is shared by the whole process and has to be installed before a link is realized, or
 * the realization fails. The object from realized_change_staging is the route by which a
 * realization reaches both steps.
 */
#include "vorn-revision/fs/link_realize.hpp"

#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "facilities/text/hex.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/fs/stage_realized.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/immutable/remote_session.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/util/path/path_utils.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
using es::RealizeError;

namespace {

// Guards installed_writer, which may be replaced on one thread while another realizes a link.
std::mutex writer_mu;
LinkTreeWriter installed_writer;

// Hands out a copy made under the lock, so the writer runs with the mutex released and a
// replacement installed meanwhile does not touch a call under way.
LinkTreeWriter current_writer() {
  std::lock_guard lock(writer_mu);
  return installed_writer;
}

class LinkAndStageRealizer final : public RealizeStaging {
 public:
  RealizeResult realize_link(const RealizeContext& context, const StateNode& node,
                             const NodeChange& change) override {
    return realize_added_link(context, node, change);
  }
  RealizeResult stage_change(const RealizeContext& context, const StateNode& node,
                             const NodeChange& change) override {
    auto staged = stage_realized_change(context.staged_state, change, node, context.mark_merged);
    if (!staged) return std::unexpected(es::convert<RealizeError>(std::move(staged.error())));
    return {};
  }
};

}  // namespace

void set_link_tree_writer(LinkTreeWriter writer) {
  std::lock_guard lock(writer_mu);
  installed_writer = std::move(writer);
}

RealizeResult realize_added_link(const RealizeContext& context, const StateNode& node,
                                 const NodeChange& change) {
  const Repository& parent = *change.to.repository;
  const LinkTarget target = LinkTarget::of(node);
  // A handle of its own for every sync: the provider's linked operations are keyed by it.
  SharedRepository linked = linked_repository_handle(parent, target.repository);

  // A handle without a connection becomes a NoRemote error here, so it leaves with the same
  // context message as a connection that failed.
  auto connection = es::with_context<RealizeError>(
      linked->connection ? linked->connection->connection()
                         : ConnectionResult(std::unexpected(
                               es::RemoteConnectionError::make(es::kinds::NoRemote{}))),
      "Failed to connect to link remote");
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto session =
      es::with_context<RealizeError>(open_immutable_remote_session(call_session_key(), *linked),
                                     "Failed to connect to link remote");
  if (!session) return std::unexpected(std::move(session.error()));

  // The state is read through the linked handle, since the target address belongs to that
  // repository and not to the parent.
  auto state = read_state_data(state_content_address(target.state_address), *linked);
  if (!state) {
    return std::unexpected(RealizeError::with_context(
        std::move(state.error()),
        fmt::format("Failed to deserialize state {}",
                    facilities::text::hex_encode(target.state_address.bytes))));
  }

  // The folder is resolved against the parent, because the link's path is a path in the parent's
  // working tree.
  auto folder = working_tree_path(parent, change.path);
  if (!folder) return std::unexpected(es::convert<RealizeError>(std::move(folder.error())));

  auto operation = context.provider->linked_operation(linked);
  if (!operation) {
    return std::unexpected(RealizeError::with_context(
        std::move(operation.error()), "Failed starting operation in linked repository"));
  }

  LinkTreeWriter writer = current_writer();
  if (!writer) {
    return std::unexpected(RealizeError::with_context(
        RealizeError::from_message("Link tree writing is not available"), "Failed to sync link"));
  }
  LinkTreeRequest request;
  request.folder = std::move(folder->first);
  request.path = change.path;
  request.linked = linked;
  request.state = std::move(*state);
  request.operation = std::move(*operation);
  request.session = std::move(*session);
  request.first_child = target.node;
  if (auto written = writer(request); !written) {
    return std::unexpected(
        RealizeError::with_context(std::move(written.error()), "Failed to sync link"));
  }
  return {};
}

// Built on the first call and shared by later ones; the initialization of a local static is
// thread-safe.
std::shared_ptr<RealizeStaging> realized_change_staging() {
  static const std::shared_ptr<RealizeStaging> staging = std::make_shared<LinkAndStageRealizer>();
  return staging;
}

}  // namespace vorn::revision
