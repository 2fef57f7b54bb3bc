/*
 * Wraps SQLite's C interface in owning C++ types that report failures as Error values in
 * std::expected. A Connection owns the database handle and prepares Statements, which are bound,
 * stepped and read one row at a time; a failed bind is remembered and comes out of step(). A
 * WriteTransaction borrows a Connection and rolls back on destruction unless commit() was called.
 * Switching the journal mode, taking the write lock and committing share one retry loop, bounded
 * by the busy timeout stored in the Connection.
 */
#include "facilities/sql/sql.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace facilities::sql {

namespace {
// Reads the code and message kept on the handle, so it must run before another call on that handle
// replaces them and before the handle is closed. Without a handle, only rc is left to describe the
// failure.
Error engine_error(sqlite3* db, int rc) {
  Error e;
  e.kind = ErrorKind::Engine;
  e.code = db ? sqlite3_extended_errcode(db) : rc;
  e.message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return e;
}
}  // namespace

std::string_view storage_type_name(int type) {
  switch (type) {
    case SQLITE_NULL:
      return "Null";
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
  }
  return "Unknown";
}

// For an Integer column c at index 2 the message reads "Invalid column type Integer at index: 2,
// name: c".
Error invalid_column_type(int column, std::string_view column_name, std::string_view found) {
  Error e;
  e.kind = ErrorKind::InvalidColumnType;
  e.column = column;
  e.message = "Invalid column type " + std::string(found) + " at index: " + std::to_string(column) +
              ", name: " + std::string(column_name);
  return e;
}

Error conversion_error(int column, std::string_view cause) {
  Error e;
  e.kind = ErrorKind::Conversion;
  e.column = column;
  e.message = "Conversion error from type Text at index: " + std::to_string(column) + ", " +
              std::string(cause);
  return e;
}

Error no_rows_error() {
  Error e;
  e.kind = ErrorKind::QueryReturnedNoRows;
  e.message = "Query returned no rows";
  return e;
}

std::expected<Connection, Error> Connection::open(const std::filesystem::path& path,
                                                  OpenOptions options) {
  int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  // Read-only wins over create, because SQLite accepts the create flag only together with
  // read-write.
  if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  // SQLite then takes no mutex around this handle, so a connection and its statements must not be
  // used by two threads at once.
  flags |= SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. It holds the error text and
    // still has to be closed, in that order.
    Error e = engine_error(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(e);
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), busy_timeout_ms_(other.busy_timeout_ms_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // While statements are still open, sqlite3_close_v2 puts off the real close until the last of
    // them is finalized.
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    busy_timeout_ms_ = other.busy_timeout_ms_;
  }
  return *this;
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

// Runs the statements in turn and stops at the first that fails; outside a transaction, the work
// of the earlier ones stays. Result rows are discarded, since no callback is given.
std::expected<void, Error> Connection::execute_batch(std::string_view batch) {
  // The copy supplies the terminating zero that sqlite3_exec needs and a string_view does not
  // promise.
  std::string text(batch);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error e = engine_error(db_, rc);
    if (message) e.message = message;
    sqlite3_free(message);
    return std::unexpected(e);
  }
  return {};
}

std::expected<Statement, Error> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return std::unexpected(engine_error(db_, rc));
  }
  return Statement(db_, st);
}

