#include "vorn-revision/repository.hpp"

#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/repository/derived_handles.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;

namespace {

SharedRepository reached(const Repository& parent, const RepositoryId& id, bool link) {
  ConnectionResult outcome =
      parent.connection ? parent.connection->connection()
                        : std::unexpected(es::RemoteConnectionError::make(es::kinds::NoRemote{}));
  if (outcome) {
    const RemoteConnector connector = remote_connector();
    if (connector.connect_same_remote) {
      outcome = connector.connect_same_remote(*outcome, id);
    } else {
      outcome = std::unexpected(es::traced_error_from_message<es::RemoteConnectionError>(
          "no connection layer is registered"));
    }
  }
  auto r = std::make_shared<Repository>(parent);
  r->repository_id = id;
  r->connection = ConnectionSlot::resolved(std::move(outcome));
  // Storage sessions belong to one repository id: the parent's (set up front or remembered)
  // would read and write under the parent's partition.
  r->remote_storage = nullptr;
  r->session_slot = make_storage_session_slot();
  r->word_a = 0;
  r->word_b = ~std::uint64_t{0};
  r->link = link;
  r->layer = !link;
  return r;
}

}  // namespace

SharedRepository linked_repository_handle(const Repository& parent, const RepositoryId& id) {
  return reached(parent, id, true);
}

SharedRepository layer_repository_handle(const Repository& parent, const RepositoryId& id) {
  return reached(parent, id, false);
}

std::pair<Layer, SharedRepository> open_layer_repository(Layer layer, SharedRepository parent) {
  SharedRepository derived = layer_repository_handle(*parent, layer.repository);
  parent.reset();
  return {std::move(layer), std::move(derived)};
}

std::expected<LinkGroupRepository, es::StateError> open_link_group_repository(
    std::vector<LinkRecord> links, std::string prefix, SharedState state, SharedRepository parent,
    RepositoryId repository_id) {
  if (links.empty()) {
    return std::unexpected(es::StateError::from_message("link group without links"));
  }
  const LinkRecordFields first = LinkRecordFields::of(links.front());
  // An unresolvable link node still gets its group opened, at the empty path.
  auto node_path = resolve_node_path(*state, *parent, first.local_node);
  std::string path = node_path ? std::move(*node_path) : std::string();
  if (!prefix.empty()) path = prefix + "/" + path;
  LinkGroupRepository out;
  out.path = std::move(path);
  out.repository = linked_repository_handle(*parent, repository_id);
  out.repository_id = repository_id;
  out.revision = first.signature;
  return out;
}

}  // namespace vorn::revision
