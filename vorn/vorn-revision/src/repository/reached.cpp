#include "vorn-revision/repository.hpp"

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

}  // namespace vorn::revision
