// SPDX-License-Identifier: Apache-2.0
// What a saved scan's SQLite file holds, for its writer and its reader alike: the rows table's
// columns, the meta table's keys, how 64-bit fields and texts are stored, SQLite's handles.
#pragma once

#ifdef VANDREL_HAVE_SQLITE3

#include "list/saved_scan.h"
#include "platform/text.h"

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <sqlite3.h>

#ifdef _WIN32
#include "platform/win32.h"

#include <windows.h>
#endif

namespace vandrel::list::sqlite_file {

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

inline std::string rowsTableSql() {
    std::string sql = "CREATE TABLE rows (ord INTEGER PRIMARY KEY";
    for (const ColumnDefinition& c : kColumns)
        sql += std::string(", ") + c.name + " " + c.type;
    return sql + ")";
}

inline std::string insertRowSql() {
    std::string names = "ord", values = "?";
    for (const ColumnDefinition& c : kColumns) {
        names += std::string(", ") + c.name;
        values += ", ?";
    }
    return "INSERT INTO rows (" + names + ") VALUES (" + values + ")";
}

inline std::string selectRowsSql() {
    std::string sql = "SELECT ord";
    for (const ColumnDefinition& c : kColumns)
        sql += std::string(", ") + c.name;
    return sql + " FROM rows ORDER BY ord";
}

inline bool isPlainText(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const platform::Utf8Sequence sequence = platform::decodeUtf8At(text, at);
        if (sequence.length == 0 || sequence.codePoint == 0)
            return false;
        at += sequence.length;
    }
    return true;
}

// SQLite's INTEGER is signed: the 64-bit fields are kept by their bits.
inline std::int64_t asStored(std::uint64_t value) {
    return std::bit_cast<std::int64_t>(value);
}

inline std::uint64_t asField(std::int64_t value) {
    return std::bit_cast<std::uint64_t>(value);
}

// The errno behind SQLite's last failure, 0 when it gave none.
inline int systemErrorOf(sqlite3* db) {
    const int code = db ? sqlite3_system_errno(db) : 0;
#ifdef _WIN32
    return code ? platform::windows::errnoOf(static_cast<unsigned long>(code)) : 0;
#else
    return code;
#endif
}

inline std::string sqliteMessage(sqlite3* db) {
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

inline bool isDigest(const std::string& hash) {
    return hash.empty() || (hash.size() == 64 && hash.find_first_not_of("0123456789abcdef") == std::string::npos);
}

// What the loader would refuse, refused before anything is written: a file that saves but does
// not load is worse than none.

} // namespace vandrel::list::sqlite_file

#endif // VANDREL_HAVE_SQLITE3
