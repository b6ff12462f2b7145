// The history of flash runs in SQLite (cli/History.h).
#include "cli/History.h"

#include <sqlite3.h>

#include <ctime>
#include <system_error>

#include "cli/HistoryPlatform.h"
#include "text/FilePaths.h"

namespace korbex::cli {
namespace {

namespace fs = std::filesystem;

// "KRBX": marks the file as ours, so a KORBEX_HISTORY naming another program's database
// is refused rather than given a table of ours.
constexpr std::int32_t kApplicationId = 0x4B524258;
// Stored as the file's user_version; Ready refuses a file whose user_version is higher than this,
// so a file at this version or an older one is accepted.
constexpr int kSchemaVersion = 1;
// Long enough for eight runs writing at once (each write takes milliseconds), short
// enough that a database held by someone else delays an update by little.
constexpr int kBusyMs = 2000;

// The runs table and its index, made in one transaction with the application id and version. Begin
// fills ending with kUnfinished and cause with 'None'; endedAt and the failed fields stay NULL
// until End. The (adapterKey, id) index serves the per-adapter, newest-first queries of LastRun
// and Runs.
constexpr const char* kSchema =
    "CREATE TABLE runs ("
    " id INTEGER PRIMARY KEY,"
    " startedAt TEXT NOT NULL, endedAt TEXT, program TEXT NOT NULL,"
    " adapterKey TEXT NOT NULL, serial TEXT, port TEXT, path TEXT NOT NULL, productId INTEGER NOT NULL,"
    " versionBefore TEXT, versionAfter TEXT,"
    " filePath TEXT NOT NULL, fileSize INTEGER NOT NULL, fileSha256 TEXT NOT NULL, firmware TEXT NOT NULL,"
    " ending TEXT NOT NULL, cause TEXT NOT NULL,"
    " failedSection INTEGER, failedBlock INTEGER, failedAddress INTEGER,"
    " written INTEGER NOT NULL DEFAULT 0, skipped INTEGER NOT NULL DEFAULT 0, verified INTEGER NOT NULL DEFAULT 0,"
    " pid INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX runs_by_adapter ON runs (adapterKey, id);";

// The order RowOf reads by position; a column added here must be read there at the same place.
constexpr const char* kColumns =
    "id, startedAt, endedAt, program, adapterKey, serial, port, path, productId, versionBefore, versionAfter,"
    " filePath, fileSize, fileSha256, firmware, ending, cause, failedSection, failedBlock, failedAddress,"
    " written, skipped, verified, pid";

// A prepared statement, finalized at the end of its scope.
class Statement {
 public:
  // rc_ keeps the prepare result; when prepare fails stmt_ stays null, and sqlite3_finalize of a
  // null statement does nothing, so the destructor needs no check.
  Statement(sqlite3* db, const std::string& sql) { rc_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  bool Prepared() const { return rc_ == SQLITE_OK && stmt_; }
  void Bind(int i, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so a temporary string (as Begin binds
    // for ending) may die before Step.
    sqlite3_bind_text(stmt_, i, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  // An empty value is stored as NULL, not ''; Text returns "" for NULL, so serial, port and
  // versionBefore read back empty again.
  void BindOrNull(int i, const std::string& text) {
    if (text.empty()) {
      sqlite3_bind_null(stmt_, i);
    } else {
      Bind(i, text);
    }
  }
  void Bind(int i, std::int64_t value) { sqlite3_bind_int64(stmt_, i, value); }
  template <typename T>
  void Bind(int i, const std::optional<T>& value) {
    if (value) {
      sqlite3_bind_int64(stmt_, i, static_cast<std::int64_t>(*value));
    } else {
      sqlite3_bind_null(stmt_, i);
    }
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(stmt_); }
  // sqlite3_column_int64 gives 0 for a NULL column, so the NOT NULL DEFAULT 0 counters and pid
  // always read as numbers.
  std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  bool Null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::string Text(int column) const {
    const auto* text = sqlite3_column_text(stmt_, column);
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

// Reads one row of a SELECT of kColumns; c walks the columns in that order.
HistoryRun RowOf(const Statement& s) {
  HistoryRun r;
  int c = 0;
  r.id = s.Int(c++);
  r.startedAt = s.Text(c++);
  r.endedAt = s.Text(c++);
  r.program = s.Text(c++);
  r.adapterKey = s.Text(c++);
  r.serial = s.Text(c++);
  r.port = s.Text(c++);
  r.path = s.Text(c++);
  r.productId = static_cast<int>(s.Int(c++));
  r.versionBefore = s.Text(c++);
  r.versionAfter = s.Text(c++);
  r.filePath = s.Text(c++);
  r.fileSize = s.Int(c++);
  r.fileSha256 = s.Text(c++);
  r.firmware = s.Text(c++);
  r.ending = s.Text(c++);
  r.cause = s.Text(c++);
  // The index is advanced apart from the read because the read happens only when the column is not
  // NULL.
  if (!s.Null(c)) r.failedSection = static_cast<int>(s.Int(c));
  ++c;
  if (!s.Null(c)) r.failedBlock = static_cast<std::uint32_t>(s.Int(c));
  ++c;
  if (!s.Null(c)) r.failedAddress = static_cast<std::uint32_t>(s.Int(c));
  ++c;
  r.written = static_cast<std::uint32_t>(s.Int(c++));
  r.skipped = static_cast<std::uint32_t>(s.Int(c++));
  r.verified = static_cast<std::uint32_t>(s.Int(c++));
  r.pid = s.Int(c++);
  return r;
}

}  // namespace

// The checks run in order: KORBEX_HISTORY=off wins over everything, a named file is used even for
// simulated adapters, and only then does the default place apply.
HistoryPlace FindHistoryPlace(bool simulated) {
  HistoryPlace place;
  const std::string named = HistoryVariable();
  if (named == "off") {
    place.offBecause = "KORBEX_HISTORY=off";
    return place;
  }
  if (!named.empty()) {
    place.on = place.named = true;
    place.path = PathFromUtf8(named);
    return place;
  }
  // A simulated adapter's serial number is the same on every machine and run: kept
  // among real adapters' runs it would only mislead.
  if (simulated) {
    place.offBecause = "runs against simulated adapters are recorded only in a file KORBEX_HISTORY names";
    return place;
  }
  // DefaultHistoryFile fills the path, or the reason history is off when it finds none.
  place.on = DefaultHistoryFile(place.path, place.offBecause);
  return place;
}

// The first identifier an adapter has: serial, then port, then path; an adapter with serial A1
// gets "serial:A1" whatever port it sits on.
std::string HistoryKey(const AdapterEntry& e) {
  if (!e.serial.empty()) return "serial:" + e.serial;
  if (!e.port.empty()) return "port:" + e.port;
  return "path:" + e.path;
}

// A row still unfinished whose process has gone was a run that was killed or lost power; only a
// live pid makes it a run in progress.
bool StillRunning(const HistoryRun& run) {
  return run.ending == kUnfinished && KorbexUpdateRunning(run.pid);
}

std::string UtcNow() {
  const std::tm utc = UtcTime(std::time(nullptr));
  char text[32];
  // The ISO 8601 UTC form has 20 characters, well inside the 32 of the buffer.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

History::History(HistoryPlace place) : place_(std::move(place)) {}

History::~History() {
  if (db_) sqlite3_close_v2(db_);
}

// Only the first failure's text is kept, with SQLite's message when a connection exists. broken_
// makes every later Ready fail, so after one failure this History does no more reads or writes.
bool History::Fail(const std::string& what) {
  broken_ = true;
  if (warning_.empty()) {
    warning_ = what;
    if (db_) {
      const char* why = sqlite3_errmsg(db_);
      if (why && *why) warning_ += std::string(": ") + why;
    }
  }
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  return false;
}

bool History::Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Opens the file on first use and keeps it open; create is true only for Begin, so reads never
// make a file or a table.
bool History::Ready(bool create) {
  if (db_) return true;
  if (broken_ || !place_.on) return false;
  std::error_code ec;
  const bool exists = fs::exists(place_.path, ec);
  if (!exists && !create) return false;  // nothing recorded yet; a read makes no file
  // Our own folder is made; a file KORBEX_HISTORY names goes in a folder that exists.
  if (!exists && !place_.named) {
    std::string why;
    if (!MakeHistoryFolder(place_.path.parent_path(), why)) return Fail("cannot make the folder: " + why);
  }
  // Without SQLITE_OPEN_CREATE, open fails on a file removed since the check above.
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(Utf8Path(place_.path).c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    return Fail("cannot open it");
  }
  // A run that finds the file locked by another waits up to kBusyMs before a statement fails.
  sqlite3_busy_timeout(db_, kBusyMs);
  // What the file is: ours (our application id), empty (made now when writing), or
  // anything else (left alone).
  const auto identify = [&](std::int64_t& id, std::int64_t& version, std::int64_t& objects) {
    Statement s(db_, "SELECT (SELECT application_id FROM pragma_application_id),"
                     " (SELECT user_version FROM pragma_user_version), (SELECT count(*) FROM sqlite_master)");
    if (!s.Prepared() || s.Step() != SQLITE_ROW) return false;
    id = s.Int(0);
    version = s.Int(1);
    objects = s.Int(2);
    return true;
  };
  std::int64_t id = 0, version = 0, objects = 0;
  if (!identify(id, version, objects)) return Fail("cannot read it");
  // A file with no application id and no objects is empty: new, or made by someone as an empty
  // file.
  if (id == 0 && objects == 0) {
    // A read of an empty file closes it and reports nothing recorded, leaving the file untouched.
    if (!create) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
      return false;
    }
    // Another run may be making it too: decide again inside the write transaction.
    Exec("PRAGMA journal_mode=WAL");
    // BEGIN IMMEDIATE takes the write lock at once, so of two runs making the file, the second
    // waits here and, after the lock, finds the first one's table in the second identify.
    if (!Exec("BEGIN IMMEDIATE")) return Fail("cannot write it");
    if (!identify(id, version, objects)) {
      Exec("ROLLBACK");
      return Fail("cannot read it");
    }
    if (id == 0 && objects == 0) {
      const std::string make = std::string(kSchema) + "PRAGMA application_id=" + std::to_string(kApplicationId) +
                               ";PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
      // Fail closes the connection, and closing with the transaction open rolls it back, so no
      // half-made table stays.
      if (sqlite3_exec(db_, make.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        Fail("cannot make its table");
        return false;
      }
      // The values just written, so the checks below pass without reading them again.
      id = kApplicationId;
      version = kSchemaVersion;
    }
    if (!Exec("COMMIT")) {
      Exec("ROLLBACK");
      return Fail("cannot write it");
    }
  }
  if (id != kApplicationId) return Fail("it is not a korbex-update history (another program's database?)");
  if (version > kSchemaVersion) return Fail("it was written by a newer korbex-update");
  // A row must reach the disk before the first erase: a power loss must leave it.
  Exec("PRAGMA synchronous=FULL");
  return true;
}

// Returns nullopt both when no run is recorded and when reading fails; Warning tells the two
// apart.
std::optional<HistoryRun> History::LastRun(const std::string& adapterKey) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!Ready(false)) return std::nullopt;
  Statement s(db_, std::string("SELECT ") + kColumns + " FROM runs WHERE adapterKey = ?1 ORDER BY id DESC LIMIT 1");
  if (!s.Prepared()) {
    Fail("cannot read it");
    return std::nullopt;
  }
  s.Bind(1, adapterKey);
  const int rc = s.Step();
  if (rc == SQLITE_ROW) return RowOf(s);
  // SQLITE_DONE here means the adapter has no rows.
  if (rc != SQLITE_DONE) Fail("cannot read it");
  return std::nullopt;
}

// Gives the runs newest first, for one adapter or for all when adapterKey is empty. A missing
// history yields true and no runs; false only when the history failed.
bool History::Runs(const std::string& adapterKey, std::vector<HistoryRun>& runs) {
  std::lock_guard<std::mutex> hold(mutex_);
  runs.clear();
  if (!Ready(false)) return !broken_;
  Statement s(db_, std::string("SELECT ") + kColumns + " FROM runs" +
                       (adapterKey.empty() ? "" : " WHERE adapterKey = ?1") + " ORDER BY id DESC");
  if (!s.Prepared()) return Fail("cannot read it");
  if (!adapterKey.empty()) s.Bind(1, adapterKey);
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) runs.push_back(RowOf(s));
  if (rc != SQLITE_DONE) return Fail("cannot read it");
  return true;
}

// Returns the new row's id, or 0 when nothing was recorded; End and SetVersionAfter ignore id 0.
// The pid lets StillRunning tell a live run from a killed one.
std::int64_t History::Begin(const HistoryRun& run) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!Ready(true)) return 0;
  Statement s(db_,
              "INSERT INTO runs (startedAt, program, adapterKey, serial, port, path, productId, versionBefore,"
              " filePath, fileSize, fileSha256, firmware, ending, cause, pid)"
              " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 'None', ?14)");
  if (!s.Prepared()) {
    Fail("cannot write it");
    return 0;
  }
  s.Bind(1, run.startedAt);
  s.Bind(2, run.program);
  s.Bind(3, run.adapterKey);
  s.BindOrNull(4, run.serial);
  s.BindOrNull(5, run.port);
  s.Bind(6, run.path);
  s.Bind(7, std::int64_t{run.productId});
  s.BindOrNull(8, run.versionBefore);
  s.Bind(9, run.filePath);
  s.Bind(10, run.fileSize);
  s.Bind(11, run.fileSha256);
  s.Bind(12, run.firmware);
  s.Bind(13, std::string(kUnfinished));
  s.Bind(14, CurrentProcess());
  if (s.Step() != SQLITE_DONE) {
    Fail("cannot write it");
    return 0;
  }
  return sqlite3_last_insert_rowid(db_);
}

void History::End(std::int64_t id, const HistoryRun& run) {
  std::lock_guard<std::mutex> hold(mutex_);
  // No Ready here: only a connection Begin opened is used, and after a failure db_ is null and the
  // ending is not written.
  if (id == 0 || !db_) return;
  Statement s(db_,
              "UPDATE runs SET endedAt = ?1, ending = ?2, cause = ?3, failedSection = ?4, failedBlock = ?5,"
              " failedAddress = ?6, written = ?7, skipped = ?8, verified = ?9 WHERE id = ?10");
  if (!s.Prepared()) {
    Fail("cannot write it");
    return;
  }
  s.Bind(1, UtcNow());
  s.Bind(2, run.ending);
  s.Bind(3, run.cause);
  s.Bind(4, run.failedSection);
  s.Bind(5, run.failedBlock);
  s.Bind(6, run.failedAddress);
  s.Bind(7, std::int64_t{run.written});
  s.Bind(8, std::int64_t{run.skipped});
  s.Bind(9, std::int64_t{run.verified});
  s.Bind(10, id);
  if (s.Step() != SQLITE_DONE) Fail("cannot write it");
}

void History::SetVersionAfter(std::int64_t id, const std::string& version) {
  std::lock_guard<std::mutex> hold(mutex_);
  // An empty version leaves versionAfter NULL rather than writing an empty text.
  if (id == 0 || !db_ || version.empty()) return;
  Statement s(db_, "UPDATE runs SET versionAfter = ?1 WHERE id = ?2");
  if (!s.Prepared()) {
    Fail("cannot write it");
    return;
  }
  s.Bind(1, version);
  s.Bind(2, id);
  if (s.Step() != SQLITE_DONE) Fail("cannot write it");
}

// The first failure's text, or empty when nothing failed; the lock guards it against a writer on
// another thread.
std::string History::Warning() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return warning_;
}

}  // namespace korbex::cli
