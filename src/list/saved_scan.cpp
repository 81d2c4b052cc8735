// SPDX-License-Identifier: Apache-2.0
// The file is written whole under a temporary name beside the target and renamed over it, so a
// failed save leaves an earlier file as it was and no half file under the name. It is read back
// as untrusted input: SQLite is asked to defend itself against a crafted file (no views, no
// generated columns, values bounded in length), and every value is checked against its field.
#include "list/saved_scan.h"

#include "ntfs/layout.h"
#include "platform/byte_reader.h"
#include "platform/date_time.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/version.h"
#include "platform/volume.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <span>
#include <variant>

#ifdef VANDREL_HAVE_SQLITE3
#include <sqlite3.h>
#endif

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

std::string VolumeIdentity::differenceFrom(const VolumeIdentity& other) const {
    if (other.size != size)
        return "its size is " + std::to_string(other.size) + " Bytes, the scan's " + std::to_string(size);
    if (other.serial != serial) {
        auto hex = [](std::uint64_t value) {
            char buffer[17];
            std::snprintf(buffer, sizeof buffer, "%016" PRIX64, value);
            return std::string(buffer);
        };
        return "its serial number is " + hex(other.serial) + ", the scan's " + hex(serial);
    }
    if (other.bootHash != bootHash)
        return "its boot sector differs (SHA-256 " + other.bootHash + ", the scan's " + bootHash + ")";
    return {};
}

platform::Result<VolumeIdentity> identityOf(platform::Volume& volume) {
    std::array<std::uint8_t, ntfs::layout::boot::kSize> boot{};
    const std::size_t got = volume.readAt(0, boot);
    if (got < boot.size()) {
        if (int code = volume.lastReadError())
            return platform::Error{code, std::string("cannot read the boot sector: ") + std::strerror(code),
                                   platform::ErrorKind::Io, 0};
        return platform::Error{0, "the volume ends before its boot sector does (" + std::to_string(got) + " bytes)",
                               platform::ErrorKind::Truncated, 0};
    }
    VolumeIdentity identity;
    identity.size = volume.size();
    // ntfs::layout names the 32-bit half that volume listings show; the serial is all 8 bytes.
    identity.serial = platform::ByteReader(boot).u64or0(ntfs::layout::boot::kSerial);
    platform::Digest digest(platform::DigestKind::Sha256);
    digest.update(boot);
    identity.bootHash = digest.hexDigest();
    return identity;
}

#ifndef VANDREL_HAVE_SQLITE3

namespace {
constexpr const char* kNoSqlite = "saved scans need SQLite, which this build lacks";
} // namespace

std::optional<platform::Error> saveScan(const std::string& path, const SavedScan&) {
    return platform::Error{0, "cannot save the scan to " + path + ": " + kNoSqlite, platform::ErrorKind::Unsupported};
}

platform::Result<SavedScan> loadScan(const std::string& path) {
    return platform::Error{0, "cannot load the saved scan " + path + ": " + kNoSqlite, platform::ErrorKind::Unsupported};
}

#else