std::expected<void, Error> Connection::execute_without_params(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  // Checked before the first step, so a refused statement has not run.
  if (int n = st->parameter_count(); n != 0) {
    Error e;
    e.kind = ErrorKind::InvalidParameterCount;
    e.message = "Wrong number of parameters passed to query. Got 0, needed " + std::to_string(n);
    return std::unexpected(e);
  }
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (*row) {
    Error e;
    e.kind = ErrorKind::ExecuteReturnedResults;
    e.message = "Execute returned results - did you mean to call query?";
    return std::unexpected(e);
  }
  return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

void Connection::set_busy_timeout(int milliseconds) {
  // Negative values count as 0, which turns SQLite's own waiting off. The stored value also sets
  // the deadline in execute_while_busy().
  busy_timeout_ms_ = std::max(milliseconds, 0);
  sqlite3_busy_timeout(db_, busy_timeout_ms_);
}

// Retries on top of SQLite's busy handler, which is not called for SQLITE_LOCKED and is skipped
// where waiting could deadlock. The text is run at least once, even with a timeout of 0, and is
// repeated from its start, so it should hold a single statement.
std::expected<void, Error> Connection::execute_while_busy(std::string_view statement) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(busy_timeout_ms_);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto done = execute_batch(statement);
    if (done) return done;
    // An extended code keeps its primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and
    // 517 & 0xFF is 5, SQLITE_BUSY.
    const int primary = done.error().code & 0xFF;
    const auto now = Clock::now();
    if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || now >= deadline) return done;
    // Pauses grow 1, 2, 4, 8, 16, 32 and then stay at 50 ms, cut to the time left. Rounding that
    // up makes a remainder of 0.3 ms a 1 ms sleep, so the loop does not spin just before the
    // deadline.
    std::this_thread::sleep_for(std::min<Clock::duration>(
        pause, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// The mode is recorded in the database file, so connections opened later find it in force.
std::expected<void, Error> Connection::use_write_ahead_log() {
  return execute_while_busy("PRAGMA journal_mode=WAL;");
}

// IMMEDIATE takes the write lock at once, so a competing writer is met here, where waiting is
// possible, and not at the first write. The connection must outlive the transaction and stay where
// it is.
std::expected<WriteTransaction, Error> WriteTransaction::begin(Connection& connection) {
  if (auto begun = connection.execute_while_busy("BEGIN IMMEDIATE;"); !begun)
    return std::unexpected(begun.error());
  return WriteTransaction(connection);
}

WriteTransaction::WriteTransaction(WriteTransaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

WriteTransaction::~WriteTransaction() {
  if (connection_) (void)connection_->execute_batch("ROLLBACK;");
}

std::expected<void, Error> WriteTransaction::commit() {
  // Letting go of the connection first keeps the destructor from rolling back afterwards; a second
  // commit() finds null and succeeds without doing anything.
  Connection* connection = std::exchange(connection_, nullptr);
  if (!connection) return {};
  // A commit kept waiting by readers (a file still in rollback-journal mode) is tried again;
  // one that fails leaves the transaction open, so it is taken back, not left holding the lock.
  auto done = connection->execute_while_busy("COMMIT;");
  if (!done) (void)connection->execute_batch("ROLLBACK;");
  return done;
}

Statement::Statement(Statement&& o) noexcept
    : db_(o.db_), st_(std::exchange(o.st_, nullptr)), bind_error_(o.bind_error_) {}

Statement::~Statement() { sqlite3_finalize(st_); }

// Parameters count from 1, columns from 0. SQLITE_TRANSIENT makes SQLite copy the text, so the
// caller's buffer may go away right after the call.
Statement& Statement::bind(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(st_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  // Only the first failure is kept, so calls can be chained without a check after each one.
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(st_, index, value);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(st_, index);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(st_); }

// Gives true when a row is ready to read and false when the statement is done. After a failed bind
// it returns that error without running, until reset() clears it.
std::expected<bool, Error> Statement::step() {
  if (bind_error_ != 0) {
    Error e;
    e.kind = ErrorKind::Engine;
    e.code = bind_error_;
    e.message = sqlite3_errstr(bind_error_);
    return std::unexpected(e);
  }
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(engine_error(db_, rc));
}

std::expected<void, Error> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

// Needed before binding again, as SQLite refuses to bind on a statement that is in the middle of
// running. sqlite3_reset alone would keep the old values; its result only repeats the last step's
// failure.
void Statement::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  bind_error_ = 0;
}

int Statement::column_count() const { return sqlite3_column_count(st_); }
int Statement::column_type(int column) const { return sqlite3_column_type(st_, column); }
bool Statement::is_null(int column) const {
  return sqlite3_column_type(st_, column) == SQLITE_NULL;
}

namespace {
std::string column_name(sqlite3_stmt* st, int column) {
  const char* n = sqlite3_column_name(st, column);
  return n ? n : "";
}
}  // namespace

std::expected<std::string, Error> Statement::text(int column) const {
  // The type is read before the value, because SQLite's accessors may convert the column in place.
  // Other types are refused, not turned into text.
  const int type = sqlite3_column_type(st_, column);
  if (type != SQLITE_TEXT) {
    return std::unexpected(
        invalid_column_type(column, column_name(st_, column), storage_type_name(type)));
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, column));
  // The length is asked for after the text, so it counts the UTF-8 bytes, and zero bytes inside
  // the value survive.
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st_, column)));
}

std::expected<std::optional<std::string>, Error> Statement::optional_text(int column) const {
  // Only NULL becomes an empty optional; an integer or blob still fails in text().
  if (sqlite3_column_type(st_, column) == SQLITE_NULL) return std::optional<std::string>();
  auto t = text(column);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

std::expected<std::int64_t, Error> Statement::integer(int column) const {
  const int type = sqlite3_column_type(st_, column);
  if (type != SQLITE_INTEGER) {
    return std::unexpected(
        invalid_column_type(column, column_name(st_, column), storage_type_name(type)));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(st_, column));
}

}  // namespace facilities::sql
