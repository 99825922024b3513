// Media of the vault: references from document bodies, reading one media row, and the rescue
// of media that no document refers to into image files.
#include "store/vault/KolvaVaultMedia.h"

#include "core/KolvaErrors.h"
#include "core/KolvaFile.h"
#include "core/KolvaGuidText.h"
#include "platform/KolvaHresult.h"
#include "store/sqlite/KolvaSqliteStatement.h"
#include "store/vault/KolvaVault.h"

#include <cerrno>
#include <stdexcept>
#include <unistd.h>

namespace {

// Length of an identifier in its hyphenated text form (32 hex digits and four hyphens). It lets
// most `src` values be rejected before any parse is tried.
constexpr size_t kGuidTextLength = 36;

// Characters that may follow "<img" for it to count as the img tag name. Including '>' lets a bare
// "<img>" through.
bool s_isTagBoundary(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '>';
}

// Reads the current errno, so a caller that holds the error in another variable must store it into
// errno first.
[[noreturn]] void s_throwErrno()
{
    s_throwErrnoHrFailure(errno, "hr", __FILE__, __LINE__);
}

// The identifier when `text` is one in the 36-character form; nothing otherwise.
bool s_parseMediaId(std::string_view text, GUID& out)
{
    // Only the exact length is checked here. A 36-character value that is not an identifier gets
    // through to the parser and is rejected there.
    if (text.size() != kGuidTextLength)
        return false;
    // A parse failure comes back as std::runtime_error and becomes false. Such a value is then
    // treated like a file name, not as a reference.
    try {
        out = s_guidFromString(std::string(text));
    } catch (const std::runtime_error&) {
        return false;
    }
    return true;
}

} // namespace

// Exact, case-sensitive lookup. For example "image/jpg" gives ".jpg", but "image/PNG" or an empty
// type gives ".bin". The returned pointer refers to a static literal, so the caller may keep it.
const char* s_mimeTypeExtension(const std::string& mimeType)
{
    struct Entry {
        const char* mimeType;
        const char* extension;
    };
    static constexpr Entry kTable[] = {
        {"image/png", ".png"},   {"image/jpeg", ".jpg"}, {"image/jpg", ".jpg"},     {"image/webp", ".webp"},
        {"image/gif", ".gif"},   {"image/bmp", ".bmp"},  {"image/svg+xml", ".svg"},
    };
    for (const Entry& entry : kTable) {
        if (mimeType == entry.mimeType)
            return entry.extension;
    }
    return ".bin";
}

// Builds names such as "<id>.png" for attempt 0 and "<id>-2.gif" for attempt 2 with "image/gif".
// The caller raises attempt until it finds a name that is not taken.
std::filesystem::path s_makeRescuedMediaPath(const std::filesystem::path& folder, const GUID& mediaId,
                                             const std::string& mimeType, uint32_t attempt)
{
    std::string name = s_guidToString(mediaId);
    if (attempt != 0)
        name += "-" + std::to_string(attempt);
    name += s_mimeTypeExtension(mimeType);
    return folder / name;
}

// KolvaFile::writeNewFile returns 0 on success and an error number otherwise.
void s_writeWholeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes)
{
    // The rows of rescued media are deleted right after: the file must be on disk first.
    if (const int err = KolvaFile::writeNewFile(path, bytes, 0644)) {
        // s_throwErrno reports whatever errno holds, so the returned error is stored there before
        // the throw.
        errno = err;
        s_throwErrno();
    }
}