namespace {

// The rows table: one column per field of a row, in this order in every statement, after `ord`
// (the row's place in the scan's order). Names and notes are TEXT when they are valid UTF-8
// without NUL, else BLOB, so that their bytes come back exactly; the reuse and carved columns are
// NULL where the row has none.
namespace col {
enum : int {
    Kind, RecordIndex, Location, Sequence, Name, Stream, Path, PathConfidence, Size, AllocatedSize,
    Created, Modified, MftChanged, Accessed, NameCreated, NameModified, NameMftChanged, NameAccessed,
    Attributes, ReuseClusters, ReuseReused, Note, DeletedTime, CarvedFormat, CarvedBytes, CarvedWhole, CarvedCut,
    CarvedPieces, Count
};
} // namespace col

struct ColumnDefinition {
    const char* name;
    const char* type;
};

// 64-bit fields (sizes, times, record numbers) hold their bits as SQLite's signed INTEGER.
constexpr ColumnDefinition kColumns[col::Count] = {
    {"kind", "INTEGER NOT NULL"},             // scan::RowKind
    {"record_index", "INTEGER NOT NULL"},     //
    {"location", "INTEGER NOT NULL"},         //
    {"sequence", "INTEGER NOT NULL"},         // 0..65535
    {"name", "TEXT NOT NULL"},                //
    {"stream", "TEXT NOT NULL"},              // empty for the main one
    {"path", "TEXT NOT NULL"},                //
    {"path_confidence", "INTEGER NOT NULL"},  // scan::PathConfidence
    {"size", "INTEGER NOT NULL"},             //
    {"allocated_size", "INTEGER NOT NULL"},   //
    {"created", "INTEGER NOT NULL"},          // $STANDARD_INFORMATION's four times
    {"modified", "INTEGER NOT NULL"},         //
    {"mft_changed", "INTEGER NOT NULL"},      //
    {"accessed", "INTEGER NOT NULL"},         //
    {"name_created", "INTEGER NOT NULL"},     // $FILE_NAME's
    {"name_modified", "INTEGER NOT NULL"},    //
    {"name_mft_changed", "INTEGER NOT NULL"}, //
    {"name_accessed", "INTEGER NOT NULL"},    //
    {"attributes", "INTEGER NOT NULL"},       // 32-bit flags
    {"reuse_clusters", "INTEGER"},            // both NULL: the bitmap could not say
    {"reuse_reused", "INTEGER"},              //
    {"note", "TEXT NOT NULL"},                //
    {"deleted_time", "INTEGER NOT NULL"},     //
    {"carved_format", "TEXT"},                // all four NULL but on a carved row
    {"carved_bytes", "INTEGER"},              // at most size
    {"carved_whole", "INTEGER"},              // 0 or 1
    {"carved_cut", "TEXT"},                   //
    {"carved_pieces", "BLOB"},                // (offset, length) pairs, 16 bytes each; empty for one piece
};

// The meta table's keys.
constexpr const char* kMetaFormat = "format";
constexpr const char* kMetaProgram = "program";
constexpr const char* kMetaVolume = "volume";
constexpr const char* kMetaPathRoot = "path_root";
constexpr const char* kMetaVolumeSize = "volume_size";
constexpr const char* kMetaVolumeSerial = "volume_serial";
constexpr const char* kMetaBootHash = "boot_hash";
constexpr const char* kMetaDeep = "deep";
constexpr const char* kMetaCarve = "carve";
constexpr const char* kMetaRetrieveTree = "retrieve_tree";
constexpr const char* kMetaSavedAt = "saved_at";
constexpr const char* kMetaStopped = "stopped";
constexpr const char* kMetaIncomplete = "incomplete";
constexpr const char* kMetaRows = "rows";

// Anything SQLite hands over is at most this long: the longest field, with room for a longer
// one of a file that is damaged, which the field's own bound then names.
constexpr int kMaxValueBytes = 2 * static_cast<int>(kSavedScanMaxText);

std::string rowsTableSql() {
    std::string sql = "CREATE TABLE rows (ord INTEGER PRIMARY KEY";
    for (const ColumnDefinition& c : kColumns)
        sql += std::string(", ") + c.name + " " + c.type;
    return sql + ")";
}

std::string insertRowSql() {
    std::string names = "ord", values = "?";
    for (const ColumnDefinition& c : kColumns) {
        names += std::string(", ") + c.name;
        values += ", ?";
    }
    return "INSERT INTO rows (" + names + ") VALUES (" + values + ")";
}

std::string selectRowsSql() {
    std::string sql = "SELECT ord";
    for (const ColumnDefinition& c : kColumns)
        sql += std::string(", ") + c.name;
    return sql + " FROM rows ORDER BY ord";
}

bool isPlainText(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const platform::Utf8Sequence sequence = platform::decodeUtf8At(text, at);
        if (sequence.length == 0 || sequence.codePoint == 0)
            return false;
        at += sequence.length;
    }
    return true;
}

// SQLite's INTEGER is signed: the 64-bit fields are kept by their bits.
std::int64_t asStored(std::uint64_t value) {
    return std::bit_cast<std::int64_t>(value);
}

