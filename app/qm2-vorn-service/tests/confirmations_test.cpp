/*
 * Pins the exact wording of the undo and checkout questions, of the refusal for a revision off the
 * branch, and the slash form of paths. The functions get plain counts, flags and paths and need no
 * working copy. Whole strings are compared, so a change of wording, plural or blank line has to be
 * made here as well.
 */
#include "qm2-vorn-service/confirmations.hpp"

#include <gtest/gtest.h>

#include "qm2-vorn-service/actions/checkout.hpp"

namespace qm2::vorn_service {
namespace {

TEST(UndoConfirmation, OneSentenceThenTheCountOfDifferentPaths) {
  const std::string one = undo_confirmation_text(1, {}, {});
  EXPECT_EQ(one, "This will undo this revision by creating new changed files.");
  EXPECT_EQ(one.size(), 59u);
  // "art/rock.png" and "art//rock.png" are one path once normalized, so with notes.txt the two
  // lists hold 2 different files and not 3.
  EXPECT_EQ(undo_confirmation_text(3, {"art/rock.png", "notes.txt"}, {"art//rock.png"}),
            "This will undo 3 revisions by creating new changed files.\n\n2 files have changed "
            "since and will lose those changes.");
  // The same path twice in one list counts once, and a count of 1 changes the noun, the verb and
  // "that change" together.
  EXPECT_EQ(undo_confirmation_text(2, {}, {"a.txt", "a.txt"}),
            "This will undo 2 revisions by creating new changed files.\n\n1 file has changed "
            "since and will lose that change.");
  // "\" is a name character here: the two spellings are two files.
  EXPECT_EQ(undo_confirmation_text(1, {"art\\rock.png"}, {"art/rock.png"}),
            "This will undo this revision by creating new changed files.\n\n2 files have changed "
            "since and will lose those changes.");
  EXPECT_EQ(undo_confirmation_text(0, {}, {}),
            "This will undo 0 revisions by creating new changed files.");
}

TEST(ResetConfirmation, TheFourPartsInOrderAndTheRefusal) {
  const std::string single = checkout_question_text({});
  EXPECT_EQ(single.size(), 57u);
  // All parts at once fix their order: the pull sentence joins the first paragraph, then come the
  // removed revisions, then the lost changes.
  EXPECT_EQ(checkout_question_text({2, true, true}),
            "This will set all files in your project to this revision. You can go back to the "
            "latest state by pulling from the remote.\n\n2 unpushed revisions after it will be "
            "removed from this branch.\n\nAll your changed files will be lost.");
  const std::string refusal = vcs::display_vcs_error(revision_not_on_branch_error());
  EXPECT_EQ(refusal,
            "This revision is not on the current branch, so the branch cannot be reset to it.");
  EXPECT_EQ(refusal.size(), 80u);
}

TEST(SlashText, OnlyForwardSlashes) {
  EXPECT_EQ(slash_text("art\\props/rock.png"), "art/props/rock.png");
  EXPECT_EQ(slash_text("art/props/rock.png"), "art/props/rock.png");
  // The byte 0xff is not valid UTF-8 and becomes U+FFFD, while the backslash after it still turns
  // into a slash.
  EXPECT_EQ(slash_text(std::filesystem::path(std::string("bad\xff\\x"))), "bad\uFFFD/x");
}

}  // namespace
}  // namespace qm2::vorn_service
