/*
 * Reads named streams out of a compound file held in memory, using libgsf. open wraps the caller's
 * bytes without copying them and parses the container; has_stream and read_stream then both
 * resolve a path through child_at, which hands back a reference they must release. Library errors
 * and impossible sizes come back as text in std::expected. State owns the two libgsf objects for
 * as long as the CompoundFile lives.
 */
#include "compound_file.hpp"

#include <gsf/gsf.h>

#include <mutex>

namespace qm2::file_metadata {

namespace {

void init_gsf_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    gsf_init();
    // The reader's complaints about damaged files are not ours to print: the caller gets
    // the failure as a value.
    for (const char* domain : {"libgsf", "libgsf:msole"}) {
      // Handlers are registered per log domain for the whole process, so these messages are
      // silenced for other users of libgsf too.
      g_log_set_handler(
          domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
          [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    }
  });
}

// Takes ownership of the error and frees it, so the text is copied first. The fallback serves when
// the library reports no error or one without a message.
std::string take_error(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// The child at `path` (names below the root), or null. The caller unrefs it.
GsfInput* child_at(GsfInfile* root, std::string_view path) {
  if (path.empty() || path.front() != '/') return nullptr;
  path.remove_prefix(1);
  GsfInfile* dir = root;
  // The loop releases dir on each pass. This extra reference keeps it from using up the one State
  // holds on the root.
  g_object_ref(dir);
  while (true) {
    const auto slash = path.find('/');
    const std::string name(path.substr(0, slash));
    // An empty name comes from \"/\", a doubled slash or a trailing one, as in \"/A/\"; such paths
    // match nothing.
    if (name.empty()) {
      g_object_unref(dir);
      return nullptr;
    }
    GsfInput* child = gsf_infile_child_by_name(dir, name.c_str());
    g_object_unref(dir);
    if (!child || slash == std::string_view::npos) return child;
    // A name in the middle of the path must be something that can have children.
    if (!GSF_IS_INFILE(child)) {
      g_object_unref(child);
      return nullptr;
    }
    dir = GSF_INFILE(child);
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

struct CompoundFile::State {
  GsfInput* memory = nullptr;
  GsfInfile* root = nullptr;
  std::size_t container_size = 0;
  // The container goes before the input it reads from. Either may be null when open fails halfway.
  ~State() {
    if (root) g_object_unref(root);
    if (memory) g_object_unref(memory);
  }
};

CompoundFile::CompoundFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here and not in the header because unique_ptr needs the complete State to destroy it.
CompoundFile::CompoundFile(CompoundFile&&) noexcept = default;
CompoundFile& CompoundFile::operator=(CompoundFile&&) noexcept = default;
CompoundFile::~CompoundFile() = default;

std::expected<CompoundFile, std::string> CompoundFile::open(std::span<const std::uint8_t> bytes) {
  init_gsf_once();
  auto state = std::make_unique<State>();
  state->container_size = bytes.size();
  // The reader only reads through this input; it never writes to the bytes.
  state->memory = gsf_input_memory_new(const_cast<guint8*>(bytes.data()),
                                       static_cast<gsf_off_t>(bytes.size()), FALSE);
  if (!state->memory) return std::unexpected(std::string("cannot read the bytes"));
  GError* error = nullptr;
  state->root = gsf_infile_msole_new(state->memory, &error);
  if (!state->root) return std::unexpected(take_error(error, "not a compound file"));
  if (error) g_error_free(error);
  return CompoundFile(std::move(state));
}

bool CompoundFile::has_stream(std::string_view path) const {
  GsfInput* child = child_at(state_->root, path);
  if (!child) return false;
  g_object_unref(child);
  return true;
}

std::optional<std::expected<std::vector<std::uint8_t>, std::string>> CompoundFile::read_stream(
    std::string_view path) const {
  GsfInput* child = child_at(state_->root, path);
  if (!child) return std::nullopt;
  std::expected<std::vector<std::uint8_t>, std::string> result;
  const gsf_off_t size = gsf_input_size(child);
  // child_at can also land on a directory, which reports zero or more children; a plain stream
  // reports -1. The input's type alone does not tell them apart.
  if (GSF_IS_INFILE(child) && gsf_infile_num_children(GSF_INFILE(child)) >= 0) {
    result = std::unexpected(std::string("not a stream: ") + std::string(path));
  } else if (size < 0 || static_cast<std::uint64_t>(size) > state_->container_size) {
    result = std::unexpected(std::string("stream is larger than the file: ") + std::string(path));
  } else {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
    if (size > 0 && !gsf_input_read(child, static_cast<std::size_t>(size), data.data())) {
      result = std::unexpected(std::string("cannot read stream ") + std::string(path));
    } else {
      result = std::move(data);
    }
  }
  g_object_unref(child);
  return result;
}

}  // namespace qm2::file_metadata
