// Fuzzes the SEP import: the input is a folder tree (see KolvaFuzzTree.h) of .sep files
// (XML read with tinyxml2) and the CP932 body files they name by relative path; the import
// writes them into the process's vault. A refused import must leave the vault's general
// outline as it was.
#include "io/import/KolvaSepImporter.h"

#include "KolvaFuzzTree.h"
#include "KolvaFuzzVault.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KolvaFuzzVault& vault = KolvaFuzzVault::instance();
    const std::filesystem::path source = vault.folder() / "source";
    KolvaFuzzTree(data, size).writeInto(source);
    vault.importInto([&](KolvaWorkspaceSession& session) {
        KolvaSepImporter::importFolder(&session, source, nullptr);
    });
    return 0;
}
