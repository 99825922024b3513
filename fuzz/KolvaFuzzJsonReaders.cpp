// Fuzzes the readers of the JSON files that lie outside the vault database: the settings
// file (one flat object), the backup catalogue (an array of entries). The bytes are the
// file's content; a reader may refuse it with an exception, never crash.
#include "core/KolvaJsonFile.h"
#include "store/maintenance/KolvaBackupCatalog.h"
#include "store/maintenance/KolvaVaultLayout.h"

#include "KolvaFuzzFolder.h"

#include <cstddef>
#include <cstdint>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const KolvaFuzzFolder folder;
    const std::filesystem::path settings = folder.path() / "settings.json";
    folder.write(settings, data, size);
    try {
        (void)s_loadJsonFile(settings);
        (void)s_getJsonFileString(settings, "kolva.launcher.openLastVaultOnStartup");
    } catch (const std::exception&) {
    }

    const std::filesystem::path vault = folder.path() / "vault";
    const std::filesystem::path catalogue = s_backupIndexPath(vault, "Sorvandel");
    std::filesystem::create_directories(catalogue.parent_path());
    folder.write(catalogue, data, size);
    try {
        (void)s_listBackups(vault, "Sorvandel");
    } catch (const std::exception&) {
    }
    return 0;
}
