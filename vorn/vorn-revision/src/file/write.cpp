/*
 * Restores one stored file to disk, either straight from a content address or by looking up a path
 * in a revision. Both routes settle the refusals first (no working tree, no right to write there,
 * a destination that may not be replaced) and touch the output last. File content goes into a
 * temporary file beside the output and is renamed over it, so a failure part-way leaves an earlier
 * file as it was. A successful write ends with an event that carries the output path. Errors of
 * the lower layers become a FileWriteError with a context message on the way out.
 */
#include "vorn-revision/file/write.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/temp_beside.hpp"
#include "vorn-io/whole_file.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/global_config.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/repository/access_services.hpp"
#include "vorn-revision/repository/user_paths.hpp"
#include "vorn-revision/util/fs/symlink_node.hpp"
#include "vorn-revision/util/fs/working_tree_ops.hpp"
#include "vorn-revision/util/path/path_utils.hpp"
#include "vorn-storage/defragment.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace fs = std::filesystem;
using es::FileWriteError;

namespace {

template <class T>
using Result = std::expected<T, FileWriteError>;

// The default argument is evaluated where context is called, so the recorded site is the step that
// failed and not this wrapper.
template <class T, class E>
Result<T> context(std::expected<T, E>&& r, const char* message,
                  std::source_location site = std::source_location::current()) {
  return es::with_context<FileWriteError>(std::move(r), message, site);
}

// A failure of another kind (an I/O or store error) with `message` as its context.
template <class E>
Result<void> fail_with(E error, const char* message,
                       std::source_location site = std::source_location::current()) {
  // with_context works on an expected, so the bare error is first wrapped in one that holds no
  // value.
  return es::with_context<FileWriteError>(std::expected<void, E>(std::unexpected(std::move(error))),
                                          message, site);
}

FileWriteError invalid_path(std::string_view text) {
  return FileWriteError::make(es::kinds::InvalidPath{std::string(text)});
}

Result<fs::path> worktree_of(const Repository& repository) {
  if (repository.worktree.empty()) {
    return std::unexpected(FileWriteError::make(
        es::kinds::FileNotFound{"repository context has no working-tree path"}));
  }
  return repository.worktree;
}

bool forced() {
  // Without a current execution context the call counts as not forced, so an existing file is
  // kept.
  auto ctx = current_execution_context();
  return ctx && ctx->globals.force;
}

Result<fs::path> absolute_output(const std::string& output) {
  auto absolute = absolute_path_in_context(output);
  if (!absolute) return std::unexpected(invalid_path(output));
  return *absolute;
}

// A folder at the output is never replaced, a file only when the call forces; a link there
// is replaced by the rename, never written through.
Result<void> check_destination(const fs::path& output) {
  // The metadata is that of the entry itself, so a link is judged as a link even when it points to
  // a folder. A missing entry is the ordinary good case; another lookup error stops the write.
  auto own = io::io_link_metadata(output);
  if (!own) {
    if (own.error().kind() == io::IoErrorKind::NotFound) return {};
    return fail_with(own.error(), "checking output destination");
  }
  // Tested ahead of the force flag, so a link is replaced even without force: only the link entry
  // goes, its target stays.
  if (own->is_symlink()) return {};
  if (own->is_dir()) return std::unexpected(invalid_path(output.string()));
  if (!forced()) return std::unexpected(invalid_path(output.string()));
  return {};
}

// The content at `address` into a temporary file beside `output`, then renamed over it.
Result<void> write_content(const Repository& repository, const es::Address& address,
                           std::uint64_t size, const fs::path& output, bool executable) {
  // The temporary file sits beside the output because a rename replaces a file in one step only
  // within one file system.
  auto made = io::io_create_temp_beside(output);
  if (!made) return fail_with(made.error(), "Failed to write file");
  const fs::path scratch = std::move(*made);
  // The result of the removal is dropped on purpose, so that the caller gets the error that caused
  // the cleanup. Each failing step after the temporary file exists has to call this before it
  // returns.
  auto cleanup = [&] { (void)io::io_remove_file(scratch); };
  // An empty file is made without asking the store, so the address is not used in this case.
  if (size == 0) {
    if (auto w = io::io_write_file(scratch, {}, false); !w) {
      cleanup();
      return fail_with(w.error(), "Failed to write file");
    }
  } else {
    storage::FileReadOptions options;
    options.write_in_place = true;  // the scratch file is the temporary one
    const StateReadOptions read = state_block_read_options(repository);
    options.sync_file = read.flags[6] != 0;
    auto written =
        storage::read_to_file(state_read_context(repository, read), address, scratch, options);
    if (!written) {
      cleanup();
      return fail_with(std::move(written.error()), "Failed to write file");
    }
  }
  // The mode is set before the rename, so the output never appears under its final name without
  // its executable bit.
  if (executable) {
    if (auto made_executable = set_file_executable(scratch, true); !made_executable) {
      cleanup();
      return fail_with(made_executable.error(), "Failed to write file");
    }
  }
  if (auto moved = io::io_rename(scratch, output); !moved) {
    cleanup();
    return fail_with(moved.error(), "Failed to write file");
  }
  return {};
}

// A link node comes back as the same link (its stored text), put over `output` by a rename.
Result<void> write_link(const Repository& repository, const es::Address& address,
                        const fs::path& output) {
  auto text = read_link_text(repository, address);
  if (!text) return fail_with(std::move(text.error()), "Failed to write file");
  if (auto put = io::io_replace_with_link(output, text->view()); !put)
    return fail_with(put.error(), "Failed to write file");
  return {};
}

void report_written(const fs::path& output) {
  // A path need not be valid UTF-8, and the plain dump of nlohmann::json throws on such a string
  // by default, hence the lossy dump.
  emit_context_event("fileWrite",
                     facilities::json::dump_lossy(nlohmann::json{{"path", output.string()}}));
}

Result<void> write_by_address(const Repository& repository, const FileWriteArgs& args) {
  // Only the failure matters here, since the access check below reads the working-tree path from
  // the repository itself.
  if (auto root = worktree_of(repository); !root) return std::unexpected(std::move(root.error()));
  // This precedes the parsing of the address, so a caller without the right to write is told so
  // even when the address is malformed too.
  if (auto ok = check_output_write_access(repository, args.output); !ok) return ok;
  auto address = es::parse_address(args.address);
  if (!address) {
    return std::unexpected(FileWriteError::make(es::kinds::InvalidAddress{args.address}));
  }
  auto output = absolute_output(args.output);
  if (!output) return std::unexpected(std::move(output.error()));
  if (auto ok = check_destination(*output); !ok) return ok;
  // Stored content carries no size of its own here: the reader learns it from the root.
  if (auto ok = write_content(repository, *address, 1, *output, false); !ok) return ok;
  report_written(*output);
  return {};
}

Result<void> write_from_revision(const SharedRepository& repository, const FileWriteArgs& args) {
  auto root = worktree_of(*repository);
  if (!root) return std::unexpected(std::move(root.error()));
  if (auto ok = check_output_write_access(*repository, args.output); !ok) return ok;
  auto ctx = current_execution_context();
  // A path given by the user is taken relative to the working directory of the call, or an empty
  // one when there is no execution context.
  auto relative =
      context(repository_relative_path(*root, args.path, ctx ? ctx->globals.working_directory : ""),
              "resolving user path");
  if (!relative) return std::unexpected(std::move(relative.error()));

  es::Hash address;
  // A revision named by the caller wins. Without one the current anchor supplies the address, and
  // a staged anchor, when there is one, replaces it.
  if (!args.revision.empty()) {
    auto resolved = resolve_revision_in_call(repository, args.revision);
    if (!resolved) {
      return std::unexpected(FileWriteError::make(es::kinds::RevisionNotFound{args.revision}));
    }
    address = *resolved;
  } else {
    auto current =
        context(load_current_anchor(*repository), "Failed to deserialize current revision anchor");
    if (!current) return std::unexpected(std::move(current.error()));
    address = current->revision;
    if (auto staged = load_staged_anchor(*repository); staged && *staged) address = **staged;
  }

  auto output = absolute_output(args.output);
  if (!output) return std::unexpected(std::move(output.error()));
  if (auto ok = check_destination(*output); !ok) return ok;

  auto state = context(read_state_data(state_content_address(address), *repository),
                       "Failed to deserialize state");
  if (!state) return std::unexpected(std::move(state.error()));
  // The error names the path relative to the repository, not the text the user typed.
  auto not_found = [&] {
    return std::unexpected(FileWriteError::make(es::kinds::FileNotFound{*relative}));
  };
  auto found = resolve_state_path(*relative, **state, *repository);
  // Both node 0 and kNoNode mean that the path led to nothing that can be written.
  if (!found || found->node == 0 || found->node == kNoNode) return not_found();
  // A path through a link names a node of the linked state.
  std::shared_ptr<const Repository> holder = repository;
  // holder and holding have to change together: the node number found is only meaningful in the
  // state it came from, read through the repository that owns that state.
  SharedState holding = *state;
  if (found->state != state_address(**state) || found->repository_id != repository->repository_id) {
    holder = open_linked_repository(repository, found->repository_id);
    auto linked = read_state_data(state_content_address(found->state), *holder);
    if (!linked) return not_found();
    holding = std::move(*linked);
  }
  auto node = load_state_node(*holding, *holder, found->node);
  // A link node must pass is_file() as well, because this test comes before the link test; a
  // folder ends as not found.
  if (!node || !node->is_file()) return not_found();
  if (node->is_symlink()) {
    if (auto ok = write_link(*holder, node_address(*node), *output); !ok) return ok;
  } else if (auto ok = write_content(*holder, node_address(*node), node->size, *output,
                                     (node->mode & kModeExecutable) != 0);
             !ok) {
    return ok;
  }
  report_written(*output);
  return {};
}

}  // namespace

// A context with a write token may write anywhere; without one only an output outside the working
// tree passes. Success is also returned for a path that cannot be made absolute, so a caller must
// resolve the path itself afterwards, as both routes do with absolute_output.
Result<void> check_output_write_access(const Repository& repository, const fs::path& output) {
  if (repository.write_token) return {};
  auto absolute = absolute_path_in_context(output);
  if (!absolute) return {};  // the path check that follows reports it
  // Decided on the folders as they are on disk: an output reached through a link into the
  // tree is inside. What cannot be resolved is refused rather than written unguarded.
  const std::optional<bool> inside =
      output_lands_inside(repository.worktree.lexically_normal(), absolute->lexically_normal());
  if (inside.value_or(true))
    return std::unexpected(FileWriteError::make(es::kinds::WriteRequired{}));
  return {};
}

// A content address takes precedence: when it is set, the path and revision arguments are not
// looked at.
Result<void> write_file_revision(const SharedRepository& repository, const FileWriteArgs& args) {
  if (!args.address.empty()) return write_by_address(*repository, args);
  return write_from_revision(repository, args);
}

}  // namespace vorn::revision
