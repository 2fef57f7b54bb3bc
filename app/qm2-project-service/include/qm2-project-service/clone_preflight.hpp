#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm2::project_service {

// Makes the stored sign-in token for a remote fresh; the failure text.
using EnsureFresh = std::function<std::expected<bool, std::string>(std::string_view remote)>;

// Which of a Vorn repository's files already exist in `target`, when a clone into it would
// fail because of them: the repository's files are listed through a bare clone into a private
// scratch folder (made with mkdtemp, mode 0700, below $TMPDIR or /tmp, removed afterwards
// without following links), those present in `target` are kept, and a dry-run clone into
// `target` decides: it succeeds, none; it fails, the kept paths, with "/" separators, in
// listing order. The dry run writes nothing into `target` (a marker in `marker_dir` keeps a
// clone into it out meanwhile), so the folder is left as it was. A remote that is not a Vorn address,
// a target that does not exist or is empty, and every failure give none; a failure leaves the
// warning "vorn clone preflight could not run (continuing): " with its text, a failed token
// refresh "vorn ensure_fresh before clone preflight failed (continuing): " with its text.
// Blocking.
std::vector<std::string> run_clone_preflight(std::string_view url,
                                             const std::filesystem::path& target,
                                             const std::filesystem::path& marker_dir,
                                             const EnsureFresh& ensure_fresh);

}  // namespace qm2::project_service
