// SPDX-License-Identifier: Apache-2.0
// Loading a saved scan, read as untrusted input: SQLite is asked to defend itself against a
// crafted file (no views, no generated columns, values bounded in length), and every value is
// checked against its field before it becomes a row.
#include "list/saved_scan_sqlite.h"

#ifdef VANDREL_HAVE_SQLITE3

#include "platform/version.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#ifdef _WIN32
#include "platform/win32.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vandrel::list {

namespace {

using namespace sqlite_file;

// Turns an SQLite file into a SavedScan or into one error saying why not. loadScan runs a Reader,
// which checks the path, opens the database, confirms its application id and format, checks the
// two tables, then reads the header and finally the rows. Each step relies on the ones before it:
// the row count that readMeta bounds is what readRows counts against. Failures are sticky at two
// levels: RowFields keeps a row's first problem and Reader keeps the header's first error, so
// values are read in a straight run and tested once at the end.
class RowFields {
public:
    explicit RowFields(sqlite3_stmt* statement) : m_statement(statement) {}

    // Column numbers here are those of the col enum; the statement has ord in front of them, hence
    // the + 1 in this and the other accessors.
    bool isNull(int column) const { return sqlite3_column_type(m_statement, column + 1) == SQLITE_NULL; }
    // The sign carries no meaning here: a stored -1 comes back as 18446744073709551615.
    std::uint64_t u64(int column) { return asField(integer(column)); }
    // On a bad value the lower bound is returned, so the caller's cast to an enum or a narrower
    // integer still gets a value that fits, and the row is refused later. A sequence of 65536
    // gives "sequence holds 65536, outside 0..65535" and returns 0.
    std::int64_t inRange(int column, std::int64_t low, std::int64_t high) {
        const std::int64_t value = integer(column);
        if (value < low || value > high) {
            fail(column, "holds " + std::to_string(value) + ", outside " + std::to_string(low) + ".." +
                             std::to_string(high));
            return low;
        }
        return value;
    }
    std::string text(int column, std::size_t limit) {
        const int type = sqlite3_column_type(m_statement, column + 1);
        // SQLite lets a column hold a value of another type than it declares, so the type is
        // tested for each value. BLOB passes because text that is not valid UTF-8 is stored that
        // way; NULL and numbers do not.
        if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
            fail(column, "is not text");
            return {};
        }
        // Asked for as a blob, a TEXT value comes back as its own bytes, unconverted.
        const void* bytes = sqlite3_column_blob(m_statement, column + 1);
        // Asked after the blob call, so that the length is that of the bytes just returned.
        const int length = sqlite3_column_bytes(m_statement, column + 1);
        if (length < 0 || static_cast<std::size_t>(length) > limit) {
            fail(column, "is longer than " + std::to_string(limit) + " bytes");
            return {};
        }
        // SQLite gives a null pointer for an empty blob, which must not reach the string
        // constructor.
        if (length == 0 || !bytes)
            return {};
        return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
    }
    // Only the first problem is kept, since later ones may merely follow from the value that
    // replaced the bad one.
    void fail(int column, const std::string& what) {
        if (m_problem.empty())
            m_problem = std::string(kColumns[column].name) + " " + what;
    }
    const std::string& problem() const { return m_problem; }

private:
    std::int64_t integer(int column) {
        // Without this test SQLite would convert silently: NULL would read as 0 and the text
        // "12abc" as 12.
        if (sqlite3_column_type(m_statement, column + 1) != SQLITE_INTEGER) {
            fail(column, "is not an integer");
            return 0;
        }
        return sqlite3_column_int64(m_statement, column + 1);
    }

    // Borrowed from the caller, who must not step or finalize it while a row is being decoded.
    sqlite3_stmt* m_statement;
    std::string m_problem;
};

