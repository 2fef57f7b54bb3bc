/*
 * Sends feedback messages and onboarding answers to webhooks, where any status outside 200 to 299
 * counts as failure. A feedback message can carry a screenshot and a zip of the logs; if
 * collecting either fails, a warning is logged and the message goes out without it. The zip is
 * built in memory: zip_logs_folder opens it, add_folder walks the tree, and log_file_sort_key
 * decides which files go in and in what order. The screenshot comes from a function that
 * set_main_window_capture must have stored beforehand.
 */
#include "desktop/feedback.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

#include <facilities/text/utf8_lossy.hpp>
#include <facilities/text/white_space.hpp>
#include <qm2-logging/command_run.hpp>
#include <qm2-logging/event.hpp>
#include <qm2-telemetry/telemetry.hpp>
#include <qm2-telemetry/webhook.hpp>

#include "desktop/app_state.hpp"
#include "desktop/builtin_commands.hpp"
#include "desktop/call.hpp"
#include "facilities/json/lossy_dump.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace lg = qm2::logging;
namespace hook = qm2::telemetry;
using Result = std::expected<nlohmann::ordered_json, std::string>;

namespace {

constexpr const char* kTarget = "qm2_desktop::commands::feedback";
// Counts bytes before compression, and separately for each folder: a subfolder starts with its own
// 2 MiB, so the whole archive may hold more.
constexpr std::uint64_t kFolderBudget = 2 * 1024 * 1024;
// The logs folder itself is depth 0. A folder at depth 65 fails the whole archive instead of being
// skipped.
constexpr int kMaxFolderDepth = 64;
// What a rejected answer's body may put in the log.
constexpr std::size_t kLoggedBodyLimit = 4096;
// The operating system the hooks are told about.
constexpr const char* kOs = "linux";

std::mutex g_capture_mutex;
MainWindowCapture g_capture;

std::expected<std::string, std::string> feedback_screenshot_png(facilities::webview::App* app) {
  MainWindowCapture capture;
  {
    // The function is copied under the lock and called after it is released, so a slow capture
    // does not block set_main_window_capture.
    std::lock_guard lock(g_capture_mutex);
    capture = g_capture;
  }
  if (!capture) return std::unexpected(std::string("screen capture is not available"));
  return capture(app);
}

std::string errno_text(int err) { return std::strerror(err); }

// Changes only A to Z, whatever the locale; the bytes of UTF-8 characters stay as they are.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// False for empty text, so a name that ends in a bare dot or dash does not count as numbered.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads at most `size` bytes: a log that grows while we read does not grow the archive.
std::expected<std::string, std::string> read_prefix(const fs::path& path, std::uint64_t size) {
  // O_NOFOLLOW makes the open fail if the file has become a symbolic link since add_folder looked
  // at it. O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected("open " + path.string() + ": " + errno_text(errno));
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(errno_text(err));
    }
    // End of file before `size` bytes: the file shrank after it was measured. The resize below
    // cuts off the unused zero bytes.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(done);
  return out;
}

struct Archive {
  zip_source_t* source = nullptr;
  zip_t* zip = nullptr;
  // Entry bytes stay alive until the archive is finished.
  std::vector<std::unique_ptr<std::string>> held;
  // The archive goes before the source it writes to. `held` is destroyed only after this body has
  // run, so the entry bytes outlast zip_discard.
  ~Archive() {
    if (zip) zip_discard(zip);
    if (source) zip_source_free(source);
  }
  std::string error() const { return zip ? zip_strerror(zip) : "archive error"; }
};