std::uint64_t asField(std::int64_t value) {
    return std::bit_cast<std::uint64_t>(value);
}

// The errno behind SQLite's last failure, 0 when it gave none.
int systemErrorOf(sqlite3* db) {
    const int code = db ? sqlite3_system_errno(db) : 0;
#ifdef _WIN32
    return code ? platform::windows::errnoOf(static_cast<unsigned long>(code)) : 0;
#else
    return code;
#endif
}

std::string sqliteMessage(sqlite3* db) {
    std::string text = db ? sqlite3_errmsg(db) : "out of memory";
    if (int code = systemErrorOf(db))
        text += std::string(" (") + std::strerror(code) + ")";
    return text;
}

class Database {
public:
    Database() = default;
    ~Database() { sqlite3_close_v2(m_db); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    sqlite3*& handle() { return m_db; }
    sqlite3* get() const { return m_db; }
    int close() {
        int rc = sqlite3_close(m_db);
        if (rc == SQLITE_OK)
            m_db = nullptr;
        return rc;
    }

private:
    sqlite3* m_db = nullptr;
};

class Statement {
public:
    Statement() = default;
    ~Statement() { sqlite3_finalize(m_statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt*& handle() { return m_statement; }
    sqlite3_stmt* get() const { return m_statement; }

private:
    sqlite3_stmt* m_statement = nullptr;
};

// ---- saving -----------------------------------------------------------------------------------

bool isDigest(const std::string& hash) {
    return hash.empty() || (hash.size() == 64 && hash.find_first_not_of("0123456789abcdef") == std::string::npos);
}

// What the loader would refuse, refused before anything is written: a file that saves but does
// not load is worse than none.
std::optional<std::string> unsaveable(const SavedScan& scan) {
    struct Field {
        const char* what;
        const std::string& text;
        std::size_t limit;
    };
    auto pastLimit = [](std::initializer_list<Field> fields) -> std::optional<std::string> {
        for (const Field& f : fields)
            if (f.text.size() > f.limit)
                return std::string(f.what) + " is longer than " + std::to_string(f.limit) + " bytes";
        return std::nullopt;
    };
    if (auto past = pastLimit({{"the volume name", scan.volumeName, kSavedScanMaxText},
                               {"the paths' root", scan.pathRoot, kSavedScanMaxText},
                               {"the program", scan.program, kSavedScanMaxName},
                               {"the time", scan.savedAt, kSavedScanMaxName}}))
        return past;
    if (!isDigest(scan.identity.bootHash))
        return "the volume's boot hash is not a SHA-256 digest";
    if (scan.rows.size() > kSavedScanMaxRows)
        return "it has " + std::to_string(scan.rows.size()) + " rows, more than a saved scan holds (" +
               std::to_string(kSavedScanMaxRows) + ")";
    static const std::string kNone;
    for (std::size_t i = 0; i < scan.rows.size(); ++i) {
        const scan::FoundFile& row = scan.rows[i];
        if (auto past = pastLimit({{"its name", row.name, kSavedScanMaxName},
                                   {"its stream", row.stream, kSavedScanMaxName},
                                   {"its path", row.path, kSavedScanMaxText},
                                   {"its note", row.note, kSavedScanMaxText},
                                   {"its carved format", row.carved ? row.carved->format : kNone, kSavedScanMaxName},
                                   {"its cut reason", row.carved ? row.carved->cut : kNone, kSavedScanMaxName}}))
            return "row " + std::to_string(i) + ": " + *past;
        if (row.carved && row.carved->pieces.size() * 16 > kSavedScanMaxName)
            return "row " + std::to_string(i) + ": its carved contents lie in more pieces than a saved scan holds";
    }
    return std::nullopt;
}

struct Failure {
    std::string what;
    int code = 0;
};

#ifdef _WIN32
int openExclusive(const std::string& name) {
    return ::_wopen(platform::windows::widen(name).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                    _S_IREAD | _S_IWRITE);
}
void removeFile(const std::string& name) {
    ::_wunlink(platform::windows::widen(name).c_str());
}
std::optional<Failure> renameOver(const std::string& from, const std::string& to) {
    if (::MoveFileExW(platform::windows::widen(from).c_str(), platform::windows::widen(to).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return std::nullopt;
    const unsigned long error = ::GetLastError();
    return Failure{"cannot rename " + from + " to it: " + platform::windows::messageOf(error),
                   platform::windows::errnoOf(error)};
}
#else
int openExclusive(const std::string& name) {
    // Never through a link planted under the name: the file made is the one SQLite then opens.
    return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}
void removeFile(const std::string& name) {
    ::unlink(name.c_str());
}
// rename() replaces a link at the target rather than writing where it points.
std::optional<Failure> renameOver(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) == 0)
        return std::nullopt;
    const int code = errno;
    return Failure{"cannot rename " + from + " to it: " + std::strerror(code), code};
}
#endif

// Makes an empty file PATH.tmp-XXXXXXXX beside the target and returns its name.
platform::Result<std::string> createTemporary(const std::string& path) {
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".tmp-%08" PRIx32, static_cast<std::uint32_t>(random()));
        const std::string name = path + suffix;
        const int fd = openExclusive(name);
        if (fd >= 0) {
            platform::giveToInvokingUser(fd);
            platform::closeDescriptor(fd);
            return name;
        }
        if (errno != EEXIST) {
            const int code = errno;
            return platform::Error{code, "cannot create " + name + ": " + std::strerror(code), platform::ErrorKind::Output};
        }
    }
    return platform::Error{EEXIST, "cannot find a free name beside it", platform::ErrorKind::Output};
}

class Writer {
public:
    Writer(const std::string& temp, const SavedScan& scan) : m_temp(temp), m_scan(scan) {}
    std::optional<Failure> write();

private:
    bool exec(const char* sql) { return sqlite3_exec(m_db.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    bool prepare(Statement& statement, const std::string& sql) {
        return sqlite3_prepare_v2(m_db.get(), sql.c_str(), -1, &statement.handle(), nullptr) == SQLITE_OK;
    }
    bool bindText(sqlite3_stmt* statement, int index, const std::string& text);
    bool putMeta(sqlite3_stmt* statement, const char* key, const std::string& text);
    bool putMeta(sqlite3_stmt* statement, const char* key, std::int64_t value);
    bool putRow(sqlite3_stmt* statement, std::int64_t ord, const scan::FoundFile& row);
    // (The temporary file goes with the failure: the message names only what failed.)
    Failure failure(const std::string& doing) const {
        return Failure{doing + ": " + sqliteMessage(m_db.get()), systemErrorOf(m_db.get())};
    }

    const std::string& m_temp;
    const SavedScan& m_scan;
    Database m_db;
};

bool Writer::bindText(sqlite3_stmt* statement, int index, const std::string& text) {
    if (isPlainText(text))
        return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK;
    return sqlite3_bind_blob64(statement, index, text.data(), text.size(), SQLITE_STATIC) == SQLITE_OK;
}

bool Writer::putMeta(sqlite3_stmt* statement, const char* key, const std::string& text) {
    sqlite3_reset(statement);
    return sqlite3_bind_text(statement, 1, key, -1, SQLITE_STATIC) == SQLITE_OK && bindText(statement, 2, text) &&
           sqlite3_step(statement) == SQLITE_DONE;
}

bool Writer::putMeta(sqlite3_stmt* statement, const char* key, std::int64_t value) {
    sqlite3_reset(statement);
    return sqlite3_bind_text(statement, 1, key, -1, SQLITE_STATIC) == SQLITE_OK &&
           sqlite3_bind_int64(statement, 2, value) == SQLITE_OK && sqlite3_step(statement) == SQLITE_DONE;
}

bool Writer::putRow(sqlite3_stmt* statement, std::int64_t ord, const scan::FoundFile& row) {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement); // the optional columns stay NULL unless bound below
    bool ok = sqlite3_bind_int64(statement, 1, ord) == SQLITE_OK;
    auto integer = [&](int column, std::int64_t value) {
        ok = ok && sqlite3_bind_int64(statement, column + 2, value) == SQLITE_OK;
    };
    auto text = [&](int column, const std::string& value) { ok = ok && bindText(statement, column + 2, value); };
    integer(col::Kind, static_cast<std::int64_t>(row.kind));
    integer(col::RecordIndex, asStored(row.recordIndex));
    integer(col::Location, asStored(row.location));
    integer(col::Sequence, row.sequence);
    text(col::Name, row.name);
    text(col::Stream, row.stream);
    text(col::Path, row.path);
    integer(col::PathConfidence, static_cast<std::int64_t>(row.pathConfidence));
    integer(col::Size, asStored(row.size));
    integer(col::AllocatedSize, asStored(row.allocatedSize));
    integer(col::Created, asStored(row.times.created));
    integer(col::Modified, asStored(row.times.modified));
    integer(col::MftChanged, asStored(row.times.mftChanged));
    integer(col::Accessed, asStored(row.times.accessed));
    integer(col::NameCreated, asStored(row.nameTimes.created));
    integer(col::NameModified, asStored(row.nameTimes.modified));
    integer(col::NameMftChanged, asStored(row.nameTimes.mftChanged));
    integer(col::NameAccessed, asStored(row.nameTimes.accessed));
    integer(col::Attributes, row.attributes);
    if (row.reuse) {
        integer(col::ReuseClusters, asStored(row.reuse->clusters));
        integer(col::ReuseReused, asStored(row.reuse->reused));
    }
    text(col::Note, row.note);
    integer(col::DeletedTime, asStored(row.deletedTime));
    // Bound as it is, not copied: it must outlive the step below.
    std::string pieces;
    if (row.carved) {
        text(col::CarvedFormat, row.carved->format);
        integer(col::CarvedBytes, asStored(row.carved->bytes));
        integer(col::CarvedWhole, row.carved->whole ? 1 : 0);
        text(col::CarvedCut, row.carved->cut);
        for (const auto& [offset, length] : row.carved->pieces)
            for (std::uint64_t v : {offset, length})
                for (int b = 0; b < 8; ++b)
                    pieces += static_cast<char>(v >> (8 * b));
        text(col::CarvedPieces, pieces);
    }
    return ok && sqlite3_step(statement) == SQLITE_DONE;
}

std::optional<Failure> Writer::write() {
    int flags = SQLITE_OPEN_READWRITE;
#ifdef SQLITE_OPEN_NOFOLLOW
    flags |= SQLITE_OPEN_NOFOLLOW;
#endif
    if (sqlite3_open_v2(m_temp.c_str(), &m_db.handle(), flags, nullptr) != SQLITE_OK)
        return failure("cannot open it");
    // The file is new and thrown away on any failure, so its journal need not reach the disk; the
    // one commit must (synchronous=FULL), before the rename puts the file under its name.
    if (!exec("PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=MEMORY; PRAGMA synchronous=FULL"))
        return failure("cannot set it up");
    const std::string kind = "PRAGMA application_id=" + std::to_string(kSavedScanApplicationId) +
                             "; PRAGMA user_version=" + std::to_string(kSavedScanFormat);
    if (!exec("BEGIN") || !exec(kind.c_str()) ||
        !exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value NOT NULL)") || !exec(rowsTableSql().c_str()))
        return failure("cannot make its tables");
    {
        Statement meta;
        const SavedScan& s = m_scan;
        if (!prepare(meta, "INSERT INTO meta (key, value) VALUES (?, ?)") ||
            !putMeta(meta.get(), kMetaFormat, kSavedScanFormat) || !putMeta(meta.get(), kMetaProgram, s.program) ||
            !putMeta(meta.get(), kMetaVolume, s.volumeName) ||
            !putMeta(meta.get(), kMetaPathRoot, s.pathRoot.empty() ? s.volumeName : s.pathRoot) ||
            !putMeta(meta.get(), kMetaVolumeSize, asStored(s.identity.size)) ||
            !putMeta(meta.get(), kMetaVolumeSerial, asStored(s.identity.serial)) ||
            !putMeta(meta.get(), kMetaBootHash, s.identity.bootHash) || !putMeta(meta.get(), kMetaDeep, s.deep) ||
            !putMeta(meta.get(), kMetaCarve, s.carve) || !putMeta(meta.get(), kMetaRetrieveTree, s.retrieveTree) ||
            !putMeta(meta.get(), kMetaSavedAt, s.savedAt) || !putMeta(meta.get(), kMetaStopped, s.stopped) ||
            !putMeta(meta.get(), kMetaIncomplete, s.incomplete) ||
            !putMeta(meta.get(), kMetaRows, static_cast<std::int64_t>(s.rows.size())))
            return failure("cannot write its header");
    }
    {
        Statement insert;
        if (!prepare(insert, insertRowSql()))
            return failure("cannot write its rows");
        for (std::size_t i = 0; i < m_scan.rows.size(); ++i)
            if (!putRow(insert.get(), static_cast<std::int64_t>(i), m_scan.rows[i]))
                return failure("cannot write row " + std::to_string(i));
    }
    if (!exec("COMMIT"))
        return failure("cannot commit it");
    if (m_db.close() != SQLITE_OK)
        return failure("cannot close it");
    return std::nullopt;
}

// ---- loading ----------------------------------------------------------------------------------

// The fields of one row as they are read, each checked against what its field can hold; the
// first value that does not fit is kept as the reason, and the rest read as zeros.
class RowFields {
public:
    explicit RowFields(sqlite3_stmt* statement) : m_statement(statement) {}