// The row, or why it is damaged.
std::variant<scan::FoundFile, std::string> decodeRow(sqlite3_stmt* statement) {
    // Decoding does not stop at a bad field. The accessors return harmless values after a failure,
    // and the problem is looked at once, at the end.
    RowFields f(statement);
    scan::FoundFile row;
    // The last enumerator is the upper bound, so a kind numbered above Carved would be refused as
    // damage until this bound moves. The same holds for ParentReused and the path confidence.
    row.kind = static_cast<scan::RowKind>(f.inRange(col::Kind, 0, static_cast<int>(scan::RowKind::Carved)));
    row.recordIndex = f.u64(col::RecordIndex);
    row.location = f.u64(col::Location);
    row.sequence = static_cast<std::uint16_t>(f.inRange(col::Sequence, 0, UINT16_MAX));
    row.name = f.text(col::Name, kSavedScanMaxName);
    row.stream = f.text(col::Stream, kSavedScanMaxName);
    row.path = f.text(col::Path, kSavedScanMaxText);
    row.pathConfidence = static_cast<scan::PathConfidence>(
        f.inRange(col::PathConfidence, 0, static_cast<int>(scan::PathConfidence::ParentReused)));
    row.size = f.u64(col::Size);
    row.allocatedSize = f.u64(col::AllocatedSize);
    // The order in the braces is the order of the members, and is also the order of reading, so
    // the leftmost bad time is the one reported.
    row.times = {f.u64(col::Created), f.u64(col::Modified), f.u64(col::MftChanged), f.u64(col::Accessed)};
    row.nameTimes = {f.u64(col::NameCreated), f.u64(col::NameModified), f.u64(col::NameMftChanged),
                     f.u64(col::NameAccessed)};
    row.attributes = static_cast<std::uint32_t>(f.inRange(col::Attributes, 0, UINT32_MAX));
    // The two reuse columns are both NULL or both given. With reuse_clusters NULL and reuse_reused
    // 3, the row fails as "reuse_clusters is missing beside reuse_reused".
    if (f.isNull(col::ReuseClusters) != f.isNull(col::ReuseReused))
        f.fail(col::ReuseClusters, f.isNull(col::ReuseClusters) ? "is missing beside reuse_reused"
                                                                 : "is given without reuse_reused");
    else if (!f.isNull(col::ReuseClusters))
        row.reuse = scan::ClusterReuse{f.u64(col::ReuseClusters), f.u64(col::ReuseReused)};
    row.note = f.text(col::Note, kSavedScanMaxText);
    row.deletedTime = f.u64(col::DeletedTime);
    // carved_format alone decides whether the row counts as carved; the other carved columns must
    // then agree with it.
    const bool carved = !f.isNull(col::CarvedFormat);
    // The comparison catches both mistakes at once: a NULL on a carved row (true == true) and a
    // value on a row that is not carved (false == false).
    for (int column : {col::CarvedBytes, col::CarvedWhole, col::CarvedCut, col::CarvedPieces})
        if (f.isNull(column) == carved)
            f.fail(column, carved ? "is missing from a carved row" : "is given on a row that is not carved");
    if (carved) {
        scan::CarvedContent content;
        content.format = f.text(col::CarvedFormat, kSavedScanMaxName);
        content.bytes = f.u64(col::CarvedBytes);
        content.whole = f.inRange(col::CarvedWhole, 0, 1) == 1;
        content.cut = f.text(col::CarvedCut, kSavedScanMaxName);
        const std::string pieces = f.text(col::CarvedPieces, kSavedScanMaxName);
        // Each pair is two 8-byte numbers. A blob of 40 bytes is reported here, and the loop below
        // still takes only the pairs at 0 and 16, because one at 32 would end at 48.
        if (pieces.size() % 16)
            f.fail(col::CarvedPieces, "holds " + std::to_string(pieces.size()) + " bytes, not whole pairs");
        // Reads eight bytes with the lowest first, whatever the machine's own byte order: 00 02
        // followed by six zero bytes gives 512. The cast to unsigned char keeps a byte such as
        // 0x80 from being widened with its sign and filling the higher bits.
        auto at = [&](std::size_t i) {
            std::uint64_t v = 0;
            for (int b = 0; b < 8; ++b)
                v |= static_cast<std::uint64_t>(static_cast<unsigned char>(pieces[i + static_cast<std::size_t>(b)])) << (8 * b);
            return v;
        };
        // The name limit on the blob, 65536 bytes, keeps this to 4096 pieces at most.
        for (std::size_t i = 0; i + 16 <= pieces.size(); i += 16)
            content.pieces.emplace_back(at(i), at(i + 8));
        if (row.kind != scan::RowKind::Carved)
            f.fail(col::CarvedFormat, "is given on a row of kind " + std::string(scan::rowKindText(row.kind)));
        else if (content.bytes > row.size)
            f.fail(col::CarvedBytes, "holds " + std::to_string(content.bytes) + ", past the row's size " +
                                         std::to_string(row.size));
        row.carved = std::move(content);
    }
    if (!f.problem().empty())
        return f.problem();
    return row;
}

