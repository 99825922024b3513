// Fuzzes the OPML import: the input is the file's bytes, read by the SAX2 reader over
// libxml2 (a DOCTYPE is refused) for its summary and then imported into the process's
// vault. A refused import must leave the vault's general outline as it was.
#include "io/import/KolvaOpmlImporter.h"

#include "KolvaFuzzVault.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KolvaFuzzVault& vault = KolvaFuzzVault::instance();
    const std::filesystem::path file = vault.folder() / "input.opml";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        (void)KolvaOpmlImporter::readFileInfo(file);
    } catch (const std::exception&) {
    }
    vault.importInto([&](KolvaWorkspaceSession& session) { KolvaOpmlImporter::importFile(&session, file, nullptr); });
    return 0;
}
