// Fuzzes the Markdown folder import: the input is a folder tree (see KolvaFuzzTree.h) whose
// names and front matter the scanner reads; the import writes it into the process's vault,
// with the front matter's dates taken and the front matter removed from the bodies. The
// front-matter reader alone also reads the first file. A refused import must leave the
// vault's general outline as it was.
#include "io/import/KolvaMarkdownImporter.h"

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
            const KolvaMarkdownFrontMatter frontMatter = KolvaMarkdownImporter::parseFrontMatter(text);
            (void)KolvaMarkdownImporter::frontMatterDate(frontMatter, "date");
        } catch (const std::exception&) {
        }
    }
    KolvaMarkdownImportOptions options;
    options.writeBeginAtFrontMatterKey = "date";
    options.writeEndAtFrontMatterKey = "updated";
    options.removeFrontMatter = true;
    vault.importInto([&](KolvaWorkspaceSession& session) {
        KolvaMarkdownImporter::importFolder(&session, source, options, nullptr);
    });
    return 0;
}
