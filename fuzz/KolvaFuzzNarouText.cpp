// Fuzzes the Narou-notation text import: the input is a folder tree (see KolvaFuzzTree.h)
// of text and impression files; the reader collects, decodes and parses them and the
// import writes them into the process's vault. The parser alone also reads the first
// file's bytes. A refused import must leave the vault's general outline as it was.
#include "io/import/KolvaNarouTextImporter.h"

#include "KolvaFuzzTree.h"
#include "KolvaFuzzVault.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iterator>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KolvaFuzzVault& vault = KolvaFuzzVault::instance();
    const std::filesystem::path source = vault.folder() / "source";
    const auto files = KolvaFuzzTree(data, size).writeInto(source);
    if (!files.empty()) {
        std::ifstream in(files.front(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        try {
            (void)KolvaNarouTextImporter::parseText(text);
        } catch (const std::exception&) {
        }
    }
    vault.importInto([&](KolvaWorkspaceSession& session) {
        KolvaNarouTextImporter::importFolder(&session, source, nullptr);
    });
    return 0;
}
