#include "platform/KolvaExternalOpen.h"

#include "core/KolvaErrors.h"
#include "core/KolvaFailureCause.h"
#include "core/KolvaGuidText.h"
#include "core/KolvaMediaExtension.h"
#include "platform/KolvaKnownFolders.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

std::filesystem::path KolvaExternalOpen::makeTemporaryImagePath(const std::string& mimeType)
{
    std::filesystem::path folder;
    try {
        folder = s_privateTempFolder();
    } catch (const std::exception& e) {
        throw std::runtime_error(s_failureWithCause("画像一時ファイルの保存先を作成できません。", e));
    }
    const std::filesystem::path path = folder / (s_newGuidString() + s_mediaExtensionFromMimeType(mimeType));
    // Created here, exclusively and private, so nothing else can have put a file or a link
    // under the name before the caller writes the image.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        s_throwErrnoWithCause("画像一時ファイルを作成できませんでした。", errno, __FILE__, __LINE__);
    ::close(fd);
    return path;
}