class Reader {
public:
    explicit Reader(const std::string& path) : m_path(path) {}
    platform::Result<SavedScan> read();

private:
    // Every refusal is worded here, so each message names the file. The code stays 0 unless the
    // system gave an error number.
    platform::Error refuse(platform::ErrorKind kind, const std::string& reason, int code = 0) const {
        return platform::Error{code, "cannot load the saved scan " + m_path + ": " + reason, kind};
    }
    platform::Error damaged(const std::string& what) const {
        return refuse(platform::ErrorKind::Corrupt, "damaged: " + what);
    }
    // What SQLite's last failure says of the file.
    platform::Error sqliteError(const std::string& doing) const;
    std::optional<platform::Error> checkFile() const;
    std::optional<platform::Error> open();
    std::optional<platform::Error> checkKind();
    std::optional<platform::Error> checkTable(const char* table, std::span<const char* const> columns);
    std::optional<platform::Error> readMeta(SavedScan& scan);
    std::optional<platform::Error> readRows(SavedScan& scan);
    // The statement must be a fresh one: preparing overwrites its handle, and an earlier one would
    // never be finalized.
    bool prepare(Statement& statement, const std::string& sql) {
        return sqlite3_prepare_v2(m_db.get(), sql.c_str(), -1, &statement.handle(), nullptr) == SQLITE_OK;
    }
    // A single integer a statement answers.
    std::optional<std::int64_t> singleInteger(const std::string& sql);

    // The meta table's value under `key`; the first failure is kept in m_metaError.
    enum class Want { Integer, Text };
    std::optional<std::string> metaValue(const char* key, Want want, std::int64_t& integer, std::size_t limit);
    std::int64_t metaInteger(const char* key);
    bool metaFlag(const char* key);
    std::string metaText(const char* key, std::size_t limit);

    // A reference, so a Reader must not outlive the path it was given; loadScan uses it within a
    // single expression.
    const std::string& m_path;
    Database m_db;
    std::int64_t m_rowCount = 0; // as the header says
    // Once set, metaValue answers nothing more; readMeta returns it after its last lookup.
    std::optional<platform::Error> m_metaError;
};

