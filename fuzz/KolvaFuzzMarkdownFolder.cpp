// Fuzzes the Markdown folder import: the input is a folder tree (see KolvaFuzzTree.h) whose
// names and front matter the scanner reads; the import writes it into the process's vault,
// with the front matter's dates taken and the front matter removed from the bodies. The
// front-matter reader alone also reads the first file. A refused import must leave the
// vault's general outline as it was.
#include "io/import/KolvaMarkdownImporter.h"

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
    s_fuzzTry([&] {
        const KolvaMarkdownFrontMatter frontMatter = KolvaMarkdownImporter::parseFrontMatter(tree.firstFileText());
        (void)KolvaMarkdownImporter::frontMatterDate(frontMatter, "date");
    });
    KolvaMarkdownImportOptions options;
    options.writeBeginAtFrontMatterKey = "date";
    options.writeEndAtFrontMatterKey = "updated";
    options.removeFrontMatter = true;
    vault.importInto([&](KolvaWorkspaceSession& session) {
        KolvaMarkdownImporter::importFolder(&session, source, options, nullptr);
    });
    return 0;
}
