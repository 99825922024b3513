// The workspace session's pending attachment images: an image pasted into the editor waits
// as two files in the temporary images folder (<id>.bin with the bytes, <id>.mime with the
// MIME type, no line break) until its document is saved and the image committed as media.
#include "store/session/KolvaWorkspaceSession.h"

#include "core/KolvaErrors.h"
#include "core/KolvaFile.h"
#include "core/KolvaGuidText.h"

#include <system_error>

namespace {

// Creates a single folder level through the error_code overload, so any failure, including a
// folder that already exists, is dropped and the call can be repeated without harm.
void s_createFolderIgnoringFailure(const std::filesystem::path& path)
{
    std::error_code ec;
    std::filesystem::create_directory(path, ec);
}

// Removes one path only if something is there, so a missing file is not an error and removing the
// same temporary image twice passes; symlink_status is used so a dangling link still counts as
// present and is removed as a link rather than followed.
void s_removeIfPresent(const std::filesystem::path& path)
{
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found)
        return;
    // remove returns false when nothing was removed; that or any error code means the entry
    // stayed, and it is reported as a runtime error.
    if (!std::filesystem::remove(path, ec) || ec)
        s_throwRuntimeError("一時添付画像を削除できませんでした。");
}

} // namespace

// The bytes file and the MIME file share the GUID text as their stem, so a pending pair is found
// by the media id alone.
std::filesystem::path s_tempImageBinPath(const std::filesystem::path& tempFolder, const GUID& mediaId)
{
    return tempFolder / (s_guidToString(mediaId) + ".bin");
}

std::filesystem::path s_tempImageMimePath(const std::filesystem::path& tempFolder, const GUID& mediaId)
{
    return tempFolder / (s_guidToString(mediaId) + ".mime");
}

// Returns a media with only mediaId set (found stays false) when no temporary folder is set or
// either file of the pair is missing. It takes the same persistence lock as saveTempImage and
// commitTempImage, so it never sees a pair between its two writes or its two removals; fetchMedia
// calls it with that lock already held.
KolvaMedia KolvaWorkspaceSession::loadMedia(const GUID& mediaId)
{
    std::lock_guard lock(m_store->persistenceLock());
    KolvaMedia media;
    media.mediaId = mediaId;
    if (m_tempImagesFolder.empty())
        return media;
    const std::filesystem::path binPath = s_tempImageBinPath(m_tempImagesFolder, mediaId);
    const std::filesystem::path mimePath = s_tempImageMimePath(m_tempImagesFolder, mediaId);
    std::error_code ec;
    // The error_code overload of exists yields false on error, so an unreadable entry is treated
    // like a missing one.
    if (!std::filesystem::exists(binPath, ec) || !std::filesystem::exists(mimePath, ec))
        return media;
    media.bytes = KolvaFile::readAll(binPath);
    const std::vector<uint8_t> mime = KolvaFile::readAll(mimePath);
    // The MIME file holds the type bytes with nothing after them, so the whole file content is the
    // type string.
    media.mimeType.assign(mime.begin(), mime.end());
    media.found = true;
    return media;
}

// Creates the folder first, so a missing folder is iterated as empty instead of failing. Entries
// removed before a failure stay removed.
void KolvaWorkspaceSession::clearTempImages()
{
    if (m_tempImagesFolder.empty())
        return;
    s_ensureTempImagesFolder(m_tempImagesFolder);
    std::error_code ec;
    std::filesystem::directory_iterator it(m_tempImagesFolder, ec);
    if (ec)
        s_throwRuntimeError("一時添付画像を削除できませんでした。");
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // Real subfolders are skipped; a symlink to a folder is removed as a link.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            continue;
        if (!std::filesystem::remove(it->path(), ec) || ec)
            s_throwRuntimeError("一時添付画像を削除できませんでした。");
    }
    // An error left in ec by the last step of the iteration is reported here, after the loop.
    if (ec)
        s_throwRuntimeError("一時添付画像を削除できませんでした。");
}

// Needs at least two parent levels above tempFolder, and creates them from the outermost inward,
// ignoring failures. Example: "a/b/c" gives tmpFolder "a/b" and creates "a", "a/b", then "a/b/c";
// "b/c" gives tmpFolder "b", whose parent is empty, so it throws E_INVALIDARG.
void s_ensureTempImagesFolder(const std::filesystem::path& tempFolder)
{
    if (tempFolder.empty())
        s_throwRuntimeError("添付画像の一時保存先が未初期化です。");
    const std::filesystem::path tmpFolder = tempFolder.parent_path();
    if (tmpFolder.empty() || tmpFolder.parent_path().empty())
        s_throwHrFailure(E_INVALIDARG, "PathRemoveFileSpecW", __FILE__, __LINE__);
    s_createFolderIgnoringFailure(tmpFolder.parent_path());
    s_createFolderIgnoringFailure(tmpFolder);
    s_createFolderIgnoringFailure(tempFolder);
}


// Throws through s_ensureTempImagesFolder when no temporary folder is set. The bytes file is
// written first, then the MIME file, both under the persistence lock.
void KolvaWorkspaceSession::saveTempImage(const GUID& mediaId, const std::string& mimeType,
                                          const std::vector<uint8_t>& bytes)
{
    std::lock_guard lock(m_store->persistenceLock());
    s_ensureTempImagesFolder(m_tempImagesFolder);
    // A temporary copy whose folder flush failed is still in place and readable: the save
    // goes on to its second file rather than leave the image without its type.
    KolvaFile::writeAllSaved(s_tempImageBinPath(m_tempImagesFolder, mediaId), bytes);
    // The string's characters are passed as bytes without a terminating zero, matching what
    // loadMedia reads back.
    KolvaFile::writeAllSaved(s_tempImageMimePath(m_tempImagesFolder, mediaId),
                             std::span(reinterpret_cast<const uint8_t*>(mimeType.data()), mimeType.size()));
}

// The media is stored and committed in its own bulk before the temporary pair is removed. If the
// store throws, the pair stays and loadMedia can still find the image; a failed removal throws
// only after the media is committed.
void KolvaWorkspaceSession::commitTempImage(const GUID& mediaId, const std::string& mimeType,
                                            const std::vector<uint8_t>& bytes)
{
    std::lock_guard lock(m_store->persistenceLock());
    {
        KolvaBulkPersistenceGuard bulk = beginBulk();
        storeMedia(mediaId, mimeType, bytes);
        bulk.commit();
    }
    if (m_tempImagesFolder.empty())
        return;
    s_removeIfPresent(s_tempImageBinPath(m_tempImagesFolder, mediaId));
    s_removeIfPresent(s_tempImageMimePath(m_tempImagesFolder, mediaId));
}

// Vault write access is taken before the folder check and held while both folders are created and
// the rescue runs into the trash folder.
void KolvaWorkspaceSession::rescueUnreferencedMedia()
{
    KolvaJournaledStore::VaultWrite vault = m_store->writeVault();
    if (m_vaultFolder.empty())
        return;
    s_createFolderIgnoringFailure(s_imagesFolderPath(m_vaultFolder));
    s_createFolderIgnoringFailure(s_imagesTrashFolderPath(m_vaultFolder));
    vault->rescueUnreferencedMedia(s_imagesTrashFolderPath(m_vaultFolder));
}