platform::Error Reader::sqliteError(const std::string& doing) const {
    // The low byte of an extended code is its primary code: a failed read, 266, becomes 10, which
    // is SQLITE_IOERR. Call this before anything else is run on the connection, as it reports the
    // latest failure.
    const int rc = sqlite3_extended_errcode(m_db.get()) & 0xFF;
    if (rc == SQLITE_NOTADB)
        return refuse(platform::ErrorKind::Unsupported, "not a saved scan (not an SQLite database)");
    // These say that the system or another user of the file got in the way, not that the contents
    // are bad, so they must not be reported as damage.
    if (rc == SQLITE_IOERR || rc == SQLITE_CANTOPEN || rc == SQLITE_NOMEM || rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
        return refuse(platform::ErrorKind::Io, doing + ": " + sqliteMessage(m_db.get()), systemErrorOf(m_db.get()));
    return damaged(doing + ": " + sqliteMessage(m_db.get()));
}

std::optional<platform::Error> Reader::checkFile() const {
    // Only a regular file: opening a FIFO would wait for a writer, and a device is no saved scan.
#ifdef _WIN32
    struct _stat64 st {};
    const int status = ::_wstat64(platform::windows::widen(m_path).c_str(), &st);
    const bool regular = status == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
#else
    struct stat st {};
    const int status = ::stat(m_path.c_str(), &st);
    const bool regular = status == 0 && S_ISREG(st.st_mode);
#endif
    if (status != 0) {
        // Copied at once, because building the message may change errno.
        const int code = errno;
        return refuse(platform::ErrorKind::Io, std::strerror(code), code);
    }
    if (!regular)
        return refuse(platform::ErrorKind::Io, "it is not a regular file", EINVAL);
    // SQLite takes an empty file for an empty database, which checkKind would then describe as
    // another program's.
    if (st.st_size == 0)
        return refuse(platform::ErrorKind::Unsupported, "not a saved scan (it is empty)");
    return std::nullopt;
}

std::optional<platform::Error> Reader::open() {
    // Read-only and without the create flag, so loading never makes a file where none was. SQLite
    // does not read the header yet; a file that is no database shows itself at checkKind's first
    // statement.
    if (sqlite3_open_v2(m_path.c_str(), &m_db.handle(), SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // A failed open normally still leaves a handle holding the error, and Database closes it.
        // There is none only when it could not be allocated.
        if (!m_db.get())
            return refuse(platform::ErrorKind::Io, "out of memory", ENOMEM);
        return refuse(platform::ErrorKind::Io, sqliteMessage(m_db.get()), systemErrorOf(m_db.get()));
    }
    // SQLite's own defences for a file from elsewhere: nothing the file's schema names runs with
    // more than the statement's rights, b-tree cells are checked as they are read, and no value
    // larger than any field is ever brought into memory.
#ifdef SQLITE_DBCONFIG_DEFENSIVE
    sqlite3_db_config(m_db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
#endif
#ifdef SQLITE_DBCONFIG_TRUSTED_SCHEMA
    sqlite3_db_config(m_db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
#endif
    // Set before the first statement, so it covers the schema too. The bound is 2 MiB: a note of
    // 1.5 MiB is still read and refused by name in RowFields::text, while a larger value makes the
    // step itself fail.
    sqlite3_limit(m_db.get(), SQLITE_LIMIT_LENGTH, kMaxValueBytes);
    sqlite3_limit(m_db.get(), SQLITE_LIMIT_ATTACHED, 0);
    // With memory mapping off, a failing disk or a file cut short while being read comes back as
    // an error code rather than as a memory fault.
    sqlite3_exec(m_db.get(), "PRAGMA cell_size_check=ON; PRAGMA mmap_size=0;", nullptr, nullptr, nullptr);
    return std::nullopt;
}

std::optional<std::int64_t> Reader::singleInteger(const std::string& sql) {
    Statement statement;
    // A failed prepare and a missing row both give nothing; the caller asks SQLite for the reason
    // if it needs one.
    if (!prepare(statement, sql) || sqlite3_step(statement.get()) != SQLITE_ROW)
        return std::nullopt;
    return sqlite3_column_int64(statement.get(), 0);
}

std::optional<platform::Error> Reader::checkKind() {
    const auto application = singleInteger("PRAGMA application_id");
    if (!application)
        return sqliteError("reading its header");
    if (static_cast<std::uint32_t>(*application) != kSavedScanApplicationId) {
        char id[16];
        std::snprintf(id, sizeof id, "0x%08" PRIX32, static_cast<std::uint32_t>(*application));
        return refuse(platform::ErrorKind::Unsupported,
                      std::string("not a saved scan (an SQLite database of another program, application id ") + id + ")");
    }
    const auto format = singleInteger("PRAGMA user_version");
    if (!format)
        return sqliteError("reading its header");
    // Tested only after the id, as another program's user_version means nothing here.
    if (*format > kSavedScanFormat) {
        // Who wrote it, if this version can still tell.
        std::string program;
        // The table check passes before anything is queried from it, even for a message. If it or
        // the lookup fails, the program's name is just left out.
        if (!checkTable("meta", std::array<const char*, 2>{"key", "value"}))
            program = metaText(kMetaProgram, kSavedScanMaxName);
        return refuse(platform::ErrorKind::Unsupported,
                      "saved by a newer version (format " + std::to_string(*format) + "): vandrel " +
                          platform::kVersion + " reads format " + std::to_string(kSavedScanFormat) + " and older" +
                          (program.empty() ? "" : "; it was saved by " + platform::escapeControls(program)));
    }
    // 0 is what SQLite reports when no version was ever set.
    if (*format < 1)
        return damaged("its format version is " + std::to_string(*format));
    return std::nullopt;
}

std::optional<platform::Error> Reader::checkTable(const char* table, std::span<const char* const> columns) {
    {
        Statement statement;
        // Compared without case because SQLite resolves table names that way, so the object
        // checked is the one later queries will read.
        if (!prepare(statement, "SELECT type, sql FROM sqlite_master WHERE name = ? COLLATE NOCASE"))
            return sqliteError("reading its schema");
        // SQLITE_STATIC makes SQLite keep the pointer without a copy; the names passed are
        // literals and outlive the statement.
        sqlite3_bind_text(statement.get(), 1, table, -1, SQLITE_STATIC);
        const int rc = sqlite3_step(statement.get());
        if (rc == SQLITE_DONE)
            return damaged(std::string("it has no table ") + table);
        if (rc != SQLITE_ROW)
            return sqliteError("reading its schema");
        const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
        // Virtual tables also have the type "table", so only the start of their SQL tells them
        // apart.
        const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 1));
        // A view, or a virtual table, would run what the file says on every read.
        if (!type || std::strcmp(type, "table") != 0 || !sql || sqlite3_strnicmp(sql, "CREATE TABLE", 12) != 0)
            return damaged(std::string(table) + " is not a plain table");
    }
    Statement statement;
    // The xinfo form lists generated and hidden columns, which the plain table_info leaves out.
    // Its hidden value is 0 for an ordinary column.
    if (!prepare(statement, "SELECT name, hidden FROM pragma_table_xinfo(?)"))
        return sqliteError("reading its schema");
    sqlite3_bind_text(statement.get(), 1, table, -1, SQLITE_STATIC);
    // One mark per required column. Columns beyond those are ignored.
    std::vector<bool> found(columns.size(), false);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
        for (std::size_t i = 0; name && i < columns.size(); ++i) {
            if (sqlite3_stricmp(name, columns[i]) != 0)
                continue;
            // A generated column computes what the file says instead of holding a value.
            if (sqlite3_column_int64(statement.get(), 1) != 0)
                return damaged(std::string(table) + "." + columns[i] + " is computed, not stored");
            found[i] = true;
        }
    }
    if (rc != SQLITE_DONE)
        return sqliteError("reading its schema");
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (!found[i])
            return damaged(std::string("the table ") + table + " has no column " + columns[i]);
    return std::nullopt;
}

std::optional<std::string> Reader::metaValue(const char* key, Want want, std::int64_t& integer, std::size_t limit) {
    // Cleared first, so the caller has a defined value whichever way this returns.
    integer = 0;
    // After one failure the remaining lookups do nothing, which keeps the first error and lets
    // readMeta go without a test after each key.
    if (m_metaError)
        return std::nullopt;
    Statement statement;
    if (!prepare(statement, "SELECT value FROM meta WHERE key = ?")) {
        m_metaError = sqliteError("reading its header");
        return std::nullopt;
    }
    sqlite3_bind_text(statement.get(), 1, key, -1, SQLITE_STATIC);
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) {
        m_metaError = damaged(std::string("its header has no ") + key);
        return std::nullopt;
    }
    if (rc != SQLITE_ROW) {
        m_metaError = sqliteError("reading its header");
        return std::nullopt;
    }
    const int type = sqlite3_column_type(statement.get(), 0);
    if (want == Want::Integer) {
        if (type != SQLITE_INTEGER) {
            m_metaError = damaged(std::string("its header's ") + key + " is not an integer");
            return std::nullopt;
        }
        integer = sqlite3_column_int64(statement.get(), 0);
        // The empty string only signals success; the value itself went out through the integer
        // parameter.
        return std::string();
    }
    if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
        m_metaError = damaged(std::string("its header's ") + key + " is not text");
        return std::nullopt;
    }
    const void* bytes = sqlite3_column_blob(statement.get(), 0);
    const int length = sqlite3_column_bytes(statement.get(), 0);
    if (length < 0 || static_cast<std::size_t>(length) > limit) {
        m_metaError = damaged(std::string("its header's ") + key + " is longer than " + std::to_string(limit) + " bytes");
        return std::nullopt;
    }
    if (length == 0 || !bytes)
        return std::string();
    return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

