/*
 * Wraps SQLite statements so that failures come back as values. A Statement is prepared, bound by
 * parameter number from 1, stepped, and read by column number from 0; after reset it can be bound
 * and run again. The connection belongs to the caller and must outlive the statement.
 */
#pragma once

// The few SQLite calls the cache makes, with errors as values. Statements are prepared for
// one call and finalised when they go out of scope.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm2::file_metadata::sql {

struct Error {
  int code = 0;  // extended result code
  std::string text;
};

// SQLite's message describes the latest call on the connection, so this must run before any other
// call on it. Without a connection the general text for the code is used.
inline Error last_error(sqlite3* db, int rc) {
  return Error{rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
}

inline std::expected<void, Error> exec(sqlite3* db, const char* text) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, text, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message is copied before SQLite's buffer is freed; freeing a null one does nothing.
    Error e{sqlite3_extended_errcode(db), message ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    return std::unexpected(e);
  }
  return {};
}

class Statement {
 public:
  static std::expected<Statement, Error> prepare(sqlite3* db, std::string_view text) {
    sqlite3_stmt* st = nullptr;
    const int rc = sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &st, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(st);
      return std::unexpected(last_error(db, rc));
    }
    return Statement(db, st);
  }
  // The source is left with a null statement, which finalize ignores, so the handle is finalised
  // once.
  Statement(Statement&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  ~Statement() { sqlite3_finalize(st_); }

  Statement& bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive this call.
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // Without this overload a string literal would fit several others equally well.
  Statement& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Statement& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Statement& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Statement& bind(int i, const std::optional<std::string>& v) {
    if (!v) {
      sqlite3_bind_null(st_, i);
      return *this;
    }
    return bind(i, std::string_view(*v));
  }

  // True for a row, false when done.
  std::expected<bool, Error> step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(last_error(db_, rc));
  }
  // Runs to completion, ignoring rows.
  std::expected<void, Error> run() {
    while (true) {
      auto r = step();
      if (!r) return std::unexpected(r.error());
      if (!*r) return {};
    }
  }
  void reset() {
    sqlite3_reset(st_);
    // sqlite3_reset keeps the bound values; clearing them makes parameters not bound again read as
    // NULL.
    sqlite3_clear_bindings(st_);
  }
  bool is_null(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
  std::int64_t column_int(int i) const { return sqlite3_column_int64(st_, i); }
  std::optional<std::string> column_text(int i) const {
    if (is_null(i)) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
    if (p == nullptr) return std::nullopt;
    // The byte count is asked for after the text, so it is the UTF-8 length, and embedded zero
    // bytes are kept.
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, i)));
  }
  // Counts the rows of the connection's latest completed insert, update or delete, so read it
  // before running another.
  int changes() const { return sqlite3_changes(db_); }

 private:
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  sqlite3* db_;
  sqlite3_stmt* st_;
};

}  // namespace qm2::file_metadata::sql
