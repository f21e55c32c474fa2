/*
 * Keeps persons in one SQLite table and maps each row to a Person and back. Parameterised queries
 * go through the local Statement wrapper, which prepares SQL, binds numbered parameters, steps
 * rows and turns any SQLite failure into a StoreError carrying the connection's message.
 * ReadPerson reads columns in kColumns order, and BindPerson binds ?1 to ?8 in that same order, so
 * the SELECT, INSERT and UPDATE texts must keep it. The constructor opens the file and creates the
 * table before any other method runs, and each method prepares its own statement, which is
 * finalized when it returns.
 */
#include "store.h"

#include <sqlite3.h>

#include <memory>

#include "plat/private_file.h"

namespace idserver {
namespace {

// One kind column serves both templates, so a person read back has the same kind on left and
// right; only the counts and bytes are kept per side.
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS persons ("
    " id TEXT PRIMARY KEY NOT NULL,"
    " left_finger INTEGER NOT NULL, right_finger INTEGER NOT NULL,"
    " kind INTEGER NOT NULL,"
    " left_template BLOB NOT NULL, left_count INTEGER NOT NULL,"
    " right_template BLOB NOT NULL, right_count INTEGER NOT NULL)";

// The position of each name here is the column index ReadPerson reads, 0 for id to 7 for
// right_count.
constexpr char kColumns[] =
    "id, left_finger, right_finger, kind, left_template, left_count, right_template, right_count";

// Owns one prepared statement for its lifetime; any failure to prepare, bind or step throws
// StoreError with the database's current message.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    // A length of -1 makes SQLite read the SQL up to its terminating NUL.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) Fail();
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement& Bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the caller's string may be gone
    // before the statement runs; the explicit size keeps IDs that hold NUL bytes whole.
    Check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& Bind(int index, int value) {
    Check(sqlite3_bind_int(stmt_, index, value));
    return *this;
  }
  Statement& Bind(int index, const std::vector<uint8_t>& blob) {
    Check(sqlite3_bind_blob(stmt_, index, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT));
    return *this;
  }
  // True while a row is there.
  bool Step() {
    // Anything other than a row or the end, such as a lock still held after the busy timeout,
    // throws instead of reading as no row.
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) Fail();
    return false;
  }
  // For statements that return no rows. The reset lets the same statement be bound and run again,
  // as InsertAll does once per person; bindings survive a reset, and each run binds all of them
  // anew.
  void Run() {
    Step();
    sqlite3_reset(stmt_);
  }
  std::string Text(int col) const {
    // The text is fetched before its byte count, as SQLite's conversion rules need; a NULL column
    // gives an empty string.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
  }
  int Int(int col) const { return sqlite3_column_int(stmt_, col); }
  std::vector<uint8_t> Blob(int col) const {
    auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
    return p ? std::vector<uint8_t>(p, p + sqlite3_column_bytes(stmt_, col)) : std::vector<uint8_t>();
  }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) Fail();
  }
  [[noreturn]] void Fail() { throw StoreError(sqlite3_errmsg(db_)); }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Expects the current row of a SELECT of kColumns; the one stored kind is given to both templates.
Person ReadPerson(const Statement& s) {
  Person p;
  p.id = s.Text(0);
  p.leftFinger = s.Int(1);
  p.rightFinger = s.Int(2);
  auto kind = static_cast<TemplateKind>(s.Int(3));
  p.left = Template{kind, s.Blob(4), s.Int(5)};
  p.right = Template{kind, s.Blob(6), s.Int(7)};
  return p;
}

// ?1 is the ID, which is also the WHERE parameter in Update; only the left template's kind is
// written, for both sides.
void BindPerson(Statement& s, const Person& p) {
  s.Bind(1, p.id)
      .Bind(2, p.leftFinger)
      .Bind(3, p.rightFinger)
      .Bind(4, static_cast<int>(p.left.kind))
      .Bind(5, p.left.bytes)
      .Bind(6, p.left.count)
      .Bind(7, p.right.bytes)
      .Bind(8, p.right.count);
}

// OR IGNORE turns a taken ID into zero changed rows instead of an error, which Insert and
// InsertAll read through sqlite3_changes.
constexpr char kInsert[] =
    "INSERT OR IGNORE INTO persons (id, left_finger, right_finger, kind, left_template, left_count,"
    " right_template, right_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

}  // namespace