std::int64_t Reader::metaInteger(const char* key) {
    std::int64_t value = 0;
    metaValue(key, Want::Integer, value, 0);
    return value;
}

// Anything but 1 reads as false, and a value such as 2 also records an error, so the false is not
// taken for an answer.
bool Reader::metaFlag(const char* key) {
    const std::int64_t value = metaInteger(key);
    if (value != 0 && value != 1 && !m_metaError)
        m_metaError = damaged(std::string("its header's ") + key + " holds " + std::to_string(value) + ", not 0 or 1");
    return value == 1;
}

std::string Reader::metaText(const char* key, std::size_t limit) {
    std::int64_t unused = 0;
    // A failed lookup and a stored empty text both give an empty string; only m_metaError tells
    // them apart.
    return metaValue(key, Want::Text, unused, limit).value_or(std::string());
}

std::optional<platform::Error> Reader::readMeta(SavedScan& scan) {
    const std::int64_t format = metaInteger(kMetaFormat);
    scan.program = metaText(kMetaProgram, kSavedScanMaxName);
    scan.volumeName = metaText(kMetaVolume, kSavedScanMaxText);
    scan.pathRoot = metaText(kMetaPathRoot, kSavedScanMaxText);
    scan.identity.size = asField(metaInteger(kMetaVolumeSize));
    scan.identity.serial = asField(metaInteger(kMetaVolumeSerial));
    scan.identity.bootHash = metaText(kMetaBootHash, kSavedScanMaxName);
    scan.deep = metaFlag(kMetaDeep);
    scan.carve = metaFlag(kMetaCarve);
    scan.retrieveTree = metaFlag(kMetaRetrieveTree);
    scan.savedAt = metaText(kMetaSavedAt, kSavedScanMaxName);
    scan.stopped = metaFlag(kMetaStopped);
    scan.incomplete = metaFlag(kMetaIncomplete);
    const std::int64_t rows = metaInteger(kMetaRows);
    // Must come before the checks below: after a failure the values are zeros and empty strings,
    // and an empty boot_hash would pass isDigest.
    if (m_metaError)
        return m_metaError;
    if (!isDigest(scan.identity.bootHash))
        return damaged("its header's boot_hash is not a SHA-256 digest");
    if (format != singleInteger("PRAGMA user_version").value_or(-1))
        return damaged("its header's format " + std::to_string(format) + " is not the file's");
    // The sign is tested before the cast to unsigned. 50000000 rows pass and 50000001 do not.
    if (rows < 0 || static_cast<std::uint64_t>(rows) > kSavedScanMaxRows)
        return damaged("its header counts " + std::to_string(rows) + " rows, more than " +
                       std::to_string(kSavedScanMaxRows) + " can be");
    m_rowCount = rows;
    return std::nullopt;
}