// Scans forward with `at`, which always lands just past the '>' of the tag it has examined, so
// each tag is looked at once and the loop ends. For example, `<img src="A"><img src="A">` yields A
// once.
std::vector<GUID> s_collectInlineImageMediaIds(std::string_view body)
{
    static constexpr std::string_view kOpen = "<img";
    static constexpr std::string_view kSrc = "src=\"";
    std::vector<GUID> ids;
    size_t at = 0;
    for (;;) {
        const size_t tag = body.find(kOpen, at);
        if (tag == std::string_view::npos)
            return ids;
        const size_t afterName = tag + kOpen.size();
        // When "<img" ends the body, this check is skipped. The search for '>' below then finds
        // nothing and the scan stops.
        if (afterName < body.size() && !s_isTagBoundary(body[afterName])) {
            at = afterName; // "<imgx", "<image": no img tag
            continue;
        }
        // The tag ends at the first '>' after "<img". Its src value is only looked for before that
        // point.
        const size_t end = body.find('>', tag);
        if (end == std::string_view::npos)
            return ids; // a stray "<img" without a closing ">" is text
        // `at` moves on before the src checks, so a tag without a usable src is skipped as a whole
        // rather than searched again.
        at = end + 1;
        // The first `src="` at or after the tag is taken. If it lies beyond this tag's '>', it
        // belongs to a later tag and this tag has no reference.
        const size_t src = body.find(kSrc, tag);
        if (src == std::string_view::npos || src > end)
            continue;
        const size_t valueStart = src + kSrc.size();
        const size_t valueEnd = body.find('"', valueStart);
        // A value whose closing quote is missing, or falls after the tag's '>', is not read.
        if (valueEnd == std::string_view::npos || valueEnd > end)
            continue;
        GUID id;
        if (!s_parseMediaId(body.substr(valueStart, valueEnd - valueStart), id))
            continue; // a file name or an address: an ordinary image, no reference
        // Linear check against the identifiers found so far. It keeps first-appearance order, at a
        // cost that grows with the square of the image count in one body.
        bool seen = false;
        for (const GUID& known : ids)
            seen = seen || known == id;
        if (!seen)
            ids.push_back(id);
    }
}

// Replaces a node's whole reference set: every existing row for nodeId is deleted, then each
// distinct identifier is inserted. An empty list leaves the node with no references, so its media
// become candidates for rescueUnreferencedMedia.
void KolvaVault::storeDocumentMediaRefs(const KolvaSqliteConnection& db, const GUID& nodeId,
                                        const std::vector<GUID>& mediaIds)
{
    // Duplicates are dropped in order before inserting. "insert or ignore" would also absorb them,
    // but each would still cost a step.
    std::vector<GUID> unique;
    unique.reserve(mediaIds.size());
    for (const GUID& id : mediaIds) {
        bool seen = false;
        for (const GUID& known : unique)
            seen = seen || known == id;
        if (!seen)
            unique.push_back(id);
    }
    {
        // The delete comes before the insert, so identifiers the body no longer holds do not
        // survive as stale references.
        KolvaSqliteStatement remove(db, "delete from document_media_refs where nodeId = ?;",
                                    "prepare delete document media refs failed", "step delete document media refs failed");
        remove.bindGuid(1, nodeId);
        remove.stepDone();
    }
    // With no identifiers, the insert statement is never prepared.
    if (unique.empty())
        return;
    KolvaSqliteStatement insert(db, "insert or ignore into document_media_refs (nodeId, mediaId) values (?, ?);",
                                "prepare insert document media refs failed", "step insert document media refs failed");
    for (const GUID& id : unique) {
        // One prepared insert serves every identifier. rebind comes before each new pair of
        // bindings.
        insert.rebind();
        insert.bindGuid(1, nodeId);
        insert.bindGuid(2, id);
        insert.stepDone();
    }
}

// A missing row is not an error. The result then carries only mediaId, with found false, an empty
// mimeType and no bytes.
KolvaMedia KolvaVault::fetchMedia(const GUID& mediaId)
{
    KolvaMedia media;
    media.mediaId = mediaId;
    KolvaSqliteStatement stmt(m_db, "select mimeType, bytes from media where mediaId = ?;",
                              "prepare fetch media failed", "step fetch media failed");
    stmt.bindGuid(1, mediaId);
    if (!stmt.stepRow())
        return media;
    media.found = true;
    media.mimeType = stmt.columnText(0);
    // A NULL or empty blob has size 0 and may have no data pointer. Only a positive size without
    // data is rejected, and bytes stays empty for size 0.
    const int size = sqlite3_column_bytes(stmt.get(), 1);
    const void* data = sqlite3_column_blob(stmt.get(), 1);
    if (size < 0 || (size > 0 && !data))
        s_throwRuntimeError("bad media bytes");
    if (size > 0)
        media.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    return media;
}

// Upsert: storing an existing mediaId replaces both its MIME type and its bytes.
void KolvaVault::storeMedia(const GUID& mediaId, const std::string& mimeType, const std::vector<uint8_t>& bytes)
{
    KolvaSqliteStatement stmt(m_db,
                              "insert into media (mediaId, mimeType, bytes) values (?, ?, ?) "
                              "on conflict(mediaId) do update set mimeType = excluded.mimeType, "
                              "bytes = excluded.bytes;",
                              "prepare store media failed", "step store media failed");
    stmt.bindGuid(1, mediaId);
    stmt.bindText(2, mimeType);
    stmt.bindBlob(3, bytes.data(), bytes.size());
    stmt.stepDone();
}

