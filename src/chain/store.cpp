// The store over SQLite: one WITHOUT ROWID table per named table, keyed by a BLOB, so rows
// sort by memcmp of the key bytes. The file runs in WAL mode. A second connection copies
// the log into the main file on a thread of its own, so SQLite's locking stays in its
// normal mode (with its -shm file) and the store's exclusive hold on the file is a lock of
// our own, taken before SQLite opens it.
#include "chain/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "chain/store_checkpointer.h"
#include "chain/store_file_lock.h"
#include "chain/store_vfs.h"

namespace klov {
namespace detail {

struct StmtFree {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFree>;

// One set of statements per table, prepared when the table is first used and kept.
struct Table {
  Stmt get, put, remove, count, clear, scan;
};

struct StoreState {
  std::optional<FileLock> lock;  // first: released after both connections are closed
  std::unique_ptr<Checkpointer> checkpointer;
  sqlite3* db = nullptr;
  Stmt begin_write, begin_read, commit, rollback, table_exists;
  std::map<std::string, Table, std::less<>> tables;

  std::string cache_pragma;  // PRAGMA cache_size as the owner set it
  std::string broken;        // why nothing may run any more, after a commit half written
  bool scanning = false;     // the live read transaction runs on a small cache
  bool active = false;       // a transaction is alive
  bool write = false;
  bool written = false;  // the live write transaction changed something
  Durability durability = Durability::Full;
  int sync_level = -1;               // PRAGMA synchronous as last set: 1 NORMAL, 2 FULL
  std::vector<std::string> created;  // tables created by the live write transaction
  std::uint64_t txn_bytes = 0;       // keys and values the live write transaction wrote
  // The log as the last commit left it: its length in pages, and the bytes of keys and
  // values its commits wrote since it last started afresh.
  int log_pages = 0;
  std::uint64_t log_bytes = 0;

  ~StoreState() {
    checkpointer.reset();
    // Statements first: a connection with live statements does not close.
    tables.clear();
    begin_write.reset();
    begin_read.reset();
    commit.reset();
    rollback.reset();
    table_exists.reset();
    sqlite3_close(db);
  }
};

}  // namespace detail

namespace {

using detail::Checkpointer;
using detail::FileLock;
using detail::Stmt;
using detail::StoreState;
using detail::Table;

constexpr std::string_view kInUse = "Transaction still in use";
constexpr std::uint64_t kScanCacheKib = 1024;  // the cache of Store::begin_scan
constexpr int kReaderBusyMs = 100;             // a reader's longest wait for the log
constexpr int kWriterBusyMs = 2000;            // the writer's longest wait for a lock

// The log is copied into the main file once it holds this many pages, or sooner, once it
// holds kLogOverData times what its commits wrote (but no fewer than kMinLogPages): on the
// checkpointer's thread, or without one after a fully durable commit, which waits for the
// disk anyway. Past kForcedOverBound times that bound the writer copies it itself whatever
// the commit, so that neither a long run of lowered commits nor a copy that falls behind
// grows the log without end. Copying each page once per 64 MiB rather than once per commit
// spares the main file's sync at every block, and pages written by many commits (the coin
// set's) are copied once; the bound by what was written keeps a small chain, whose commits
// rewrite the same few pages, from holding tens of megabytes of log for a few of data.
constexpr int kCheckpointPages = 16384;
constexpr int kMinLogPages = 512;
constexpr std::uint64_t kLogOverData = 4;
constexpr int kForcedOverBound = 4;
constexpr std::uint64_t kPageBytes = 4096;  // SQLite's default page size, which the file keeps
// A log copied on the checkpointer's thread starts afresh only after a copy that left
// nothing behind, which the writer, always adding frames, seldom lets it finish. The
// writer copies the rest itself once it is this short: a few megabytes and one sync of the
// main file, at a fully durable commit, which waits for the disk anyway.
constexpr int kCheckpointTail = 2048;
constexpr std::string_view kDurability =
    "Persistent savepoint modified. Cannot reduce transaction durability";

StoreError failure(std::string message, StoreError::Kind kind = StoreError::Kind::Failed) {
  return StoreError{kind, std::move(message)};
}

std::unexpected<StoreError> fail(std::string message) {
  return std::unexpected(failure(std::move(message)));
}

std::unexpected<StoreError> fail(sqlite3* db) { return fail(sqlite3_errmsg(db)); }

std::unexpected<StoreError> ended() { return fail("transaction has ended"); }

// Resets a statement when the operation using it returns, so no read stays open.
struct ResetOnExit {
  sqlite3_stmt* s;
  ~ResetOnExit() { sqlite3_reset(s); }
};

StoreResult<Stmt> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) return fail(db);
  return Stmt(s);
}

StoreResult<void> exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db);
  return {};
}