    bool isNull(int column) const { return sqlite3_column_type(m_statement, column + 1) == SQLITE_NULL; }
    std::uint64_t u64(int column) { return asField(integer(column)); }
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
        if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
            fail(column, "is not text");
            return {};
        }
        // Asked for as a blob, a TEXT value comes back as its own bytes, unconverted.
        const void* bytes = sqlite3_column_blob(m_statement, column + 1);
        const int length = sqlite3_column_bytes(m_statement, column + 1);
        if (length < 0 || static_cast<std::size_t>(length) > limit) {
            fail(column, "is longer than " + std::to_string(limit) + " bytes");
            return {};
        }
        if (length == 0 || !bytes)
            return {};
        return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
    }
    void fail(int column, const std::string& what) {
        if (m_problem.empty())
            m_problem = std::string(kColumns[column].name) + " " + what;
    }
    const std::string& problem() const { return m_problem; }

private:
    std::int64_t integer(int column) {
        if (sqlite3_column_type(m_statement, column + 1) != SQLITE_INTEGER) {
            fail(column, "is not an integer");
            return 0;
        }
        return sqlite3_column_int64(m_statement, column + 1);
    }

    sqlite3_stmt* m_statement;
    std::string m_problem;
};

// The row, or why it is damaged.
std::variant<scan::FoundFile, std::string> decodeRow(sqlite3_stmt* statement) {
    RowFields f(statement);
    scan::FoundFile row;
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
    row.times = {f.u64(col::Created), f.u64(col::Modified), f.u64(col::MftChanged), f.u64(col::Accessed)};
    row.nameTimes = {f.u64(col::NameCreated), f.u64(col::NameModified), f.u64(col::NameMftChanged),
                     f.u64(col::NameAccessed)};
    row.attributes = static_cast<std::uint32_t>(f.inRange(col::Attributes, 0, UINT32_MAX));
    if (f.isNull(col::ReuseClusters) != f.isNull(col::ReuseReused))
        f.fail(col::ReuseClusters, f.isNull(col::ReuseClusters) ? "is missing beside reuse_reused"
                                                                 : "is given without reuse_reused");
    else if (!f.isNull(col::ReuseClusters))
        row.reuse = scan::ClusterReuse{f.u64(col::ReuseClusters), f.u64(col::ReuseReused)};
    row.note = f.text(col::Note, kSavedScanMaxText);
    row.deletedTime = f.u64(col::DeletedTime);
    const bool carved = !f.isNull(col::CarvedFormat);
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
        if (pieces.size() % 16)
            f.fail(col::CarvedPieces, "holds " + std::to_string(pieces.size()) + " bytes, not whole pairs");
        auto at = [&](std::size_t i) {
            std::uint64_t v = 0;
            for (int b = 0; b < 8; ++b)
                v |= static_cast<std::uint64_t>(static_cast<unsigned char>(pieces[i + static_cast<std::size_t>(b)])) << (8 * b);
            return v;
        };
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

    const std::string& m_path;
    Database m_db;
    std::int64_t m_rowCount = 0; // as the header says
    std::optional<platform::Error> m_metaError;
};

