#pragma once

// A thin mapper over SQLite: one connection, statements prepared per call, typed column reads
// and errors as values. No exception crosses it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace facilities::sql {

// Assigns the value of an expected-returning `expr` to `dst`, or returns its error from the
// enclosing function (which must return a std::expected with the same error type).
#define FACILITIES_SQL_TRY(dst, expr)                                      \
  do {                                                                     \
    auto sql_try_result_ = (expr);                                         \
    if (!sql_try_result_) return std::unexpected(sql_try_result_.error()); \
    dst = std::move(*sql_try_result_);                                     \
  } while (0)

enum class ErrorKind {
  Engine,                  // SQLite reported a failure: `code` is its extended result code
  InvalidColumnType,       // a column held another storage type than the read asked for
  Conversion,              // a column's text could not be converted (bad UUID, bad time)
  QueryReturnedNoRows,     // a statement that must touch or return a row found none
  InvalidParameterCount,   // the statement expects another number of parameters
  ExecuteReturnedResults,  // a statement run for its effect produced a row
};

struct Error {
  ErrorKind kind = ErrorKind::Engine;
  int code = 0;         // Engine: extended result code
  int column = -1;      // InvalidColumnType, Conversion: the column index
  std::string message;  // the display text
  const std::string& display() const { return message; }
};

Error invalid_column_type(int column, std::string_view column_name, std::string_view found);
Error conversion_error(int column, std::string_view cause);
Error no_rows_error();

// The storage type name of a SQLite type code: "Null", "Integer", "Real", "Text", "Blob".
std::string_view storage_type_name(int type);

class Statement;

// One SQLite connection. Move-only; closing happens on destruction. Not thread-safe: callers
// serialise use (a mutex of their own), which lets the connection run without SQLite's.
class Connection {
 public:
  struct OpenOptions {
    bool create = true;
    bool read_only = false;
    bool uri = true;
  };
  static std::expected<Connection, Error> open(const std::filesystem::path& path,
                                               OpenOptions options);
  static std::expected<Connection, Error> open(const std::filesystem::path& path) {
    return open(path, OpenOptions{});
  }
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  // Runs every statement of `batch` in turn, discarding rows.
  std::expected<void, Error> execute_batch(std::string_view batch);
  std::expected<Statement, Error> prepare(std::string_view sql);
  // Prepares and runs one statement that takes no parameters and returns no row. Errors:
  // InvalidParameterCount, ExecuteReturnedResults, Engine.
  std::expected<void, Error> execute_without_params(std::string_view sql);
  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  sqlite3* handle() const { return db_; }

  // How long a statement waits for another connection's lock before it answers BUSY; also the
  // bound of the retries below. None is waited for until this is set.
  void set_busy_timeout(int milliseconds);
  // Switches the file to write-ahead logging. SQLite answers BUSY at once, without its busy
  // wait, when the switch meets another connection setting up the same file (two programs
  // starting on a fresh folder): the switch is then tried again until the busy timeout has
  // passed. Errors: Engine (BUSY once that time is spent).
  std::expected<void, Error> use_write_ahead_log();

 private:
  friend class WriteTransaction;
  explicit Connection(sqlite3* db) : db_(db) {}
  // Runs one statement that may answer BUSY without waiting, again until the busy timeout.
  std::expected<void, Error> execute_while_busy(std::string_view statement);
  sqlite3* db_ = nullptr;
  int busy_timeout_ms_ = 0;
};

// A write transaction whose lock is taken when it begins (BEGIN IMMEDIATE): what it reads stays
// true until it commits, and another connection's begin, in this process or another, waits for
// it (retried while busy, as use_write_ahead_log is). Rolled back when dropped uncommitted. The
// connection must outlive it; move-only.
class WriteTransaction {
 public:
  static std::expected<WriteTransaction, Error> begin(Connection& connection);
  WriteTransaction(WriteTransaction&& other) noexcept;
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  ~WriteTransaction();
  std::expected<void, Error> commit();

 private:
  explicit WriteTransaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

// A prepared statement. Parameters are numbered from 1, columns from 0. Move-only.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind_null(int index);
  int parameter_count() const;

  // True when a row is ready, false when the statement is done.
  std::expected<bool, Error> step();
  // Steps to the end, discarding rows.
  std::expected<void, Error> run();
  // Rewinds the statement and clears its bindings, so one prepared statement serves a loop.
  void reset();

  int column_count() const;
  int column_type(int column) const;
  bool is_null(int column) const;
  // Text of a column that must hold text. Errors: InvalidColumnType (NULL, a number, a blob).
  std::expected<std::string, Error> text(int column) const;
  // Text or NULL. Errors: InvalidColumnType (a number or a blob).
  std::expected<std::optional<std::string>, Error> optional_text(int column) const;
  // Errors: InvalidColumnType (anything but an integer).
  std::expected<std::int64_t, Error> integer(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  sqlite3* db_;
  sqlite3_stmt* st_;
  // A bind failure (index out of range, out of memory) is reported by the next step().
  int bind_error_ = 0;
};

}  // namespace facilities::sql