// Runs a statement that returns no row.
StoreResult<void> run(sqlite3* db, sqlite3_stmt* s) {
  ResetOnExit reset{s};
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return fail(db);
  return {};
}

// A zero-length blob needs a non-null pointer: SQLite binds a null pointer as NULL.
int bind(sqlite3_stmt* s, int index, ByteView bytes) {
  static const std::uint8_t empty = 0;
  return sqlite3_bind_blob64(s, index, bytes.empty() ? &empty : bytes.data(), bytes.size(),
                             SQLITE_STATIC);
}

ByteView column(sqlite3_stmt* s, int index) {
  const void* p = sqlite3_column_blob(s, index);
  const int n = sqlite3_column_bytes(s, index);
  return {static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n)};
}

// Names go into SQL text, so only a closed alphabet passes; lower case only, because
// SQLite treats names that differ in case as one table.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.starts_with("sqlite")) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

StoreResult<void> set_sync(StoreState& st, Durability d) {
  const int level = d == Durability::Full ? 2 : 1;
  if (st.sync_level == level) return {};
  // Executed, not cached: the pragma takes effect while it is compiled.
  if (auto ok = exec(st.db, level == 2 ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
      !ok)
    return ok;
  st.sync_level = level;
  return {};
}

StoreResult<Table*> prepare_table(StoreState& st, std::string_view name) {
  std::string q(1, '"');  // built by appending: g++ 12 warns falsely on "lit" + string
  q.append(name).push_back('"');
  Table t;
  const std::pair<Stmt*, std::string> sql[] = {
      {&t.get, "SELECT v FROM " + q + " WHERE k=?1"},
      {&t.put, "INSERT OR REPLACE INTO " + q + "(k,v) VALUES(?1,?2)"},
      {&t.remove, "DELETE FROM " + q + " WHERE k=?1"},
      {&t.count, "SELECT count(*) FROM " + q},
      {&t.clear, "DELETE FROM " + q},
      {&t.scan, "SELECT k,v FROM " + q + " ORDER BY k"},
  };
  for (const auto& [slot, text] : sql) {
    auto s = prepare(st.db, text);
    if (!s) return std::unexpected(s.error());
    *slot = std::move(*s);
  }
  return &st.tables.emplace(std::string(name), std::move(t)).first->second;
}

// The table's statements; in a write transaction a missing table is created first.
StoreResult<Table*> table_of(StoreState* st, std::string_view name) {
  if (!st) return ended();
  // Some failures (a full disk, an I/O error) make SQLite roll the transaction back; what
  // followed would then commit on its own, so nothing more may run in it.
  if (sqlite3_get_autocommit(st->db))
    return fail("transaction was rolled back by an earlier failure");
  if (auto it = st->tables.find(name); it != st->tables.end()) return &it->second;
  if (!valid_name(name)) return fail("invalid table name: " + std::string(name));

  sqlite3_stmt* probe = st->table_exists.get();
  bool exists = false;
  {
    ResetOnExit reset{probe};
    if (sqlite3_bind_text(probe, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC) !=
        SQLITE_OK)
      return fail(st->db);
    const int rc = sqlite3_step(probe);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(st->db);
    exists = rc == SQLITE_ROW;
  }
  if (!exists) {
    if (!st->write) return fail("no such table: " + std::string(name));
    st->written = true;
    if (auto made =
            exec(st->db, "CREATE TABLE \"" + std::string(name) +
                             "\"(k BLOB PRIMARY KEY NOT NULL, v BLOB NOT NULL) WITHOUT ROWID");
        !made)
      return std::unexpected(made.error());
    st->created.emplace_back(name);
  }
  return prepare_table(*st, name);
}

// Ends the live transaction. A rollback also forgets tables it created, whose statements
// would otherwise point at nothing.
void finish(StoreState& st, bool committed) {
  if (!committed) {
    if (!sqlite3_get_autocommit(st.db)) (void)run(st.db, st.rollback.get());
    if (sqlite3_get_autocommit(st.db)) detail::drop_held_log(st.db);
    for (const std::string& name : st.created)
      if (auto it = st.tables.find(name); it != st.tables.end()) st.tables.erase(it);
  }
  st.created.clear();
  // A failure here leaves the small cache in place: slower, never wrong.
  if (st.scanning) (void)exec(st.db, st.cache_pragma);
  st.scanning = false;
  st.txn_bytes = 0;
  st.active = false;
  st.write = false;
  st.written = false;
}

// The writer's own checkpoints wait for a copy under way on the checkpointer's thread and
// keep it from starting: two would find the log busy.
std::unique_lock<std::mutex> pause_background(StoreState& st) {
  return st.checkpointer ? st.checkpointer->pause() : std::unique_lock<std::mutex>();
}

// How long the log may grow before it is copied, for the bytes its commits wrote.
int log_bound(std::uint64_t written) {
  const std::uint64_t pages = written / kPageBytes * kLogOverData;
  return static_cast<int>(std::clamp<std::uint64_t>(pages, kMinLogPages, kCheckpointPages));
}

// SQLite's hook after every commit, in place of its own automatic checkpoint.
int after_commit(void* state, sqlite3* db, const char* name, int pages) {
  auto& st = *static_cast<StoreState*>(state);
  if (pages < st.log_pages) st.log_bytes = 0;  // the log has started afresh
  st.log_pages = pages;
  st.log_bytes += st.txn_bytes;
  const int bound = log_bound(st.log_bytes);
  if (pages < bound) return SQLITE_OK;
  // The copy runs beside the writer; only its short rest, a log that outgrows it, or the
  // log of a store without a second connection is copied here. A failure leaves the log
  // as it was, to be copied by the next checkpoint; the commit itself has succeeded
  // whatever happens here.
  const bool full = st.durability == Durability::Full;
  // A log below the fixed bound is left to the thread at full commits too: copying its
  // rest here would cost a sync of the main file every few blocks of a young chain.
  const bool here =
      pages >= kForcedOverBound * bound ||
      (full && (!st.checkpointer || (pages >= kCheckpointPages &&
                                     pages - st.checkpointer->copied_of(pages) <= kCheckpointTail)));
  if (!here) {
    if (st.checkpointer) st.checkpointer->request();
    return SQLITE_OK;
  }
  auto paused = pause_background(st);
  (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

StoreResult<void> checkpoint(StoreState& st) {
  if (auto ok = set_sync(st, Durability::Full); !ok) return ok;
  auto paused = pause_background(st);
  // Syncs the log, copies it into the main file, syncs that, then empties the log.
  int log = 0, done = 0;
  if (sqlite3_wal_checkpoint_v2(st.db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &done) !=
      SQLITE_OK)
    return fail(st.db);
  return {};
}

// The statements every transaction uses.
StoreResult<void> prepare_statements(StoreState& st) {
  const std::pair<Stmt*, std::string_view> sql[] = {
      {&st.begin_write, "BEGIN IMMEDIATE"},
      {&st.begin_read, "BEGIN DEFERRED"},
      {&st.commit, "COMMIT"},
      {&st.rollback, "ROLLBACK"},
      {&st.table_exists, "SELECT 1 FROM sqlite_schema WHERE type='table' AND name=?1"},
  };
  for (const auto& [slot, text] : sql) {
    auto s = prepare(st.db, text);
    if (!s) return std::unexpected(s.error());
    *slot = std::move(*s);
  }
  return {};
}

}  // namespace

// --- Txn ---------------------------------------------------------------------------

Txn::~Txn() {
  if (state_) finish(*state_, false);
}

StoreResult<void> Txn::open_table(std::string_view table) {
  auto t = table_of(state_, table);
  if (!t) return std::unexpected(t.error());
  return {};
}

StoreResult<std::optional<Bytes>> Txn::get(std::string_view table, ByteView key) {
  auto t = table_of(state_, table);
  if (!t) return std::unexpected(t.error());
  sqlite3_stmt* s = (*t)->get.get();
  ResetOnExit reset{s};
  if (bind(s, 1, key) != SQLITE_OK) return fail(state_->db);
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return std::optional<Bytes>();
  if (rc != SQLITE_ROW) return fail(state_->db);
  const ByteView v = column(s, 0);
  return std::optional<Bytes>(std::in_place, v.begin(), v.end());
}

StoreResult<std::uint64_t> Txn::count(std::string_view table) {
  auto t = table_of(state_, table);
  if (!t) return std::unexpected(t.error());
  sqlite3_stmt* s = (*t)->count.get();
  ResetOnExit reset{s};
  if (sqlite3_step(s) != SQLITE_ROW) return fail(state_->db);
  return static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
}

StoreResult<void> Txn::for_each(std::string_view table, EntryVisitor visit) {
  auto t = table_of(state_, table);
  if (!t) return std::unexpected(t.error());
  sqlite3_stmt* s = (*t)->scan.get();
  // The one scan statement of a table cannot serve a walk nested in another.
  if (sqlite3_stmt_busy(s)) return fail("a walk of table " + std::string(table) + " is under way");
  ResetOnExit reset{s};
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW)
    if (!visit(column(s, 0), column(s, 1))) return {};
  if (rc != SQLITE_DONE) return fail(state_->db);
  return {};
}

// --- WriteTxn ----------------------------------------------------------------------

StoreResult<void> WriteTxn::put(std::string_view table, ByteView key, ByteView value) {
  auto t = table_of(state_, table);
  if (!t) return std::unexpected(t.error());
  state_->written = true;
  state_->txn_bytes += key.size() + value.size();
  sqlite3_stmt* s = (*t)->put.get();
  if (bind(s, 1, key) != SQLITE_OK || bind(s, 2, value) != SQLITE_OK) return fail(state_->db);
  return run(state_->db, s);
}

StoreResult<void> WriteTxn::remove(std::string_view table, ByteView key) {
  auto t = table_of(state_, table);
  if (!t) return std::unexpected(t.error());
  state_->written = true;
  state_->txn_bytes += key.size();
  sqlite3_stmt* s = (*t)->remove.get();
  if (bind(s, 1, key) != SQLITE_OK) return fail(state_->db);
  return run(state_->db, s);
}

StoreResult<std::optional<Bytes>> WriteTxn::take(std::string_view table, ByteView key) {
  // A lookup and a delete by key cost about two thirds of one DELETE ... RETURNING, whose
  // result rows SQLite gathers in a table of their own.
  auto got = get(table, key);
  if (!got || !*got) return got;
  if (auto gone = remove(table, key); !gone) return std::unexpected(gone.error());
  return got;
}

StoreResult<void> WriteTxn::clear(std::string_view table) {
  auto t = table_of(state_, table);
  if (!t) return std::unexpected(t.error());
  state_->written = true;
  return run(state_->db, (*t)->clear.get());
}

Durability WriteTxn::durability() const { return state_ ? state_->durability : Durability::Full; }

StoreResult<void> WriteTxn::set_durability(Durability durability) {
  if (!state_) return ended();
  StoreState& st = *state_;
  if (durability == st.durability) return {};
  if (st.written) {
    if (durability == Durability::Lowered)
      return std::unexpected(failure(std::string(kDurability), StoreError::Kind::Durability));
    // SQLite fixes the sync level for the whole transaction; commit makes up for it.
    st.durability = durability;
    return {};
  }
  // Nothing written: begin again under the new level, which SQLite only takes between
  // transactions.
  if (auto ok = run(st.db, st.rollback.get()); !ok) return ok;
  if (auto ok = set_sync(st, durability); !ok) return ok;
  if (auto ok = run(st.db, st.begin_write.get()); !ok) return ok;
  st.durability = durability;
  return {};
}

StoreResult<void> WriteTxn::commit() {
  if (!state_) return ended();
  StoreState& st = *std::exchange(state_, nullptr);
  if (auto ok = run(st.db, st.commit.get()); !ok) {
    finish(st, false);
    return ok;
  }
  // The file layer hands a commit's last frame to the system within the write that carries
  // it, so nothing should be held here; should something be and fail to go, SQLite
  // already counts it as written, so nothing more may be read or written.
  if (const int rc = detail::flush_log(st.db); rc != SQLITE_OK) {
    st.broken = std::string("cannot write the log: ") + sqlite3_errstr(rc);
    finish(st, true);
    return fail(st.broken);
  }
  // A quick commit waits for no disk, but the next full one will: its bytes, a block's
  // megabytes most often, get written while the caller works on.
  if (st.durability == Durability::Lowered) detail::start_log_writeback(st.db);
  // SQLite writes and syncs nothing for an empty transaction, and a transaction raised to
  // full after it wrote committed at the lower level: both still owe the disk a sync.
  const bool owed = st.durability == Durability::Full && (!st.written || st.sync_level != 2);
  finish(st, true);
  if (owed) return checkpoint(st);
  return {};
}

// --- Store -------------------------------------------------------------------------

Store::Store(std::unique_ptr<detail::StoreState> state) : state_(std::move(state)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

StoreResult<Store> Store::open(const std::filesystem::path& path, std::uint64_t cache_bytes) {
  auto st = std::make_unique<StoreState>();
  auto lock = FileLock::take(path);
  if (!lock) return std::unexpected(lock.error());
  st->lock.emplace(std::move(*lock));
  const int rc =
      sqlite3_open_v2(path.c_str(), &st->db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      detail::gathering_vfs());
  if (rc != SQLITE_OK) {
    std::string message = st->db ? sqlite3_errmsg(st->db) : sqlite3_errstr(rc);
    return fail(std::move(message));
  }
  sqlite3_extended_result_codes(st->db, 1);
  sqlite3_busy_timeout(st->db, 0);  // a held file is refused at once, not waited for

  // Any lock conflict while setting up means another connection holds the file.
  auto refused = [&](StoreError e) {
    const int code = sqlite3_errcode(st->db) & 0xff;
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) e.kind = StoreError::Kind::AlreadyOpen;
    return std::unexpected(std::move(e));
  };

  const std::uint64_t kib = std::max<std::uint64_t>(cache_bytes / 1024, 1);
  st->cache_pragma = "PRAGMA cache_size=-" + std::to_string(kib);
  if (auto ok = exec(st->db, st->cache_pragma); !ok) return refused(ok.error());

  {
    auto mode = prepare(st->db, "PRAGMA journal_mode=WAL");
    if (!mode) return refused(mode.error());
    if (sqlite3_step(mode->get()) != SQLITE_ROW) return refused(fail(st->db).error());
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(mode->get(), 0));
    if (!text || std::string_view(text) != "wal") return fail("cannot use a write-ahead log");
  }
  if (auto ok = set_sync(*st, Durability::Full); !ok) return refused(ok.error());
  sqlite3_wal_hook(st->db, after_commit, st.get());
  // When the log starts afresh after a copy, its file shrinks back to the smallest bound.
  if (auto ok = exec(st->db, "PRAGMA journal_size_limit=" +
                                 std::to_string(std::uint64_t{kMinLogPages} * kPageBytes));
      !ok)
    return refused(ok.error());

  if (auto ok = prepare_statements(*st); !ok) return refused(ok.error());

  // A write transaction at once, so that a file that cannot be written fails the open.
  if (auto ok = run(st->db, st->begin_write.get()); !ok) return refused(ok.error());
  if (auto ok = run(st->db, st->commit.get()); !ok) return refused(ok.error());
  // The file is ours from here on. A connection of our own that finds the log's header
  // being rewritten (the checkpointer, a reader) takes the log's write lock for a moment
  // to read it again; the writer waits for that rather than failing its transaction.
  sqlite3_busy_timeout(st->db, kWriterBusyMs);
  st->checkpointer = Checkpointer::start(path);
  return Store(std::move(st));
}