platform::Error Reader::sqliteError(const std::string& doing) const {
    const int rc = sqlite3_extended_errcode(m_db.get()) & 0xFF;
    if (rc == SQLITE_NOTADB)
        return refuse(platform::ErrorKind::Unsupported, "not a saved scan (not an SQLite database)");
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
        const int code = errno;
        return refuse(platform::ErrorKind::Io, std::strerror(code), code);
    }
    if (!regular)
        return refuse(platform::ErrorKind::Io, "it is not a regular file", EINVAL);
    if (st.st_size == 0)
        return refuse(platform::ErrorKind::Unsupported, "not a saved scan (it is empty)");
    return std::nullopt;
}

std::optional<platform::Error> Reader::open() {
    if (sqlite3_open_v2(m_path.c_str(), &m_db.handle(), SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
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
    sqlite3_limit(m_db.get(), SQLITE_LIMIT_LENGTH, kMaxValueBytes);
    sqlite3_limit(m_db.get(), SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_exec(m_db.get(), "PRAGMA cell_size_check=ON; PRAGMA mmap_size=0;", nullptr, nullptr, nullptr);
    return std::nullopt;
}

std::optional<std::int64_t> Reader::singleInteger(const std::string& sql) {
    Statement statement;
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
    if (*format > kSavedScanFormat) {
        // Who wrote it, if this version can still tell.
        std::string program;
        if (!checkTable("meta", std::array<const char*, 2>{"key", "value"}))
            program = metaText(kMetaProgram, kSavedScanMaxName);
        return refuse(platform::ErrorKind::Unsupported,
                      "saved by a newer version (format " + std::to_string(*format) + "): vandrel " +
                          platform::kVersion + " reads format " + std::to_string(kSavedScanFormat) + " and older" +
                          (program.empty() ? "" : "; it was saved by " + platform::escapeControls(program)));
    }
    if (*format < 1)
        return damaged("its format version is " + std::to_string(*format));
    return std::nullopt;
}

std::optional<platform::Error> Reader::checkTable(const char* table, std::span<const char* const> columns) {
    {
        Statement statement;
        if (!prepare(statement, "SELECT type, sql FROM sqlite_master WHERE name = ? COLLATE NOCASE"))
            return sqliteError("reading its schema");
        sqlite3_bind_text(statement.get(), 1, table, -1, SQLITE_STATIC);
        const int rc = sqlite3_step(statement.get());
        if (rc == SQLITE_DONE)
            return damaged(std::string("it has no table ") + table);
        if (rc != SQLITE_ROW)
            return sqliteError("reading its schema");
        const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
        const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 1));
        // A view, or a virtual table, would run what the file says on every read.
        if (!type || std::strcmp(type, "table") != 0 || !sql || sqlite3_strnicmp(sql, "CREATE TABLE", 12) != 0)
            return damaged(std::string(table) + " is not a plain table");
    }
    Statement statement;
    if (!prepare(statement, "SELECT name, hidden FROM pragma_table_xinfo(?)"))
        return sqliteError("reading its schema");
    sqlite3_bind_text(statement.get(), 1, table, -1, SQLITE_STATIC);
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
    integer = 0;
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

bool Reader::metaFlag(const char* key) {
    const std::int64_t value = metaInteger(key);
    if (value != 0 && value != 1 && !m_metaError)
        m_metaError = damaged(std::string("its header's ") + key + " holds " + std::to_string(value) + ", not 0 or 1");
    return value == 1;
}

std::string Reader::metaText(const char* key, std::size_t limit) {
    std::int64_t unused = 0;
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
    if (m_metaError)
        return m_metaError;
    if (!isDigest(scan.identity.bootHash))
        return damaged("its header's boot_hash is not a SHA-256 digest");
    if (format != singleInteger("PRAGMA user_version").value_or(-1))
        return damaged("its header's format " + std::to_string(format) + " is not the file's");
    if (rows < 0 || static_cast<std::uint64_t>(rows) > kSavedScanMaxRows)
        return damaged("its header counts " + std::to_string(rows) + " rows, more than " +
                       std::to_string(kSavedScanMaxRows) + " can be");
    m_rowCount = rows;
    return std::nullopt;
}

std::optional<platform::Error> Reader::readRows(SavedScan& scan) {
    const std::int64_t expected = m_rowCount;
    Statement statement;
    if (!prepare(statement, selectRowsSql()))
        return sqliteError("reading its rows");
    // Reserved as far as a modest count: the header's own count is not to be trusted with memory.
    scan.rows.reserve(static_cast<std::size_t>(std::min<std::int64_t>(expected, 1 << 16)));
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        if (static_cast<std::int64_t>(scan.rows.size()) >= expected)
            return damaged("it holds more rows than its header's " + std::to_string(expected));
        auto decoded = decodeRow(statement.get());
        if (auto* problem = std::get_if<std::string>(&decoded)) {
            const std::string ord = sqlite3_column_type(statement.get(), 0) == SQLITE_INTEGER
                                        ? std::to_string(sqlite3_column_int64(statement.get(), 0))
                                        : "?";
            return damaged("row " + ord + ": " + *problem);
        }
        scan.rows.push_back(std::move(std::get<scan::FoundFile>(decoded)));
    }
    if (rc != SQLITE_DONE)
        return sqliteError("reading its rows");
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
    std::array<const char*, col::Count + 1> rowColumns{"ord"};
    for (int c = 0; c < col::Count; ++c)
        rowColumns[static_cast<std::size_t>(c) + 1] = kColumns[c].name;
    if (auto error = checkTable("rows", rowColumns))
        return *error;
    SavedScan scan;
    if (auto error = readMeta(scan))
        return *error;
    if (auto error = readRows(scan))
        return *error;
    return scan;
}

} // namespace

