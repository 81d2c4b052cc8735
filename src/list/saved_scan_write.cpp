// SPDX-License-Identifier: Apache-2.0
// Saving a scan: every value checked against what a load takes back before anything is written,
// then the file written whole under a temporary name beside the target and renamed over it, so a
// failed save leaves an earlier file as it was and no half file under the name.
#include "list/saved_scan_sqlite.h"

#ifdef VANDREL_HAVE_SQLITE3

#include "platform/files.h"
#include "platform/system.h"

#include <cinttypes>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <random>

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

// Gives the first reason the scan cannot be saved, or nothing when it can. saveScan calls it
// before createTemporary, so a refused scan never touches the disk.
std::optional<std::string> unsaveable(const SavedScan& scan) {
    struct Field {
        const char* what;
        // A reference, so checking copies no text; a Field lives only as long as the pastLimit
        // call it is listed in.
        const std::string& text;
        std::size_t limit;
    };
    auto pastLimit = [](std::initializer_list<Field> fields) -> std::optional<std::string> {
        // Fields are tried in the order listed and the first one over its limit is reported. The
        // limit itself is allowed: with a limit of 10, ten bytes pass and eleven do not.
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
    // Tested before the loop below, so a list that is too long is refused without walking its
    // rows.
    if (scan.rows.size() > kSavedScanMaxRows)
        return "it has " + std::to_string(scan.rows.size()) + " rows, more than a saved scan holds (" +
               std::to_string(kSavedScanMaxRows) + ")";
    // Stands in for the carved texts of a row that has none: a Field keeps a reference, so it
    // needs a named string to refer to, and an empty one passes any limit.
    static const std::string kNone;
    for (std::size_t i = 0; i < scan.rows.size(); ++i) {
        const scan::FoundFile& row = scan.rows[i];
        // The message counts rows from 0, the same number putRow stores as the row's ordinal.
        if (auto past = pastLimit({{"its name", row.name, kSavedScanMaxName},
                                   {"its stream", row.stream, kSavedScanMaxName},
                                   {"its path", row.path, kSavedScanMaxText},
                                   {"its note", row.note, kSavedScanMaxText},
                                   {"its carved format", row.carved ? row.carved->format : kNone, kSavedScanMaxName},
                                   {"its cut reason", row.carved ? row.carved->cut : kNone, kSavedScanMaxName}}))
            return "row " + std::to_string(i) + ": " + *past;
        // putRow packs each piece into 16 bytes, an offset and a length of eight each, so the
        // limit applies to the packed size: three pieces count as 48 bytes.
        if (row.carved && row.carved->pieces.size() * 16 > kSavedScanMaxName)
            return "row " + std::to_string(i) + ": its carved contents lie in more pieces than a saved scan holds";
    }
    return std::nullopt;
}

// What went wrong and the system error number that goes with it. saveScan adds the target's name
// in front, so the text here can call the target "it".
struct Failure {
    std::string what;
    int code = 0;
};

#ifdef _WIN32
// Gives a descriptor, or -1 with errno set. _O_EXCL makes a name already in use fail with EEXIST,
// which createTemporary takes as the sign to try another.
int openExclusive(const std::string& name) {
    return ::_wopen(platform::windows::widen(name).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                    _S_IREAD | _S_IWRITE);
}
// The result is ignored: this runs after a save has failed, and that first failure is the one to
// report.
void removeFile(const std::string& name) {
    ::_wunlink(platform::windows::widen(name).c_str());
}
// Without MOVEFILE_REPLACE_EXISTING, saving over an earlier file would fail;
// MOVEFILE_WRITE_THROUGH holds the return until the move has reached the disk.
std::optional<Failure> renameOver(const std::string& from, const std::string& to) {
    if (::MoveFileExW(platform::windows::widen(from).c_str(), platform::windows::widen(to).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return std::nullopt;
    // Fetched before the message is built, since later system calls can replace the thread's last
    // error.
    const unsigned long error = ::GetLastError();
    return Failure{"cannot rename " + from + " to it: " + platform::windows::messageOf(error),
                   platform::windows::errnoOf(error)};
}
#else
// Gives a descriptor, or -1 with errno set; EEXIST means the name is taken. The mode 0644 is
// narrowed further by the process's umask.
int openExclusive(const std::string& name) {
    // Never through a link planted under the name: the file made is the one SQLite then opens.
    return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}
void removeFile(const std::string& name) {
    ::unlink(name.c_str());
}
// rename() replaces a link at the target rather than writing where it points.
std::optional<Failure> renameOver(const std::string& from, const std::string& to) {
    // Both names are in the same directory, so this swaps a directory entry and copies no data: a
    // reader of the target finds either the old file or the complete new one.
    if (::rename(from.c_str(), to.c_str()) == 0)
        return std::nullopt;
    // Copied first, because building the strings may allocate memory and change errno.
    const int code = errno;
    return Failure{"cannot rename " + from + " to it: " + std::strerror(code), code};
}
#endif

// Makes an empty file PATH.tmp-XXXXXXXX beside the target and returns its name.
platform::Result<std::string> createTemporary(const std::string& path) {
    std::random_device seed;
    std::mt19937 random(seed());
    // Only a name already in use leads to another attempt; any other error ends the loop at once,
    // since a new suffix would not cure a missing directory or a refused permission.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The suffix takes 5 characters for ".tmp-", 8 hex digits and the closing zero: 14 of the
        // 16 bytes.
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".tmp-%08" PRIx32, static_cast<std::uint32_t>(random()));
        const std::string name = path + suffix;
        const int fd = openExclusive(name);
        if (fd >= 0) {
            // Given the open descriptor rather than the name, so it acts on the very file just
            // made.
            platform::giveToInvokingUser(fd);
            // Closed while still empty: Writer opens it again by name, and SQLite takes a file of
            // zero bytes as a new, empty database.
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

// Writes one scan into the temporary file through one connection. It knows nothing of the target:
// the rename, and the removal after a failure, are left to saveScan.
class Writer {
public:
    // Both arguments are kept by reference and must outlive the Writer.
    Writer(const std::string& temp, const SavedScan& scan) : m_temp(temp), m_scan(scan) {}
    std::optional<Failure> write();

private:
    // Runs all the statements in the text, stopping at the first that fails; the connection then
    // holds the error for failure() to read.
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
        // The reason is read from the connection, so this has to be called before another SQLite
        // call on it replaces the error.
        return Failure{doing + ": " + sqliteMessage(m_db.get()), systemErrorOf(m_db.get())};
    }

    const std::string& m_temp;
    const SavedScan& m_scan;
    Database m_db;
};

// Text that isPlainText refuses goes in as a blob with its bytes unchanged. Either way the size is
// passed, so nothing depends on a closing zero, and SQLITE_STATIC means SQLite keeps only the
// pointer: the string must stay alive and unchanged until the statement has been stepped.
bool Writer::bindText(sqlite3_stmt* statement, int index, const std::string& text) {
    if (isPlainText(text))
        return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK;
    return sqlite3_bind_blob64(statement, index, text.data(), text.size(), SQLITE_STATIC) == SQLITE_OK;
}

// A stepped statement must be reset before it takes new values. Both parameters are bound again
// each time, so nothing of the previous key is left over.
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

// Binds one row and inserts it; false on the first failure. The statement is shared by all the
// rows, hence the reset and the clearing at the start.
bool Writer::putRow(sqlite3_stmt* statement, std::int64_t ord, const scan::FoundFile& row) {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement); // the optional columns stay NULL unless bound below
    bool ok = sqlite3_bind_int64(statement, 1, ord) == SQLITE_OK;
    // SQLite numbers parameters from 1 and the first is the ordinal, so column 0 goes to parameter
    // 2. Once a bind has failed, `ok` skips the rest, which leaves that first error on the
    // connection.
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
    // A row without reuse figures keeps NULL in both columns, which stays distinct from a count of
    // zero.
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
        // Each number is written lowest byte first whatever the machine's byte order, offset
        // before length. An offset of 0x1000 and a length of 0x20 become 00 10 and six zero bytes,
        // then 20 and seven zero bytes.
        for (const auto& [offset, length] : row.carved->pieces)
            for (std::uint64_t v : {offset, length})
                for (int b = 0; b < 8; ++b)
                    pieces += static_cast<char>(v >> (8 * b));
        // Bound only once complete, as appending can move the string's buffer. Carved contents
        // without pieces bind an empty value here, not NULL.
        text(col::CarvedPieces, pieces);
    }
    return ok && sqlite3_step(statement) == SQLITE_DONE;
}

// The steps depend on their order: settings before the transaction, tables before the rows that go
// into them, and the commit and close before the caller renames the file. It stops at the first
// failure without rolling back, since saveScan then deletes the file.
std::optional<Failure> Writer::write() {
    // SQLITE_OPEN_CREATE is left out: the file must be the one createTemporary made, and if it has
    // gone the open fails instead of making another.
    int flags = SQLITE_OPEN_READWRITE;
#ifdef SQLITE_OPEN_NOFOLLOW
    // Makes SQLite refuse a symbolic link under the name; the flag is used only where the SQLite
    // headers define it.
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
    // One transaction covers everything up to COMMIT; without it each insert would be a commit of
    // its own, with its own wait for the disk. The value column has no declared type, so SQLite
    // stores text, numbers and blobs as they were bound.
    if (!exec("BEGIN") || !exec(kind.c_str()) ||
        !exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value NOT NULL)") || !exec(rowsTableSql().c_str()))
        return failure("cannot make its tables");
    {
        // The block ends the statement's life before the connection is closed.
        Statement meta;
        const SavedScan& s = m_scan;
        // The chain stops at the first key that fails. An empty path root is stored as the volume
        // name, so a load cannot tell the two apart.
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
        // Ordinals follow the vector from 0, so they record the order of the rows.
        for (std::size_t i = 0; i < m_scan.rows.size(); ++i)
            if (!putRow(insert.get(), static_cast<std::int64_t>(i), m_scan.rows[i]))
                return failure("cannot write row " + std::to_string(i));
    }
    if (!exec("COMMIT"))
        return failure("cannot commit it");
    // Closed here rather than left to the destructor so that an error on closing still fails the
    // save, and so that the file is no longer open when it is renamed, which Windows would refuse.
    if (m_db.close() != SQLITE_OK)
        return failure("cannot close it");
    return std::nullopt;
}

// ---- loading ----------------------------------------------------------------------------------

// The fields of one row as they are read, each checked against what its field can hold; the
// first value that does not fit is kept as the reason, and the rest read as zeros.

} // namespace