// Recurses into subfolders while scanning but adds this folder's own files only after sorting
// them, so entries from deeper folders come first in the zip. A folder that cannot be opened fails
// the whole archive.
std::expected<void, std::string> add_folder(Archive& archive, const fs::path& base,
                                            const fs::path& folder, int depth) {
  if (depth > kMaxFolderDepth) return std::unexpected("read " + folder.string() + ": too deep");
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected("read " + folder.string() + ": " + ec.message());
  struct Candidate {
    std::string entry;
    std::uint64_t key;
    fs::path path;
  };
  std::vector<Candidate> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const fs::directory_entry& e = *it;
    // Looks at the entry itself, not at a link's target. Skipping links keeps the walk inside the
    // tree and free of loops.
    const fs::file_status status = e.symlink_status(ec);
    if (ec) return std::unexpected(ec.message());
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      if (auto sub = add_folder(archive, base, e.path(), depth + 1); !sub) return sub;
      continue;
    }
    auto key = log_file_sort_key(e.path().filename().string());
    if (!key) continue;
    const std::string full = e.path().string();
    // With base /d/logs, the file /d/logs/a/b.log is stored as a/b.log. The base must come without
    // a trailing slash, or the doubled slash would match nothing.
    const std::string prefix = base.string() + "/";
    if (full.rfind(prefix, 0) != 0) return std::unexpected(std::string("prefix not found"));
    std::string entry = facilities::text::utf8_lossy(full.substr(prefix.size()));
    std::replace(entry.begin(), entry.end(), '\\', '/');
    candidates.push_back({std::move(entry), *key, e.path()});
  }
  // Low keys use the budget first: app.log (0), then app.1.log (1), with .txt files last. The path
  // breaks ties because two different file names can become the same entry name after the lossy
  // decoding and the slash replacement.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.entry != b.entry) return a.entry < b.entry;
    return a.path < b.path;
  });
  std::uint64_t budget = kFolderBudget;
  for (const auto& c : candidates) {
    struct stat st {};
    // A file that has vanished since the scan, or is empty, is left out without an error.
    if (::lstat(c.path.c_str(), &st) != 0 || st.st_size <= 0) continue;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Stops rather than skips. After a file of 1,500,000 bytes, 597,152 remain; a next file of
    // 700,000 ends the folder, and even a tiny one after it is left out.
    if (size > budget) break;
    budget -= size;
    auto bytes = read_prefix(c.path, size);
    if (!bytes) return std::unexpected(bytes.error());
    // zip_source_buffer keeps a pointer instead of copying, and the bytes are read as late as
    // zip_close. Each string has its own allocation, so its data stays put when the vector grows.
    archive.held.push_back(std::make_unique<std::string>(std::move(*bytes)));
    const std::string& data = *archive.held.back();
    zip_source_t* src = zip_source_buffer(archive.zip, data.data(), data.size(), 0);
    if (!src) return std::unexpected(archive.error());
    const zip_int64_t index = zip_file_add(archive.zip, c.entry.c_str(), src, ZIP_FL_ENC_UTF_8);
    // The archive takes over the source only when the add succeeds; after a failure it still has
    // to be freed here.
    if (index < 0) {
      zip_source_free(src);
      return std::unexpected(archive.error());
    }
    // The index addresses the new entry for the settings below. The Unix mode sits in the upper 16
    // bits of the attributes: 0100644 is a regular file that its owner can write and others can
    // read.
    const auto i = static_cast<zip_uint64_t>(index);
    // 1980-01-01 00:00:00 in DOS form: date (0 << 9) | (1 << 5) | 1, time 0.
    if (zip_set_file_compression(archive.zip, i, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_dostime(archive.zip, i, 0, (1 << 5) | 1, 0) != 0 ||
        zip_file_set_external_attributes(archive.zip, i, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0)
      return std::unexpected(archive.error());
  }
  return {};
}

void warn(const std::string& message, std::vector<lg::Field> fields) {
  fields.insert(fields.begin(), {"message", message});
  lg::emit(kTarget, lg::Level::Warn, fields);
}

}  // namespace

void set_main_window_capture(MainWindowCapture capture) {
  std::lock_guard lock(g_capture_mutex);
  g_capture = std::move(capture);
}

