// The workspace session's pending attachment images: an image pasted into the editor waits
// as two files in the temporary images folder (<id>.bin with the bytes, <id>.mime with the
// MIME type, no line break) until its document is saved and the image committed as media.
#include "store/KolvaWorkspaceSession.h"

#include "model/KolvaFile.h"
#include "model/KolvaGuidText.h"

#include <system_error>

std::filesystem::path s_tempImageBinPath(const std::filesystem::path& tempFolder, const GUID& mediaId)
{
    return tempFolder / (s_guidToString(mediaId) + ".bin");
}

std::filesystem::path s_tempImageMimePath(const std::filesystem::path& tempFolder, const GUID& mediaId)
{
    return tempFolder / (s_guidToString(mediaId) + ".mime");
}

KolvaMedia KolvaWorkspaceSession::loadMedia(const GUID& mediaId)
{
    std::lock_guard lock(m_persistenceLock);
    KolvaMedia media;
    media.mediaId = mediaId;
    if (m_tempImagesFolder.empty())
        return media;
    const std::filesystem::path binPath = s_tempImageBinPath(m_tempImagesFolder, mediaId);
    const std::filesystem::path mimePath = s_tempImageMimePath(m_tempImagesFolder, mediaId);
    std::error_code ec;
    if (!std::filesystem::exists(binPath, ec) || !std::filesystem::exists(mimePath, ec))
        return media;
    media.bytes = KolvaFile::readAll(binPath);
    const std::vector<uint8_t> mime = KolvaFile::readAll(mimePath);
    media.mimeType.assign(mime.begin(), mime.end());
    media.found = true;
    return media;
}
