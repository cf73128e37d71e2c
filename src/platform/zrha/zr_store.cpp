// The store's file, schema, transactions and the cluster's own records.
#include "zr_store_sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zr_clock.h"
#include "zr_dirs.h"
#include "zrha.h"

namespace zr {

namespace {

// Keeps the cluster store in one SQLite file: opens it, creates its tables, runs transactions, and
// reads and writes the cluster's name, nodes, requests and manager pids. Callers wrap the record
// methods in read(), write() or read_shared(), which go through run_txn() for the begin, commit,
// rollback and retry. SQL for records comes prepared from stmt(), and SQLite failures become
// ZRHA_ERR_* codes with text in last_error_. A busy store maps to ZRHA_ERR_TIMEOUT, the one code
// run_txn() tries again. A shared read's transaction may outlive its call, so read(), write() and
// the destructor end it first.
const char *const kSchema =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS nodes(name TEXT PRIMARY KEY, id INTEGER NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS objects(kind INTEGER NOT NULL, name TEXT NOT NULL,"
    " gen INTEGER NOT NULL, seq INTEGER NOT NULL, grp TEXT NOT NULL DEFAULT '',"
    " type TEXT NOT NULL DEFAULT '', PRIMARY KEY(kind, name));"
    "CREATE TABLE IF NOT EXISTS vals(kind INTEGER NOT NULL, obj TEXT NOT NULL, scope INTEGER NOT NULL,"
    " prop TEXT NOT NULL, node TEXT NOT NULL, value TEXT NOT NULL,"
    " PRIMARY KEY(kind, obj, scope, prop, node)) WITHOUT ROWID;"
    // scope: 0 the type's own (rt), 1 system properties of its resources, 2 extension properties.
    "CREATE TABLE IF NOT EXISTS defs(type TEXT NOT NULL, scope INTEGER NOT NULL, pos INTEGER NOT NULL,"
    " name TEXT NOT NULL, ptype TEXT NOT NULL, has_default INTEGER NOT NULL, dflt TEXT NOT NULL,"
    " PRIMARY KEY(type, scope, name));"
    "CREATE TABLE IF NOT EXISTS requests(id INTEGER PRIMARY KEY AUTOINCREMENT, node TEXT NOT NULL,"
    " tag TEXT NOT NULL, grp TEXT NOT NULL, rsrc TEXT NOT NULL, at INTEGER NOT NULL, state TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS rgm(node TEXT PRIMARY KEY, pid INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO meta VALUES('gen', '1');"
    "INSERT OR IGNORE INTO meta VALUES('seq', '0');"
    "INSERT OR IGNORE INTO meta VALUES('Clustername', '');";

// Between two log lines about one malformed store.
constexpr int64_t kCorruptLogMs = 5000;

bool busy_code(int rc)
{
    // Extended result codes are on, and the low byte holds the primary one: SQLITE_BUSY_SNAPSHOT
    // is 517, and 517 & 0xff is 5, SQLITE_BUSY.
    int primary = rc & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// The store's folder and files are its owner's alone: whoever can open
// them can read every table, and whoever can lock them can stop every write.
constexpr mode_t kStoreDirMode = 0700;
constexpr mode_t kStoreFileMode = 0600;

// Takes group and other bits off a file or folder of the store that this
// process owns (a store made before they were owner-only); SQLite gives its
// -wal and -shm files the mode of the database file.
void restrict_mode(const std::string &path, mode_t mode)
{
    struct stat st;
    // A file that does not exist, such as a -wal not made yet, fails lstat and is skipped. With
    // mode 0600, a file at 0644 has 0044 left over and goes on to the chmod.
    if (lstat(path.c_str(), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 07777 & ~mode) == 0)
        return;
    // The AND only takes bits away: 0640 becomes 0600, while 0400 stays 0400 and gains no write
    // bit.
    chmod(path.c_str(), st.st_mode & mode);
}

// Creates the database file owner-only before SQLite opens it, so that
// neither it nor the files SQLite makes beside it are ever open to others.
// 0, or the errno of the failure.
int create_file(const std::string &path)
{
    // Without O_TRUNC or O_EXCL an existing database keeps its contents, so opening with create on
    // a store already there is allowed. O_NOFOLLOW refuses a symbolic link as the last part of the
    // path.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kStoreFileMode);
    if (fd < 0)
        return errno;
    // The mode given to open() is cut by the umask and ignored for an existing file, so it is set
    // again on the descriptor. errno is saved before close() can change it.
    int err = fchmod(fd, kStoreFileMode) == 0 ? 0 : errno;
    close(fd);
    return err;
}

// Whether this process may read and write the file, through every folder
// above it; EACCES and EPERM are a permission problem, said as one.
bool permission_denied(const std::string &path)
{
    // AT_EACCESS tests the effective user, the one a later open() is judged by; plain access()
    // would test the real one.
    if (faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0)
        return false;
    return errno == EACCES || errno == EPERM;
}

// A NULL column becomes an empty string. The bytes are copied because SQLite's pointer dies with
// the next step or reset of the statement.
void text(sqlite3_stmt *st, int col, std::string &out)
{
    const unsigned char *p = sqlite3_column_text(st, col);
    out.assign(p != nullptr ? reinterpret_cast<const char *>(p) : "");
}

} // namespace

SqliteStore::~SqliteStore()
{
    int saved = errno; // a destructor that closes keeps errno intact
    end_shared_read();
    // Ending the shared read above may need the cached COMMIT or ROLLBACK, so the statements go
    // after it. They must go before the close: sqlite3_close() refuses a connection that still has
    // statements.
    for (auto &kv : stmts_)
        sqlite3_finalize(kv.second);
    if (db_ != nullptr)
        sqlite3_close(db_);
    errno = saved;
}

// out is set only on success. On failure the half-opened object is destroyed on return, which
// closes whatever it had opened, so the error text is copied to why first.
int SqliteStore::open(const std::string &path, bool create, std::unique_ptr<Store> &out, std::string *why)
{
    std::unique_ptr<SqliteStore> s(new SqliteStore());
    int rc = s->open_file(path, create);
    if (rc != 0) {
        if (why != nullptr)
            *why = s->last_error_;
        return rc;
    }
    out = std::move(s);
    return 0;
}

int SqliteStore::open_file(const std::string &path, bool create)
{
    SqliteStore *s = this;
    s->path_ = path;
    // Opening without create must not make a store, and a missing one gets its own code. EACCES
    // here means a folder above cannot be searched, so whether the file exists is unknown.
    if (!create && access(path.c_str(), F_OK) != 0) {
        if (errno == EACCES) {
            s->last_error_ = "permission denied: " + path;
            return ZRHA_ERR_ACCESS;
        }
        s->last_error_ = "no cluster store at " + path;
        return ZRHA_ERR_CLUSTER;
    }
    if (create) {
        // The folders above as usual (one that cannot be made fails the
        // open below); the store's own owner-only whatever the umask.
        std::string dir = parent_dir(path);
        make_dirs(parent_dir(dir), nullptr);
        // The chmod runs only for a folder made just now, to undo what the umask took off. One
        // that was there already is left to restrict_mode() below.
        if (mkdir(dir.c_str(), kStoreDirMode) == 0)
            chmod(dir.c_str(), kStoreDirMode);
        if (int err = create_file(path); err != 0) {
            s->last_error_ = strerror(err);
            return err == EACCES || err == EPERM ? ZRHA_ERR_ACCESS : ZRHA_ERR_CLUSTER;
        }
    }
    // Checked before SQLite opens the file, because SQLITE_OPEN_READWRITE falls back to read-only
    // on a write-protected file and the trouble would show only at the first write.
    if (permission_denied(path)) {
        s->last_error_ = "permission denied: " + path;
        return ZRHA_ERR_ACCESS;
    }
    restrict_mode(parent_dir(path), kStoreDirMode);
    for (const char *suffix : {"", "-wal", "-shm"})
        restrict_mode(path + suffix, kStoreFileMode);
    // NOMUTEX leaves out SQLite's own lock on the connection, so two threads must not use one
    // store object at the same time.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    // SQLite hands back a handle even when the open fails, except when out of memory. It stays in
    // db_ for the error text and is closed by the destructor.
    if (sqlite3_open_v2(path.c_str(), &s->db_, flags, nullptr) != SQLITE_OK) {
        s->last_error_ = "cannot open the cluster store " + path + ": " +
                         (s->db_ != nullptr ? sqlite3_errmsg(s->db_) : "out of memory");
        return ZRHA_ERR_CLUSTER;
    }
    sqlite3_busy_timeout(s->db_, kBusyTimeoutMs);
    sqlite3_extended_result_codes(s->db_, 1);
    // The -wal and -shm files stay when the last connection closes (it
    // still folds the log into the database and empties it, down to the
    // size limit below): a process that opens the store while no daemon
    // holds it open then creates and deletes no file.
    int persist = 1;
    sqlite3_file_control(s->db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    if (create) {
        // SQLite cannot switch to WAL inside a transaction, so this comes before write(). The mode
        // is recorded in the database file, which is why opens without create do not set it.
        int rc = s->exec("PRAGMA journal_mode=WAL");
        // One transaction shows other processes all of the tables or none. IF NOT EXISTS and OR
        // IGNORE make it repeatable: a store already in use keeps its name and generation.
        if (rc == 0)
            rc = s->write([&] { return s->exec(kSchema); });
        if (rc != 0)
            return rc;
    }
    // These two belong to the connection, not the file, so they are set at each open.
    return s->exec("PRAGMA synchronous=NORMAL; PRAGMA journal_size_limit=0");
}

bool SqliteStore::note_corrupt(int code, const std::string &msg)
{
    int primary = code & 0xff;
    if (primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB)
        return false;
    // Callers pass last_error_ itself as msg. The new text is built in full before it is assigned,
    // but msg must not be used after this line.
    last_error_ = "the cluster store " + path_ + " is malformed: " + msg;
    int64_t now = mono_ms();
    // A negative time means nothing was logged yet. After a line at 1000 ms, a failure at 5999 is
    // silent and one at 6000 is logged; last_error_ is set either way.
    if (corrupt_logged_ms_ < 0 || now - corrupt_logged_ms_ >= kCorruptLogMs) {
        syslog(LOG_ERR, "%s", last_error_.c_str());
        corrupt_logged_ms_ = now;
    }
    return true;
}

int SqliteStore::fail(int code)
{
    // SQLite keeps only the latest error of a connection, so this must run before another call on
    // db_. Resetting the failed statement first does no harm, as sqlite3_reset() reports the same
    // error again.
    last_error_ = sqlite3_errmsg(db_);
    note_corrupt(code, last_error_);
    return busy_code(code) ? ZRHA_ERR_TIMEOUT : ZRHA_ERR_INTERNAL;
}

int SqliteStore::exec(const char *sql)
{
    char *msg = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        last_error_ = msg != nullptr ? msg : sqlite3_errstr(rc);
        sqlite3_free(msg);
        note_corrupt(rc, last_error_);
        return busy_code(rc) ? ZRHA_ERR_TIMEOUT : ZRHA_ERR_INTERNAL;
    }
    return 0;
}

int SqliteStore::control(const char *sql)
{
    sqlite3_stmt *st = stmt(sql);
    return st == nullptr ? ZRHA_ERR_INTERNAL : step_done(st);
}

sqlite3_stmt *SqliteStore::stmt(const char *sql)
{
    // There is one statement for each SQL, shared by all its users. Asking for it again while its
    // rows are still being stepped would restart it, so a loop must not call a method that uses
    // the same SQL.
    auto it = stmts_.find(sql);
    if (it != stmts_.end()) {
        sqlite3_reset(it->second);
        // A reset keeps the old bindings; clearing them makes a forgotten parameter NULL instead
        // of the value of an earlier call.
        sqlite3_clear_bindings(it->second);
        return it->second;
    }
    sqlite3_stmt *st = nullptr;
    if (int rc = sqlite3_prepare_v2(db_, sql, -1, &st, nullptr); rc != SQLITE_OK) {
        last_error_ = sqlite3_errmsg(db_);
        note_corrupt(rc, last_error_);
        return nullptr;
    }
    stmts_[sql] = st;
    return st;
}

int SqliteStore::step_done(sqlite3_stmt *st)
{
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    // A statement that gives a row counts as done too, since control() and the writers need only
    // its effect.
    if (rc != SQLITE_DONE && rc != SQLITE_ROW)
        return fail(rc);
    return 0;
}

// One transaction; a busy store (begin, a statement or the commit) starts
// it over until the busy time-out has passed.
// BEGIN, COMMIT and ROLLBACK are statements prepared once, like the others.
// With keep_open, a read that succeeds is left open (a shared read).
int SqliteStore::run_txn(const char *begin, const std::function<int()> &fn, bool keep_open)
{
    int64_t deadline = mono_ms() + kBusyTimeoutMs;
    // fn runs anew on each try, so it must reset what it collects outside the store. A
    // ZRHA_ERR_TIMEOUT that fn returns itself also leads to another try.
    for (int attempt = 0;; ++attempt) {
        if (keep_open) // each try is a snapshot of its own
            shared_id_ = ++shared_ids_;
        int rc = control(begin);
        if (rc == 0) {
            rc = fn();
            if (rc == 0 && keep_open)
                return 0;
            if (rc == 0)
                rc = control("COMMIT");
            // A busy COMMIT leaves the transaction open, and the next BEGIN would fail inside it.
            // After some errors SQLite has already rolled back; a ROLLBACK then would fail and
            // overwrite the error text.
            if (rc != 0 && sqlite3_get_autocommit(db_) == 0)
                control("ROLLBACK");
        }
        // The deadline is looked at only between tries, and a statement may itself wait up to
        // kBusyTimeoutMs, so the whole call can take longer than that.
        if (rc != ZRHA_ERR_TIMEOUT || mono_ms() >= deadline)
            return rc;
        // Ten pauses of 1 ms for a lock that is soon gone, then 10 ms each.
        usleep(1000 * (attempt < 10 ? 1 : 10));
    }
}

int SqliteStore::read(const std::function<int()> &fn)
{
    // SQLite has no nested BEGIN, so a shared read still open would make the one below fail.
    end_shared_read();
    return run_txn("BEGIN", fn);
}

int SqliteStore::write(const std::function<int()> &fn)
{
    end_shared_read();
    struct Writing {
        bool &flag;
        // Members are initialised in order, so outer takes the old value before the constructor's
        // body sets the flag. The destructor puts it back on each way out, an exception included.
        bool outer = flag;
        explicit Writing(bool &f) : flag(f) { flag = true; }
        ~Writing() { flag = outer; }
    } writing(writing_);
    // IMMEDIATE takes the write lock before fn runs, so a read in fn cannot go stale before the
    // write that depends on it.
    return run_txn("BEGIN IMMEDIATE", fn);
}

// The WAL index's header, from the -shm file as SQLite has mapped it (its
// layout is SQLite's file format: two copies of 48 bytes, the second
// written first; isInit at byte 12). false when it cannot be read whole or
// the store is not in WAL mode.
bool SqliteStore::wal_header(WalHeader &out)
{
    constexpr int kIndexRegion = 32768; // SQLite's WAL index page size
    // Negative means not asked yet. The answer is kept for the life of the object, and a query
    // that fails counts as not WAL.
    if (wal_mode_ < 0) {
        sqlite3_stmt *st = stmt("PRAGMA journal_mode");
        std::string mode;
        if (st != nullptr && sqlite3_step(st) == SQLITE_ROW)
            text(st, 0, mode);
        if (st != nullptr)
            sqlite3_reset(st);
        wal_mode_ = mode == "wal" ? 1 : 0;
    }
    sqlite3_file *file = nullptr;
    // xShmMap exists only from version 2 of SQLite's file methods, so the version is tested before
    // that member is read.
    if (wal_mode_ != 1 || sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
        file->pMethods->xShmMap == nullptr)
        return false;
    volatile void *region = nullptr;
    // The 0 after the size asks SQLite not to extend the index; a region that does not exist yet
    // comes back null.
    if (file->pMethods->xShmMap(file, 0, kIndexRegion, 0, &region) != SQLITE_OK || region == nullptr)
        return false;
    const volatile unsigned char *p = static_cast<const volatile unsigned char *>(region);
    WalHeader first, second;
    for (size_t i = 0; i < first.size(); ++i)
        first[i] = p[i];
    // Keeps the second copy's reads after the first's. As writers fill the second copy first, two
    // equal copies mean that no write was halfway.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    for (size_t i = 0; i < second.size(); ++i)
        second[i] = p[second.size() + i];
    if (first != second || first[12] == 0)
        return false; // being written, or not made yet
    out = first;
    return true;
}

int SqliteStore::read_shared(const std::function<int()> &fn)
{
    if (writing_)
        return run_txn("BEGIN", fn);
    // Read before anything begins: a commit after it makes the header
    // differ, even one that the transaction below sees already.
    WalHeader now;
    bool known = wal_header(now);
    // An equal header means no commit since the open snapshot, so fn can run in it without a new
    // BEGIN.
    if (shared_open_ && known && now == shared_header_) {
        int rc = fn();
        // Answers such as ZRHA_ERR_MEMBER are results, not store failures, and leave the snapshot
        // open. A time-out or internal error ends it, as does a transaction that SQLite closed
        // itself.
        if (sqlite3_get_autocommit(db_) == 0 && rc != ZRHA_ERR_TIMEOUT && rc != ZRHA_ERR_INTERNAL)
            return rc;
        end_shared_read();
        if (rc != ZRHA_ERR_TIMEOUT)
            return rc;
        // A busy store: tried again in a transaction of its own below.
    }
    end_shared_read();
    // Without a header there is nothing to compare next time, so the transaction is not kept.
    if (!known)
        return run_txn("BEGIN", fn);
    int rc = run_txn("BEGIN", fn, true);
    if (rc == 0) {
        shared_open_ = true;
        // If the header was H1 and a commit made it H2 before BEGIN, H1 is kept here. The next
        // call finds H2, differs and begins again: one transaction more, but no stale read.
        shared_header_ = now;
    } else {
        // run_txn() gave out an id before fn ran and then rolled back, so the id must not look
        // like an open read.
        shared_id_ = 0;
    }
    return rc;
}

void SqliteStore::end_shared_read()
{
    if (!shared_open_)
        return;
    shared_open_ = false;
    shared_id_ = 0;
    // Nothing was written, so whether COMMIT or ROLLBACK ends it makes no difference; what matters
    // is that no transaction stays open.
    if (sqlite3_get_autocommit(db_) == 0 && control("COMMIT") != 0 && sqlite3_get_autocommit(db_) == 0)
        control("ROLLBACK");
}

int SqliteStore::integrity_check(std::string &report)
{
    report.clear();
    // From the file, not from the pages this connection holds already.
    sqlite3_db_release_memory(db_);
    sqlite3_stmt *st = stmt("PRAGMA integrity_check");
    if (st == nullptr) {
        if (note_corrupt(sqlite3_extended_errcode(db_), last_error_))
            report = last_error_;
        return ZRHA_ERR_INTERNAL;
    }
    int rc;
    // SQLite gives the single row "ok", or a row for each problem; they are joined with newlines.
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::string line;
        text(st, 0, line);
        report += (report.empty() ? "" : "\n") + line;
    }
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) {
        int e = fail(rc);
        report = last_error_;
        return e;
    }
    if (report == "ok")
        return 0;
    note_corrupt(SQLITE_CORRUPT, report.substr(0, report.find('\n')));
    return ZRHA_ERR_INTERNAL;
}

// --- the cluster ---

int SqliteStore::cluster_name(std::string &out)
{
    sqlite3_stmt *st = stmt("SELECT value FROM meta WHERE key='Clustername'");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW)
        text(st, 0, out);
    sqlite3_reset(st);
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? 0 : fail(rc);
}

int SqliteStore::set_cluster_name(const std::string &name)
{
    sqlite3_stmt *st = stmt("UPDATE meta SET value=?1 WHERE key='Clustername'");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    // SQLITE_TRANSIENT makes SQLite copy the text, needed because the cached statement outlives
    // the caller's string.
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    if (int rc = step_done(st); rc != 0)
        return rc;
    return bump_cluster();
}

int SqliteStore::cluster_gen(int64_t &out)
{
    // meta values are text, hence the cast. A missing row reads as generation 0.
    sqlite3_stmt *st = stmt("SELECT CAST(value AS INTEGER) FROM meta WHERE key='gen'");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    int rc = sqlite3_step(st);
    out = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_reset(st);
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? 0 : fail(rc);
}

int SqliteStore::bump_cluster()
{
    // Adding inside the statement needs no separate read: '1' is cast to 1, becomes 2 and is
    // stored as '2' again.
    sqlite3_stmt *st = stmt("UPDATE meta SET value=CAST(value AS INTEGER)+1 WHERE key='gen'");
    return st == nullptr ? ZRHA_ERR_INTERNAL : step_done(st);
}

int SqliteStore::nodes(std::vector<Node> &out)
{
    out.clear();
    sqlite3_stmt *st = stmt("SELECT name, id FROM nodes ORDER BY id");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        Node n;
        text(st, 0, n.name);
        n.id = sqlite3_column_int(st, 1);
        out.push_back(n);
    }
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? 0 : fail(rc);
}

