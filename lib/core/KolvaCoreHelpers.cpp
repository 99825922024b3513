// Timing, known folders and worker threads for the rest of the program.
#include "core/KolvaCoreHelpers.h"

#include "core/KolvaErrors.h"
#include "platform/KolvaKnownFolders.h"

#include <stdexcept>

double s_elapsedMilliseconds(int64_t startCounter, int64_t endCounter)
{
    static const double frequency = static_cast<double>(static_cast<uint64_t>(s_queryPerformanceFrequency()));
    return static_cast<double>(endCounter - startCounter) / frequency * 1000.0;
}

std::filesystem::path s_localAppDataPath()
{
    try {
        std::filesystem::path path = s_xdgDataHome();
        // No trailing separator, as the folder was always handed out.
        while (path.has_relative_path() && !path.has_filename())
            path = path.parent_path();
        return path;
    } catch (const std::exception&) {
        s_throwRuntimeError("LocalAppDataフォルダーを取得できません。");
    }
}

KolvaThreadHandle s_beginThread(std::function<void()> fn)
{
    return KolvaThreadHandle::start(std::move(fn));
}
