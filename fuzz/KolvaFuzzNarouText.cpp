// Fuzzes the Narou-notation text import: the input is a folder tree (see KolvaFuzzTree.h)
// of text and impression files; the reader collects, decodes and parses them and the
// import writes them into the process's vault. The parser alone also reads the first
// file's bytes. A refused import must leave the vault's general outline as it was.
#include "io/import/KolvaNarouTextImporter.h"

#include "KolvaFuzzTree.h"
#include "KolvaFuzzTry.h"
#include "KolvaFuzzVault.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KolvaFuzzVault& vault = KolvaFuzzVault::instance();
    const std::filesystem::path source = vault.folder() / "source";
    KolvaFuzzTree tree(data, size);
    tree.writeInto(source);
    s_fuzzTry([&] { (void)KolvaNarouTextImporter::parseText(tree.firstFileText()); });
    vault.importInto([&](KolvaWorkspaceSession& session) {
        KolvaNarouTextImporter::importFolder(&session, source, nullptr);
    });
    return 0;
}
