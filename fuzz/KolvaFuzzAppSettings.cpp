// Fuzzes the application's readers of its own settings folder: the recent-vault list
// (recent.json) and the start-up and legacy UI members of settings.json. The bytes are
// both files' content; every reader answers its default on a damaged file (which it moves
// aside), never crashes.
#include "KolvaAppSettings.h"

#include "KolvaFuzzFolder.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const KolvaFuzzFolder folder;
    folder.write(s_recentJsonPath(folder.path()), data, size);
    folder.write(s_settingsJsonPath(folder.path()), data, size);
    KolvaSettingsFile settings(s_settingsJsonPath(folder.path()));
    (void)s_setDamagedSettingsAside(settings);
    (void)s_firstRecentVault(s_loadRecentList(folder.path(), settings).items);
    (void)s_loadOpenLastVaultOnStartup(settings);
    (void)s_loadLegacyFontPreset(settings);
    (void)s_loadLegacyFontFamily(settings);
    (void)s_loadLegacyThemeKind(settings);
    return 0;
}