int SqliteStore::node_id(const std::string &name, int &out)
{
    sqlite3_stmt *st = stmt("SELECT id FROM nodes WHERE name=?1");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW)
        out = sqlite3_column_int(st, 0);
    sqlite3_reset(st);
    // No such node: out is left as it was. Returned from fn unchanged, this code makes run_txn()
    // roll the transaction back.
    if (rc == SQLITE_DONE)
        return ZRHA_ERR_MEMBER;
    return rc == SQLITE_ROW ? 0 : fail(rc);
}

int SqliteStore::add_node(const std::string &name, int id)
{
    // Asked first so that a clash gives ZRHA_ERR_INVAL and a clear text, not the internal error of
    // a broken constraint. It holds until the insert only inside write(), where no other process
    // can add a node in between.
    sqlite3_stmt *st = stmt("SELECT COUNT(*) FROM nodes WHERE name=?1 OR id=?2");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 2, id);
    int rc = sqlite3_step(st);
    int64_t taken = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_reset(st);
    if (rc != SQLITE_ROW)
        return fail(rc);
    if (taken != 0) {
        last_error_ = "node name " + name + " or id " + std::to_string(id) + " is taken";
        return ZRHA_ERR_INVAL;
    }
    st = stmt("INSERT INTO nodes(name, id) VALUES(?1, ?2)");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 2, id);
    if (rc = step_done(st); rc != 0)
        return rc;
    return bump_cluster();
}

