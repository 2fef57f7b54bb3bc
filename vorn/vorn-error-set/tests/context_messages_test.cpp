/*
 * Checks the context messages that callers attach to errors, both fixed texts and templates that
 * take a hash, path or name. The fixed texts are compared directly; the templates are passed
 * through with_context and read back from the newest trace location, so the rendering is tested
 * along the route an error takes. The last two tests look at what attaching a context does to the
 * error's kind, code, trace and printed text.
 */
#include <gtest/gtest.h>

#include <string>

#include "vorn-error-set/context_messages.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-error-set/with_context.hpp"

namespace vorn::error_set {
namespace {

// Puts the error in a failed expected, converts it to Target with the message, and reads the last
// location, which is the one just pushed. The text is returned as a new string because the view
// belongs to the local result.
template <class Target, class Incoming>
std::string newest_context(Incoming e, const ContextMessage& message) {
  auto r =
      with_context<Target>(std::expected<void, Incoming>(std::unexpect, std::move(e)), message);
  return std::string(r.error().trace().locations().back().context.view());
}

// The comparison is exact, down to capitals and punctuation: the two "loading global config" texts
// differ just in their first letter, and the data store text ends in a full stop.
TEST(ContextMessagesTest, TextsAreKeptAsWritten) {
  EXPECT_EQ(context::realize::failed_to_synchornize_a_layer, "Failed to synchornize a layer");
  EXPECT_EQ(context::branch::failed_to_deserialize_revisions_state,
            "Failed to deserialize revisions state");
  EXPECT_EQ(context::repository_clone::couldnt_load_global_config, "Couldn't load global config");
  EXPECT_EQ(context::bare::loading_global_config, "loading global config");
  EXPECT_EQ(context::bare::loading_global_config_capitalized, "Loading global config");
  EXPECT_EQ(context::metadata::writing_metadata_local, "writing metadata (local)");
  EXPECT_EQ(context::store::failed_to_create_data_store_for_repository,
            "Failed to create data store for repository.");
}

TEST(ContextMessagesTest, TemplatesFormatTheirArguments) {
  Hash hash;
  // Setting the last of the 32 bytes puts its digits at the end: 62 zeros, then fe.
  hash.bytes[31] = 0xfe;
  const std::string digits = std::string(62, '0') + "fe";
  EXPECT_EQ(newest_context<CommitError>(StateError::make(kinds::NodeNotFound{}),
                                        context::commit::failed_deserializing_parent_state(hash)),
            "Failed deserializing parent state " + digits + " when weaving history");
  EXPECT_EQ(newest_context<RealizeError>(StateError::make(kinds::NodeNotFound{}),
                                         context::realize::failed_to_deserialize_state(hash)),
            "Failed to deserialize state " + digits);
  EXPECT_EQ(
      newest_context<UnstageError>(StateError::make(kinds::NodeNotFound{}),
                                   context::unstage::failed_to_deserialize_revision_state_of(hash)),
      "Failed to deserialize revision state " + digits);
  std::string path = "dir/file.bin";
  EXPECT_EQ(newest_context<StageError>(StateError::make(kinds::NodeNotFound{}),
                                       context::stage::invalid_path(path)),
            "Invalid path dir/file.bin");
  EXPECT_EQ(newest_context<RepositoryCloneError>(
                PathError::make(kinds::InvalidPath{"v"}),
                context::repository_clone::failed_to_load_view(std::string_view("art"))),
            "Failed to load view art");
}

TEST(ContextMessagesTest, FileResetIntoItselfKeepsTheKind) {
  auto e = FileResetError::make(kinds::LinkPathNotFound{"a"});
  std::string path = "a/b";
  // Source and target are the same set, so the kind stays. The trace then has two locations: the
  // one recorded by make, without this context, and the one pushed here.
  auto r =
      with_context<FileResetError>(std::expected<void, FileResetError>(std::unexpect, std::move(e)),
                                   context::file_reset::failed_resetting_an_existing_path(path));
  EXPECT_EQ(r.error().kind(), Kind::LinkPathNotFound);
  EXPECT_EQ(r.error().trace().locations().size(), 2u);
  EXPECT_EQ(r.error().trace().locations().back().context.view(),
            "Failed resetting an existing path: a/b");
}

TEST(ContextMessagesTest, LoginFailureOfTokenStorageIsInternal) {
  // A TracedInternal has no kind that the login set could keep, so the result is Internal with
  // code -1, and the context is put in front of its message.
  auto stored = with_context<AuthLoginError>(
      std::expected<void, TracedInternal>(std::unexpect,
                                          TracedInternal::from_message("keyring unavailable")),
      context::auth_login::storing_user_token);
  EXPECT_EQ(stored.error().code(), -1);
  EXPECT_EQ(stored.error().to_string(), "storing user token: keyring unavailable");
  // NotAuthenticated is declared by both sets, so it arrives as itself and reports its own code,
  // 12, in place of -1.
  auto polled = with_context<AuthLoginError>(
      std::expected<void, RemoteConnectionError>(
          std::unexpect, RemoteConnectionError::make(kinds::NotAuthenticated{})),
      context::auth_login::polling_auth_session);
  EXPECT_EQ(polled.error().code(), 12);
}

}  // namespace
}  // namespace vorn::error_set