// Gives a file's place in the archive, or nothing if it is to be left out. Case is ignored:
// "app.log" gives 0, "App.3.LOG" gives 3, and "notes.txt" gives the highest value, so it sorts
// last. A stem that ends in a dash and digits is left out, such as "app-2.log".
std::optional<std::uint64_t> log_file_sort_key(const std::string& file_name) {
  const std::string name = lower_ascii(file_name);
  if (name.ends_with(".txt")) return std::numeric_limits<std::uint64_t>::max();
  if (!name.ends_with(".log")) return std::nullopt;
  std::string stem = name.substr(0, name.size() - 4);
  std::uint64_t key = 0;
  if (const auto dot = stem.rfind('.');
      dot != std::string::npos && all_digits(stem.substr(dot + 1))) {
    const std::string digits = stem.substr(dot + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), key);
    // Digits that do not fit in 64 bits leave the file out instead of giving it a wrong place.
    if (ec != std::errc()) return std::nullopt;
    // The number is cut off so that the dash test sees what stood before it: "app-2.5.log" becomes
    // "app-2" and is left out.
    stem.resize(dot);
  }
  if (const auto dash = stem.rfind('-');
      dash != std::string::npos && all_digits(stem.substr(dash + 1)))
    return std::nullopt;
  return key;
}

std::expected<std::string, std::string> zip_logs_folder(const fs::path& logs) {
  Archive archive;
  zip_error_t error;
  zip_error_init(&error);
  archive.source = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!archive.source) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  archive.zip = zip_open_from_source(archive.source, ZIP_TRUNCATE, &error);
  if (!archive.zip) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  zip_error_fini(&error);
  // The open archive owns the first reference, and zip_close gives it up. This second one keeps
  // the buffer alive for reading the finished zip; ~Archive releases it.
  zip_source_keep(archive.source);
  if (auto added = add_folder(archive, logs, logs, 0); !added)
    return std::unexpected(added.error());
  if (zip_close(archive.zip) != 0) return std::unexpected(archive.error());
  // A successful zip_close has freed the handle, so the destructor must not discard it again.
  // After a failed close the handle is still valid, which the error text above relies on.
  archive.zip = nullptr;
  zip_stat_t st;
  if (zip_source_stat(archive.source, &st) != 0 || zip_source_open(archive.source) != 0)
    return std::unexpected(std::string("archive buffer unreadable"));
  std::string out(static_cast<std::size_t>(st.size), '\0');
  const zip_int64_t n = zip_source_read(archive.source, out.data(), out.size());
  zip_source_close(archive.source);
  // A short read is an error too, so a truncated zip is not returned.
  if (n < 0 || static_cast<std::size_t>(n) != out.size())
    return std::unexpected(std::string("archive buffer unreadable"));
  return out;
}

