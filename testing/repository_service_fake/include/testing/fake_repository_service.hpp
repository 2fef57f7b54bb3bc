/*
 * Answers repository calls from memory, for tests that need a remote without a network. Each
 * override settles what its answer will be when it is called, by copying the current settings into
 * the returned task, so later changes to them do not reach tasks already handed out. Creating and
 * looking up are independent: a create is recorded for the test to inspect but does not become the
 * repository that a get finds.
 */
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "vorn-transport/repository_client.hpp"

namespace testing_support {

// A remote's repository service in memory: knows at most one repository (looked up by id),
// records creations (name, default branch id, creator, description) and can refuse them.
// The other calls fail.
struct FakeRepositoryService : vorn::transport::RepositoryClient {
  using RemoteRepository = vorn::transport::RemoteRepository;
  using RepositoryId = vorn::transport::RepositoryId;
  using TransportError = vorn::transport::TransportError;
  template <class T>
  using CallTask = vorn::transport::CallTask<T>;

  std::optional<RemoteRepository> known;
  std::atomic<int> asks{0};
  std::atomic<bool> refuse{false};
  // Guards `created` only. A test that reads the list while calls may still run has to hold it
  // too.
  std::mutex mu;
  struct Creation {
    std::string name;
    RepositoryId default_branch{};
    std::string creator;
    std::string description;
  };
  std::vector<Creation> created;

  template <class T>
  static CallTask<T> fail() {
    return CallTask<T>([](const auto&) -> std::expected<T, TransportError> {
      return std::unexpected(vorn::transport::transport_error_internal("not used"));
    });
  }
  CallTask<RemoteRepository> repository_create(
      const vorn::transport::RepositoryCreateArgs& a) override {
    {
      std::lock_guard l(mu);
      // Recorded before `refuse` is looked at, so a refused create appears here as well. The
      // strings are copies and outlive the caller's arguments.
      created.push_back({std::string(a.name), a.default_branch_id, std::string(a.creator),
                         std::string(a.description)});
    }
    const bool no = refuse;
    RemoteRepository r{std::string(a.name), a.id, {}};
    return CallTask<RemoteRepository>(
        [no, r](const auto&) -> std::expected<RemoteRepository, TransportError> {
          if (no) {
            return std::unexpected(TransportError::make(vorn::error_set::kinds::NotAuthorized{}));
          }
          return r;
        });
  }
  CallTask<void> repository_delete(const RepositoryId&) override { return fail<void>(); }
  CallTask<RemoteRepository> repository_get(std::optional<RepositoryId> id,
                                            std::optional<std::string_view>) override {
    // Counts calls to this method, not runs of the returned task.
    ++asks;
    std::optional<RemoteRepository> k = known;
    return CallTask<RemoteRepository>(
        [k, id](const auto&) -> std::expected<RemoteRepository, TransportError> {
          // An empty `id` never equals a stored one, so a query by name alone answers NotFound
          // even when `known` is set.
          if (k && id == k->id) return *k;
          return std::unexpected(TransportError::make(vorn::error_set::kinds::NotFound{}));
        });
  }
  CallTask<std::vector<RemoteRepository>> repository_list() override {
    return fail<std::vector<RemoteRepository>>();
  }
  CallTask<vorn::transport::MetadataHash> repository_metadata_get(const RepositoryId&) override {
    return fail<vorn::transport::MetadataHash>();
  }
  CallTask<vorn::transport::MetadataSwap> repository_metadata_set(
      const RepositoryId&, const vorn::transport::MetadataHash&,
      const vorn::transport::MetadataHash&) override {
    return fail<vorn::transport::MetadataSwap>();
  }
};

}  // namespace testing_support