// Returns nothing on success. Every failure comes back as an Output error that names the target,
// with a system error number as its code.
std::optional<platform::Error> saveScan(const std::string& path, const SavedScan& scan) {
    auto fail = [&](const std::string& what, int code) {
        return platform::Error{code, "cannot save the scan to " + path + ": " + what, platform::ErrorKind::Output};
    };
    // An empty path would otherwise put a file named only by its suffix into the current
    // directory.
    if (path.empty())
        return fail("no file named", EINVAL);
    if (auto reason = unsaveable(scan))
        return fail(*reason, EINVAL);
    // A failure here leaves no file behind, so it returns without the clean-up below.
    auto temp = createTemporary(path);
    if (!temp)
        return fail(temp.error().message, temp.error().code);
    // The Writer is a temporary that ends with this statement, so its connection is gone before
    // the file is renamed or removed.
    std::optional<Failure> failure = Writer(*temp, scan).write();
    if (!failure)
        failure = renameOver(*temp, path);
    // A failed write and a failed rename share this path: in both cases the temporary file still
    // has its own name and has to go.
    if (failure) {
        removeFile(*temp);
        return fail(failure->what, failure->code);
    }
    return std::nullopt;
}

} // namespace vandrel::list

#endif // VANDREL_HAVE_SQLITE3