Result body_send_feedback(Call& call) {
  std::string email;
  if (auto it = call.args.find("email"); it != call.args.end() && it->is_string())
    email = it->get<std::string>();
  // Checked before the operation starts, so a refusal leaves no entry in the registry. The trimmed
  // text is used only for this test; the address is sent as typed.
  if (facilities::text::trim_white_space(email).empty())
    return std::unexpected(std::string("an email address is required"));
  auto handle = event_handle(call);
  auto& registry = *call.state->operations;
  auto spec =
      qm2::operations::new_operation_spec("feedback", "Sending message", facilities::text::Uuid{},
                                          "", qm2::operations::OperationIcon::builtin("mail"));
  // The returns after this point close the operation first, with op_fail or op_finish. A new early
  // return has to do the same, or the operation stays open.
  const std::string id = registry.op_start(*handle, spec).first;
  auto step = [&](const char* text) {
    qm2::operations::OperationUpdate update;
    update.description = std::optional<std::string>(text);
    registry.op_progress(*handle, id, update);
  };

  std::optional<std::string> image;
  if (call.args.at("attachScreenshot").get<bool>()) {
    step("Taking a screenshot");
    if (auto png = feedback_screenshot_png(call.app); png)
      image = std::move(*png);
    else
      warn("failed to capture screenshot for feedback, sending without", {{"error", png.error()}});
  }
  std::optional<std::string> logs;
  if (call.args.at("attachLogs").get<bool>()) {
    step("Collecting logs");
    if (auto zip = zip_logs_folder(call.state->data_dir / "logs"); zip)
      logs = std::move(*zip);
    else
      warn("failed to zip logs for feedback, sending without", {{"error", zip.error()}});
  }
  step("Uploading");
  std::vector<hook::FormPart> parts{{"email", email, {}, {}},
                                    {"subject", call.args.at("subject").get<std::string>(), {}, {}},
                                    {"message", call.args.at("message").get<std::string>(), {}, {}},
                                    {"app_version", kProductVersion, {}, {}},
                                    {"os", kOs, {}, {}}};
  if (logs) parts.push_back({"logs", std::move(*logs), "logs.zip", "application/zip"});
  if (image) parts.push_back({"screenshot", std::move(*image), "screenshot.png", "image/png"});
  auto [body, type] = hook::multipart_form(parts);
  auto reply = hook::post_webhook(hook::webhook_url(default_server_url(), "feedback"),
                                  std::move(body), type);
  std::optional<std::string> failure;
  // Without a reply there is only the transport error to report. With a bad status the answer's
  // body is logged as well, made valid UTF-8 and shortened, while the caller gets just the status.
  if (!reply) {
    failure = "failed to send feedback: " + reply.error();
  } else if (reply->status < 200 || reply->status > 299) {
    warn("feedback webhook rejected",
         {{"status", reply->status},
          {"body",
           lg::truncate_for_log(facilities::text::utf8_lossy(reply->body), kLoggedBodyLimit)}});
    failure = "feedback webhook returned " + hook::http_status_text(reply->status);
  }
  if (failure) {
    registry.op_fail(*handle, id, *failure);
    return std::unexpected(*failure);
  }
  registry.op_finish(*handle, id);
  // Counted only after a successful send, and only if the call carries telemetry.
  if (call.telemetry)
    hook::telemetry_track(*call.telemetry, "feedback_sent", nlohmann::json::object());
  return nullptr;
}

// A text answer that is missing or not a string is sent as an empty one. getUpdates has no such
// fallback: at() throws when it is absent, before anything is posted. There is no operation to
// update here, so a failure shows only in the returned error.
Result body_send_onboarding(Call& call) {
  auto text = [&](const char* key) {
    auto it = call.args.find(key);
    return it != call.args.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  nlohmann::ordered_json answers;
  answers["email"] = std::string(facilities::text::trim_white_space(text("email")));
  answers["heard_from"] = text("heardFrom");
  answers["heard_from_other"] = text("heardFromOther");
  answers["usage"] = text("usage");
  answers["get_updates"] = call.args.at("getUpdates").get<bool>();
  answers["app_version"] = kProductVersion;
  answers["os"] = kOs;
  auto reply = hook::post_webhook(hook::webhook_url(default_server_url(), "onboarding"),
                                  facilities::json::dump_lossy(answers), "application/json");
  if (!reply) return std::unexpected("failed to send onboarding answers: " + reply.error());
  if (reply->status < 200 || reply->status > 299) {
    warn("onboarding webhook rejected",
         {{"status", reply->status},
          {"body",
           lg::truncate_for_log(facilities::text::utf8_lossy(reply->body), kLoggedBodyLimit)}});
    return std::unexpected("onboarding webhook returned " + hook::http_status_text(reply->status));
  }
  if (call.telemetry)
    hook::telemetry_track(*call.telemetry, "onboarding_completed",
                          nlohmann::json{{"heard_from", text("heardFrom")}});
  return nullptr;
}

}  // namespace desktop