// Writes each media row that no document references into trashFolder as its own file, makes the
// folder durable, and only then deletes those rows in one transaction. A failure before that point
// removes the files written and leaves every row in place.
void KolvaVault::rescueUnreferencedMedia(const std::filesystem::path& trashFolder)
{
    std::error_code ec;
    // An existing folder is not an error, and any failure here is ignored. A folder that cannot be
    // used shows up later as a failed file write.
    std::filesystem::create_directory(trashFolder, ec);

    std::vector<GUID> rescued;
    std::vector<std::filesystem::path> written;
    // A rescue that fails part-way takes its files back: the rows stay, and the next rescue
    // writes them again, so the trash never holds a second copy of one image.
    struct RemoveUnlessKept {
        std::vector<std::filesystem::path>& files;
        bool keep = false;
        ~RemoveUnlessKept()
        {
            if (keep)
                return;
            for (const std::filesystem::path& file : files)
                ::unlink(file.c_str());
        }
    } cleanup{written};
    {
        // Selects only media with no row in document_media_refs. The statement sits in its own
        // block so it is finalized before the deletions begin.
        KolvaSqliteStatement select(m_db,
                                    "select mediaId, mimeType, bytes from media where not exists "
                                    "(select 1 from document_media_refs where document_media_refs.mediaId = media.mediaId);",
                                    "prepare fetch unreferenced media failed", "step fetch unreferenced media failed");
        while (select.stepRow()) {
            // An identifier column that does not parse throws with this text. The cleanup then
            // removes the files already written.
            const GUID id = select.columnGuid(0, "bad mediaId");
            const std::string mimeType = select.columnText(1);
            const int size = sqlite3_column_bytes(select.get(), 2);
            const void* data = sqlite3_column_blob(select.get(), 2);
            // Same blob check as fetchMedia: a NULL or empty blob becomes an empty file.
            if (size < 0 || (size > 0 && !data))
                s_throwRuntimeError("bad media bytes");
            std::vector<uint8_t> bytes;
            if (size > 0)
                bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);

            std::filesystem::path target;
            // Tries at most 1000 names and stops at the first free one. For example, if "<id>.png"
            // and "<id>-1.png" exist, attempt 2 picks "<id>-2.png".
            for (uint32_t attempt = 0; attempt < 1000 && target.empty(); ++attempt) {
                std::filesystem::path candidate = s_makeRescuedMediaPath(trashFolder, id, mimeType, attempt);
                // A dangling symlink occupies its name too.
                if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec)))
                    target = std::move(candidate);
            }
            // All 1000 names are taken. The throw leaves the rows in place and removes this call's
            // earlier files.
            if (target.empty())
                s_throwRuntimeError("退避先の添付画像ファイル名を作成できませんでした。");
            s_writeWholeFile(target, bytes);
            // A path is recorded only after its write succeeded, so the cleanup unlinks only files
            // this call created.
            written.push_back(target);
            rescued.push_back(id);
        }
    }
    // Nothing was unreferenced: no sync and no transaction, and the cleanup has nothing to remove.
    if (rescued.empty())
        return;
    // The folder is synced before any row is deleted, so the new directory entries are on disk by
    // then.
    KolvaFile::syncFolder(trashFolder, KolvaSyncPolicy::BestEffort);
    // From here on the files stay, whatever happens to the deletions below.
    cleanup.keep = true;

    // All deletions run in one transaction, committed at the end.
    Transaction transaction(*this);
    // The reference check is repeated, so a row that gained a reference since the select stays in
    // the table, although its file was already written.
    KolvaSqliteStatement remove(m_db,
                                "delete from media where mediaId = ?1 and not exists "
                                "(select 1 from document_media_refs where mediaId = ?1);",
                                "prepare delete rescued unreferenced media failed",
                                "step delete rescued unreferenced media failed");
    for (const GUID& id : rescued) {
        remove.rebind();
        remove.bindGuid(1, id);
        remove.stepDone();
    }
    // The statement is finalized before commit, so none of its steps remain open when the
    // transaction ends.
    remove.finalize();
    transaction.commit();
}
