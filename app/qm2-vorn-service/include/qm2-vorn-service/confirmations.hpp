#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The body of the question asked before revisions are undone, and the path text the restore
// compares by. (The reset's question is checkout_question_text, actions/checkout.hpp.)
namespace qm2::vorn_service {

// "This will undo this revision by creating new changed files." for one revision, else "This
// will undo <count> revisions by creating new changed files."; then, when the paths changed
// since the revisions (`changed_since`) and the local changes (`local_changes`) hold n > 0
// different paths (compared as paths, component by component at "/"), a blank line and "1 file
// has changed since and will lose that change." or "<n> files have changed since and will lose
// those changes.".
std::string undo_confirmation_text(std::uint64_t count,
                                   const std::vector<std::string>& changed_since,
                                   const std::vector<std::string>& local_changes);

// The path's text (invalid sequences replaced) with every "\" turned into "/".
std::string slash_text(const std::filesystem::path& path);

}  // namespace qm2::vorn_service