Store::Store(const std::string& path) {
  // The persons' templates are theirs alone: the store and its journal (which
  // holds pages of it) are files of the user's own that only the user reads,
  // never a link or a file that someone else put at their names. The journal
  // is kept between changes, emptied rather than removed, so that its name
  // stays the user's file.
  for (const std::string& file : {path, path + "-journal"})
    if (const std::error_code error = plat::KeepPrivateFile(file)) throw StoreError(file + ": " + error.message());
  // NOFOLLOW refuses a path that is a symbolic link, and FULLMUTEX serialises use of this one
  // connection by several threads.
  if (sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails; it is read for the message, closed,
    // and db_ cleared.
    std::string why = db_ ? sqlite3_errmsg(db_) : "cannot open";
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreError(path + ": " + why);
  }
  // When another connection holds a lock, statements retry for up to two seconds before failing as
  // busy.
  sqlite3_busy_timeout(db_, 2000);
  try {
    // TRUNCATE mode empties the journal when a transaction ends instead of deleting it, which the
    // file rule above depends on.
    Exec("PRAGMA journal_mode=TRUNCATE");
    Exec(kSchema);
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

Store::~Store() { sqlite3_close(db_); }

void Store::Exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string why = message ? message : "error";
    sqlite3_free(message);
    throw StoreError(why);
  }
}

std::optional<Person> Store::Find(const std::string& id) {
  Statement s(db_, std::string("SELECT ") + kColumns + " FROM persons WHERE id = ?1");
  s.Bind(1, id);
  // The ID is the primary key, so at most one row can match.
  if (!s.Step()) return std::nullopt;
  return ReadPerson(s);
}

std::vector<Person> Store::All() {
  // Rows come back in rowid order so that repeated reads list persons in the same order.
  Statement s(db_, std::string("SELECT ") + kColumns + " FROM persons ORDER BY rowid");
  std::vector<Person> out;
  while (s.Step()) out.push_back(ReadPerson(s));
  return out;
}

bool Store::Insert(const Person& person) {
  Statement s(db_, kInsert);
  BindPerson(s, person);
  s.Run();
  // sqlite3_changes counts the rows changed by the last statement on this connection: 1 for a new
  // row, 0 when OR IGNORE skipped a taken ID.
  return sqlite3_changes(db_) == 1;
}

bool Store::InsertAll(const std::vector<Person>& persons) {
  // IMMEDIATE takes the write lock before the first insert, so no other writer can slip in partway
  // through the batch.
  Exec("BEGIN IMMEDIATE");
  try {
    Statement s(db_, kInsert);
    for (const Person& p : persons) {
      BindPerson(s, p);
      s.Run();
      // One taken ID undoes the whole batch, so the store gets either all of the persons or none.
      if (sqlite3_changes(db_) != 1) {
        Exec("ROLLBACK");
        return false;
      }
    }
  } catch (...) {
    // A thrown SQLite error also undoes the batch before it is passed on.
    Exec("ROLLBACK");
    throw;
  }
  Exec("COMMIT");
  return true;
}

bool Store::Update(const Person& person) {
  Statement s(db_,
              "UPDATE persons SET left_finger = ?2, right_finger = ?3, kind = ?4, left_template = ?5,"
              " left_count = ?6, right_template = ?7, right_count = ?8 WHERE id = ?1");
  BindPerson(s, person);
  s.Run();
  // Zero changed rows means no row had this ID; a row rewritten with equal values still counts as
  // one.
  return sqlite3_changes(db_) == 1;
}

bool Store::Remove(const std::string& id) {
  Statement s(db_, "DELETE FROM persons WHERE id = ?1");
  s.Bind(1, id).Run();
  return sqlite3_changes(db_) == 1;
}

Store::RenameResult Store::Rename(const std::string& oldId, const std::string& newId) {
  // A missing old ID is reported before a taken new one, and renaming an ID to itself passes both
  // checks and ends as Done.
  if (!Find(oldId)) return RenameResult::OldMissing;
  if (oldId != newId && Find(newId)) return RenameResult::NewExists;
  Statement s(db_, "UPDATE persons SET id = ?2 WHERE id = ?1");
  s.Bind(1, oldId).Bind(2, newId).Run();
  return RenameResult::Done;
}

}  // namespace idserver