StoreResult<Store> Store::open_reader(const std::filesystem::path& path,
                                      std::uint64_t cache_bytes) {
  auto st = std::make_unique<StoreState>();
  // The system's own file layer: nothing is written here, and a read ahead of the log
  // that the owner's writes could make stale is not wanted.
  const int rc = sqlite3_open_v2(path.c_str(), &st->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    std::string message = st->db ? sqlite3_errmsg(st->db) : sqlite3_errstr(rc);
    return fail(std::move(message));
  }
  sqlite3_extended_result_codes(st->db, 1);
  // A read waits only for the moments in which the owner resets the log.
  sqlite3_busy_timeout(st->db, kReaderBusyMs);
  const std::uint64_t kib = std::max<std::uint64_t>(cache_bytes / 1024, 1);
  st->cache_pragma = "PRAGMA cache_size=-" + std::to_string(kib);
  if (auto ok = exec(st->db, st->cache_pragma); !ok) return std::unexpected(ok.error());
  if (auto ok = prepare_statements(*st); !ok) return std::unexpected(ok.error());
  return Store(std::move(st));
}

StoreResult<WriteTxn> Store::begin_write(Durability durability) {
  if (!state_) return fail("store is closed");
  StoreState& st = *state_;
  if (!st.broken.empty()) return fail(st.broken);
  if (st.active) return std::unexpected(failure(std::string(kInUse), StoreError::Kind::InUse));
  if (auto ok = set_sync(st, durability); !ok) return std::unexpected(ok.error());
  if (auto ok = run(st.db, st.begin_write.get()); !ok) return std::unexpected(ok.error());
  st.active = true;
  st.write = true;
  st.written = false;
  st.durability = durability;
  return WriteTxn(&st);
}