// --- requests and resource group managers ---

int SqliteStore::add_request(const Request &req, int64_t &id)
{
    sqlite3_stmt *st = stmt("INSERT INTO requests(node, tag, grp, rsrc, at, state) VALUES(?1,?2,?3,?4,?5,?6)");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    sqlite3_bind_text(st, 1, req.node.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, req.tag.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, req.group.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, req.resource.c_str(), -1, SQLITE_TRANSIENT);
    // A time of 0 means now, in seconds, the unit prune_requests() compares with.
    sqlite3_bind_int64(st, 5, req.at != 0 ? req.at : static_cast<int64_t>(time(nullptr)));
    sqlite3_bind_text(st, 6, req.state.c_str(), -1, SQLITE_TRANSIENT);
    if (int rc = step_done(st); rc != 0)
        return rc;
    // The row id is this connection's own, so inserts by other processes do not disturb it.
    // AUTOINCREMENT does not give a pruned request's id to a later one.
    id = sqlite3_last_insert_rowid(db_);
    return 0;
}

int SqliteStore::request(int64_t id, Request &out)
{
    out = Request();
    sqlite3_stmt *st = stmt("SELECT id, node, tag, grp, rsrc, at, state FROM requests WHERE id=?1");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    sqlite3_bind_int64(st, 1, id);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        out.id = sqlite3_column_int64(st, 0);
        text(st, 1, out.node);
        text(st, 2, out.tag);
        text(st, 3, out.group);
        text(st, 4, out.resource);
        out.at = sqlite3_column_int64(st, 5);
        text(st, 6, out.state);
        // Found and not found both end as success; the caller tells them apart by out.id, which
        // stays 0 when there is no row.
        rc = SQLITE_DONE;
    }
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? 0 : fail(rc);
}