std::optional<platform::Error> Reader::readRows(SavedScan& scan) {
    const std::int64_t expected = m_rowCount;
    Statement statement;
    // The query lists ord and then the columns in kColumns order, which is what lets decodeRow
    // address them by number.
    if (!prepare(statement, selectRowsSql()))
        return sqliteError("reading its rows");
    // Reserved as far as a modest count: the header's own count is not to be trusted with memory.
    scan.rows.reserve(static_cast<std::size_t>(std::min<std::int64_t>(expected, 1 << 16)));
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        // Tested before decoding, so memory stays bounded by the checked count. With 2 expected,
        // the third row finds the size already at 2 and ends the load.
        if (static_cast<std::int64_t>(scan.rows.size()) >= expected)
            return damaged("it holds more rows than its header's " + std::to_string(expected));
        auto decoded = decodeRow(statement.get());
        if (auto* problem = std::get_if<std::string>(&decoded)) {
            // Only used to name the row. The file's own table may declare ord differently, so a
            // value that is not an integer becomes "?".
            const std::string ord = sqlite3_column_type(statement.get(), 0) == SQLITE_INTEGER
                                        ? std::to_string(sqlite3_column_int64(statement.get(), 0))
                                        : "?";
            return damaged("row " + ord + ": " + *problem);
        }
        scan.rows.push_back(std::move(std::get<scan::FoundFile>(decoded)));
    }
    // An error ends the loop as well as the last row does, and is tested first so that a failed
    // read is not reported as a wrong row count.
    if (rc != SQLITE_DONE)
        return sqliteError("reading its rows");
    // Only too few rows can get this far, since the loop has refused any excess.
    if (static_cast<std::int64_t>(scan.rows.size()) != expected)
        return damaged("it holds " + std::to_string(scan.rows.size()) + " rows where its header says " +
                       std::to_string(expected));
    return std::nullopt;
}

platform::Result<SavedScan> Reader::read() {
    if (auto error = checkFile())
        return *error;
    if (auto error = open())
        return *error;
    if (auto error = checkKind())
        return *error;
    if (auto error = checkTable("meta", std::array<const char*, 2>{"key", "value"}))
        return *error;
    // Starts with ord and is filled from kColumns, so a column added to that table is required
    // here without further change.
    std::array<const char*, col::Count + 1> rowColumns{"ord"};
    for (int c = 0; c < col::Count; ++c)
        rowColumns[static_cast<std::size_t>(c) + 1] = kColumns[c].name;
    if (auto error = checkTable("rows", rowColumns))
        return *error;
    SavedScan scan;
    // Has to run before readRows, which takes its expected count from m_rowCount.
    if (auto error = readMeta(scan))
        return *error;
    if (auto error = readRows(scan))
        return *error;
    return scan;
}

} // namespace

platform::Result<SavedScan> loadScan(const std::string& path) {
    // The Reader is a temporary, so the database is closed before the caller gets the result,
    // which holds its own copies of all texts.
    return Reader(path).read();
}

} // namespace vandrel::list

#endif // VANDREL_HAVE_SQLITE3
