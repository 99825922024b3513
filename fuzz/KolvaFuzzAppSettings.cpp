// Fuzzes the application's readers of its own settings folder: the recent-vault list
// (recent.json) and the start-up and legacy UI members of settings.json. The bytes are
// both files' content; every reader answers its default on a damaged file, never crashes.
#include "KolvaAppSettings.h"

#include "KolvaFuzzFolder.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const KolvaFuzzFolder folder;
    folder.write(folder.path() / "recent.json", data, size);
    folder.write(s_settingsJsonPath(folder.path()), data, size);
    (void)s_loadRecentVaultPath(folder.path());
    (void)s_loadOpenLastVaultOnStartup(folder.path());
    (void)s_loadLegacyFontPreset(folder.path());
    (void)s_loadLegacyFontFamily(folder.path());
    (void)s_loadLegacyThemeKind(folder.path());
    return 0;
}