int SqliteStore::prune_requests(const std::vector<std::string> &states, int64_t before)
{
    sqlite3_stmt *st = stmt("DELETE FROM requests WHERE state=?1 AND at<?2");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    // The statement is run again for each state. The comparison is strict, so a request made
    // exactly at before stays, and an empty list deletes nothing.
    for (const auto &state : states) {
        sqlite3_bind_text(st, 1, state.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, before);
        if (int rc = step_done(st); rc != 0)
            return rc;
    }
    return 0;
}

int SqliteStore::requests(const std::string &node, const std::string &state, std::vector<Request> &out)
{
    return select_requests(node, "", state, out);
}

int SqliteStore::group_requests(const std::string &group, const std::string &state, std::vector<Request> &out)
{
    return select_requests("", group, state, out);
}

int SqliteStore::select_requests(const std::string &node, const std::string &group, const std::string &state,
                                 std::vector<Request> &out)
{
    out.clear();
    // An empty parameter switches its filter off: node "n1", state "new" and group "" give all new
    // requests of n1. State is ?2 and group ?3, unlike the order of the arguments.
    sqlite3_stmt *st = stmt("SELECT id, node, tag, grp, rsrc, at, state FROM requests"
                            " WHERE (?1='' OR node=?1) AND (?2='' OR state=?2) AND (?3='' OR grp=?3) ORDER BY id");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    sqlite3_bind_text(st, 1, node.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, state.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, group.c_str(), -1, SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        Request r;
        r.id = sqlite3_column_int64(st, 0);
        text(st, 1, r.node);
        text(st, 2, r.tag);
        text(st, 3, r.group);
        text(st, 4, r.resource);
        r.at = sqlite3_column_int64(st, 5);
        text(st, 6, r.state);
        out.push_back(r);
    }
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? 0 : fail(rc);
}

