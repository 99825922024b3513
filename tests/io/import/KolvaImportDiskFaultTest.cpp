// Each import kind on a disk that fails under it (the SQLite fault VFS, KolvaDiskFaultRun.h): a
// failed import leaves memory as the vault holds it and nothing of itself behind, a later edit
// commits, and the reopened vault holds a whole tree in which every document has its node.
#include "io/import/KolvaMarkdownImporter.h"
#include "io/import/KolvaNarouTextImporter.h"
#include "io/import/KolvaOpmlImporter.h"
#include "io/import/KolvaSepImporter.h"
#include "store/KolvaDiskFaultRun.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

namespace {

using namespace kolva_test;
namespace fs = std::filesystem;

// One import kind: its name labels the test, prepare writes the source once in SetUp, and run
// starts the importer on each trial session.
struct ImportCase {
    const char* name;
    // Writes the source into the folder.
    void (*prepare)(const fs::path& source);
    void (*run)(KolvaWorkspaceSession& session, const fs::path& source);
};

// Lets gtest print the case by its name.
void PrintTo(const ImportCase& c, std::ostream* os)
{
    *os << c.name;
}

// Every source here is valid, so any failure comes from the injected disk faults and not from
// parsing.
const ImportCase kCases[] = {
    {"Narou",
     [](const fs::path& source) {
         // One work with a chapter on its first episode and two episodes.
         s_writeTextFile(source / "1.txt", "【タイトル】\n星の話\n--エピソード1開始--\n【第1章】\n旅立ち\n"
                                           "【エピソードタイトル】\n一話\n【本文】\n本文一\n"
                                           "--エピソード2開始--\n【エピソードタイトル】\n二話\n【本文】\n本文二\n");
     },
     [](KolvaWorkspaceSession& session, const fs::path& source) {
         KolvaNarouTextImporter::importFolder(&session, source, nullptr);
     }},
    {"Markdown",
     [](const fs::path& source) {
         s_writeTextFile(source / "1.md", "一");
         fs::create_directory(source / "2");
         s_writeTextFile(source / "2" / "2.md", "二");
     },
     [](KolvaWorkspaceSession& session, const fs::path& source) {
         // Default options; the nested folder "2" is imported as well.
         KolvaMarkdownImporter::importFolder(&session, source, KolvaMarkdownImportOptions{}, nullptr);
     }},
    {"Sep",
     [](const fs::path& source) {
         s_writeTextFile(source / "abcd20240101000000000.txt", "\x96\x7B");
         // The SEP node names its body file in the body attribute.
         s_writeTextFile(source / "1.sep", "<r title=\"一\"><n title=\"本文\" body=\"abcd20240101000000000.txt\"/></r>");
     },
     [](KolvaWorkspaceSession& session, const fs::path& source) {
         KolvaSepImporter::importFolder(&session, source, nullptr);
     }},
    {"Opml",
     [](const fs::path& source) {
         // Nested outlines with _note bodies, plus one outline without a body.
         s_writeTextFile(source / "1.opml", "<opml><head><title>T</title></head><body>"
                                            "<outline text=\"1\" _note=\"一\"><outline text=\"2\" _note=\"二\"/></outline>"
                                            "<outline text=\"3\"/></body></opml>");
     },
     [](KolvaWorkspaceSession& session, const fs::path& source) {
         KolvaOpmlImporter::importFile(&session, source / "1.opml", nullptr);
     }},
};

class KolvaImportDiskFaultTest : public ::testing::TestWithParam<ImportCase> {
protected:
    // The template vault gets one existing node with a five-character body, which every trial must
    // keep intact.
    void SetUp() override
    {
        fs::create_directory(m_source);
        GetParam().prepare(m_source);
        fs::create_directory(m_template);
        // The session goes out of scope at the end of SetUp.
        auto session = openSession(m_template);
        const uint32_t generic = session->outlineState()->genericRootNode().m_data.m_index;
        const uint32_t note = session->appendChild(
            generic, KolvaOutlineNodeData(KolvaNodeType::User, KolvaNodeKind::Generic, s_newGuid(), false, "既存"));
        session->saveDocument(session->outlineState()->getNode(note).m_data.m_nodeId, "既存の本文", 5);
    }

    KolvaTestTempDir m_dir;
    // Members are initialized in declaration order, so m_dir exists before these paths are built
    // from it.
    fs::path m_source = m_dir.path() / "source";
    fs::path m_template = m_dir.path() / "template";
};

TEST_P(KolvaImportDiskFaultTest, AFailedImportLeavesMemoryAsTheVaultAndTheReopenedTreeWhole)
{
    const ImportCase& c = GetParam();
    const fs::path source = m_source;
    // The trial runs start from the template vault and work in the trial folder.
    DiskFaultRun run(m_template, m_dir.path() / "trial");
    // runAll returns how many faults struck. Requiring more than zero ensures the import really
    // wrote to the disk, so the test is not passing without testing anything.
    EXPECT_GT(run.runAll([&](KolvaWorkspaceSession& session) { c.run(session, source); }), 0u)
        << "no fault struck the import";
}

// Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(Imports, KolvaImportDiskFaultTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ImportCase>& info) { return info.param.name; });

} // namespace