std::optional<platform::Error> saveScan(const std::string& path, const SavedScan& scan) {
    auto fail = [&](const std::string& what, int code) {
        return platform::Error{code, "cannot save the scan to " + path + ": " + what, platform::ErrorKind::Output};
    };
    if (path.empty())
        return fail("no file named", EINVAL);
    if (auto reason = unsaveable(scan))
        return fail(*reason, EINVAL);
    auto temp = createTemporary(path);
    if (!temp)
        return fail(temp.error().message, temp.error().code);
    std::optional<Failure> failure = Writer(*temp, scan).write();
    if (!failure)
        failure = renameOver(*temp, path);
    if (failure) {
        removeFile(*temp);
        return fail(failure->what, failure->code);
    }
    return std::nullopt;
}

platform::Result<SavedScan> loadScan(const std::string& path) {
    return Reader(path).read();
}

#endif // VANDREL_HAVE_SQLITE3

SavedScan savedScanOf(const scan::ScanRequest& request, platform::Volume& volume, std::vector<scan::FoundFile> rows,
                      bool stopped, bool incomplete) {
    SavedScan saved;
    saved.volumeName = request.drive;
    saved.pathRoot = request.pathRoot.empty() ? request.drive : request.pathRoot;
    if (auto identity = identityOf(volume))
        saved.identity = *identity;
    saved.deep = request.deep || request.carve;
    saved.carve = request.carve;
    saved.retrieveTree = request.retrieveTree;
    saved.stopped = stopped;
    saved.incomplete = incomplete;
    saved.savedAt = platform::fileTimeToIso8601(platform::fileTimeNow());
    saved.program = std::string("vandrel ") + platform::kVersion;
    saved.rows = std::move(rows);
    return saved;
}

std::optional<std::string> notTheSavedVolume(const SavedScan& saved, platform::Volume& volume) {
    auto identity = identityOf(volume);
    if (!identity)
        return "its boot sector cannot be read (" + identity.error().message + ")";
    std::string difference = saved.identity.differenceFrom(*identity);
    if (difference.empty())
        return std::nullopt;
    return difference;
}

} // namespace vandrel::list