int SqliteStore::set_request_state(int64_t id, const std::string &state)
{
    // An unknown id matches no row and still answers 0.
    sqlite3_stmt *st = stmt("UPDATE requests SET state=?2 WHERE id=?1");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    sqlite3_bind_int64(st, 1, id);
    sqlite3_bind_text(st, 2, state.c_str(), -1, SQLITE_TRANSIENT);
    return step_done(st);
}

int SqliteStore::set_rgm(const std::string &node, int pid)
{
    // node is the primary key, so a new pid replaces the old row and a node has at most one.
    sqlite3_stmt *st = stmt("INSERT OR REPLACE INTO rgm(node, pid) VALUES(?1, ?2)");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    sqlite3_bind_text(st, 1, node.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 2, pid);
    return step_done(st);
}

int SqliteStore::pid_of(const std::string &node, int &pid)
{
    pid = 0;
    sqlite3_stmt *st = stmt("SELECT pid FROM rgm WHERE node=?1");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    sqlite3_bind_text(st, 1, node.c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW)
        pid = sqlite3_column_int(st, 0);
    sqlite3_reset(st);
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? 0 : fail(rc);
}

int SqliteStore::beat(const std::string &node, int pid, int64_t now_ms)
{
    if (int rc = set_rgm(node, pid); rc != 0)
        return rc;
    // The time is stored as decimal text beside the pid's row. Both writes belong in one
    // transaction, so that a reader does not pair a new pid with an old time.
    return set_value(Kind::Cluster, "", Scope::System, "Rgm_beat", node, std::to_string(now_ms));
}

int SqliteStore::presence(const std::string &node, int64_t now_ms, int &pid, bool &down)
{
    // Stays true on an error and when no beat was ever stored, so only a beat that was read can
    // report the node as up.
    down = true;
    if (int rc = pid_of(node, pid); rc != 0)
        return rc;
    std::string beat;
    bool found = false;
    if (int rc = value(Kind::Cluster, "", Scope::System, "Rgm_beat", node, beat, found); rc != 0 || !found)
        return rc;
    // With the default 3000 ms, a beat at 10000 still counts at 13000, as 3000 > 3000 is false,
    // and has lapsed at 13001. pid is filled in either way.
    down = now_ms - std::strtoll(beat.c_str(), nullptr, 10) > presence_ttl_ms();
    return 0;
}

} // namespace zr
