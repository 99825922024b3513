#include "platform/KolvaExternalOpen.h"

#include "core/KolvaGuidText.h"
#include "core/KolvaMediaExtension.h"
#include "platform/KolvaKnownFolders.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

std::filesystem::path KolvaExternalOpen::makeTemporaryImagePath(const std::string& mimeType)
{
    std::filesystem::path folder;
    try {
        folder = s_privateTempFolder();
    } catch (const std::exception&) {
        throw std::runtime_error("画像一時ファイルの保存先を作成できません。");
    }
    const std::filesystem::path path = folder / (s_newGuidString() + s_mediaExtensionFromMimeType(mimeType));
    // Created here, exclusively and private, so nothing else can have put a file or a link
    // under the name before the caller writes the image.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create temporary image file " + path.string() + ": " + std::strerror(errno));
    ::close(fd);
    return path;
}
