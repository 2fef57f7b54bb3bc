#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/file/unstage_files.hpp"
#include "vorn-revision/link/link_reset.hpp"

namespace vorn::revision::test {

// While it lives, the stage's and unstage's link services and the link folder sync are these
// recording ones (the link resets stay the real ones); they go back to none afterwards. One at
// a time per process.
class RecordingLinkServices {
 public:
  // One update of the staged link nodes: which operation, and the link map's entries then.
  struct Update {
    std::string operation;  // "stage" or "unstage"
    std::vector<std::string> link_paths;
    bool any_changed = false;
  };
  struct Sync {
    RepositoryId linked{};
    LinkRecordFields record;
    std::filesystem::path folder;
  };

  RecordingLinkServices();
  ~RecordingLinkServices();
  RecordingLinkServices(const RecordingLinkServices&) = delete;
  RecordingLinkServices& operator=(const RecordingLinkServices&) = delete;

  // Makes the next calls fail with this message (none: succeed).
  void fail_updates(std::optional<std::string> message);
  void fail_syncs(std::optional<std::string> message);

  std::vector<Update> updates() const;
  std::vector<Sync> syncs() const;

 private:
  std::expected<void, StateError> update(std::string operation, LinkStateMap& links);

  mutable std::mutex mu_;
  std::vector<Update> updates_;
  std::vector<Sync> syncs_;
  std::optional<std::string> update_failure_, sync_failure_;
};

}  // namespace vorn::revision::test