StoreResult<ReadTxn> Store::begin_read() const {
  if (!state_) return fail("store is closed");
  StoreState& st = *state_;
  if (!st.broken.empty()) return fail(st.broken);
  if (st.active) return std::unexpected(failure(std::string(kInUse), StoreError::Kind::InUse));
  if (auto ok = run(st.db, st.begin_read.get()); !ok) return std::unexpected(ok.error());
  st.active = true;
  st.write = false;
  return ReadTxn(&st);
}

StoreResult<ReadTxn> Store::begin_scan() const {
  auto rx = begin_read();
  if (!rx) return rx;
  // A read transaction holds no dirty page, so a small cache only recycles clean ones.
  if (auto small = exec(state_->db, "PRAGMA cache_size=-" + std::to_string(kScanCacheKib)); !small)
    return std::unexpected(small.error());
  state_->scanning = true;
  return rx;
}

StoreResult<void> Store::sync_all() {
  if (!state_) return fail("store is closed");
  if (!state_->broken.empty()) return fail(state_->broken);
  if (state_->active) return std::unexpected(failure(std::string(kInUse), StoreError::Kind::InUse));
  return checkpoint(*state_);
}

StoreResult<void> Store::check_integrity() const {
  if (!state_) return fail("store is closed");
  auto s = prepare(state_->db, "PRAGMA integrity_check");
  if (!s) return std::unexpected(s.error());
  std::string found;
  int rc;
  while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s->get(), 0));
    const std::string_view line = text ? text : "";
    if (line == "ok") continue;
    if (!found.empty()) found += "; ";
    found += line;
  }
  if (rc != SQLITE_DONE) return fail(state_->db);
  if (!found.empty()) return fail("integrity check failed: " + found);
  return {};
}

}  // namespace klov
