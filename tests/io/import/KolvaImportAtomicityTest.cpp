// One table over the importers and the Narou merge: a failure in the third file leaves the
// outline in memory slot for slot as it was (expand flags, metrics and their revision
// included), both databases as the sqlite3 tool dumped them before, the same vault and outline
// after a close and reopen, and nothing of the import comes back after a later edit.
#include "io/import/KolvaMarkdownImporter.h"
#include "io/import/KolvaNarouMergeFixture.h"
#include "io/import/KolvaNarouTextImporter.h"
#include "io/import/KolvaOpmlImporter.h"
#include "model/outline/IProgress.h"
#include "io/import/KolvaSepImporter.h"
#include "store/KolvaSessionStateText.h"

#include <sys/stat.h>

using namespace kolva_test;
namespace fs = std::filesystem;

namespace {

std::string s_narou(const char* title, std::initializer_list<std::pair<const char*, const char*>> episodes,
                    const char* chapter = nullptr)
{
    std::string text = std::string("【タイトル】\n") + title + "\n";
    int n = 0;
    for (const auto& [episodeTitle, body] : episodes) {
        text += "--エピソード" + std::to_string(++n) + "開始--\n";
        if (chapter && n == 1)
            text += std::string("【第1章】\n") + chapter + "\n";
        text += std::string("【エピソードタイトル】\n") + episodeTitle + "\n【本文】\n" + body + "\n";
    }
    return text;
}

struct AtomicityCase {
    const char* name;
    // Writes three files into the source folder; the third one makes the job fail.
    void (*prepare)(const fs::path& source);
    // Runs the job.
    void (*run)(KolvaWorkspaceSession& session, uint32_t postingSite, const fs::path& source);
    const char* message;
};

void PrintTo(const AtomicityCase& c, std::ostream* os)
{
    *os << c.name;
}

const AtomicityCase kCases[] = {
    {"NarouImport",
     [](const fs::path& source) {
         s_writeTextFile(source / "1.txt", s_narou("一作目", {{"一話", "本文"}}));
         s_writeTextFile(source / "1_impression.txt", "感想");
         s_writeTextFile(source / "2.txt", s_narou("二作目", {{"一話", "本文"}, {"二話", "本文"}}, "第一章"));
         s_writeTextFile(source / "3.txt", "【本文】\n題のない作品");
     },
     [](KolvaWorkspaceSession& session, uint32_t, const fs::path& source) {
         KolvaNarouTextImporter::importFolder(&session, source, nullptr);
     },
     "タイトルがありません。"},
    {"NarouMerge",
     [](const fs::path& source) {
         s_writeTextFile(source / "1.txt", s_narou("星の話", {{"一話", "書き直した一話"}, {"三話", "新しい三話"}}, "新章"));
         s_writeTextFile(source / "1_impression.txt", "感想");
         s_writeTextFile(source / "2.txt", s_narou("星の話", {{"二話", "書き直した二話"}, {"四話", "四"}}));
         s_writeTextFile(source / "3.txt", "【タイトル】\n星の話\n【本文】\n\xC0");
     },
     [](KolvaWorkspaceSession& session, uint32_t postingSite, const fs::path& source) {
         KolvaNarouTextImporter::mergeIntoPostingSite(&session, postingSite, source, nullptr);
     },
     "なろう形式テキストファイルはUTF-8として読み込める必要があります。"},
    {"Markdown",
     [](const fs::path& source) {
         s_writeTextFile(source / "1.md", "---\nstart: 2024-01-05\n---\n一");
         fs::create_directory(source / "2");
         s_writeTextFile(source / "2" / "2.md", "二");
         s_writeTextFile(source / "3.md", "\xED\xA0\x80");
     },
     [](KolvaWorkspaceSession& session, uint32_t, const fs::path& source) {
         KolvaMarkdownImportOptions options;
         options.writeBeginAtFrontMatterKey = "start";
         KolvaMarkdownImporter::importFolder(&session, source, options, nullptr);
     },
     "MarkdownファイルはUTF-8として読み込める必要があります。"},
    {"Sep",
     [](const fs::path& source) {
         s_writeTextFile(source / "abcd20240101000000000.txt", "\x96\x7B");
         s_writeTextFile(source / "1.sep", "<r title=\"一\"><n title=\"本文\" body=\"abcd20240101000000000.txt\"/></r>");
         s_writeTextFile(source / "2.sep", "<r title=\"二\"/>");
         // A third SEP file that cannot be read: a named pipe is no regular file.
         ASSERT_EQ(::mkfifo((source / "3.sep").c_str(), 0600), 0);
     },
     [](KolvaWorkspaceSession& session, uint32_t, const fs::path& source) {
         KolvaSepImporter::importFolder(&session, source, nullptr);
     },
     nullptr},
    {"Opml",
     [](const fs::path& source) {
         s_writeTextFile(source / "1.opml", "<opml><head><title>T</title></head><body>"
                                            "<outline text=\"1\" _note=\"一\"><outline text=\"2\"/>"
                                            "<outline text=\"3\" _note=\"三\"/></outline><outline text=\"4\"/>"
                                            "</body></opml>");
     },
     [](KolvaWorkspaceSession& session, uint32_t, const fs::path& source) {
         // One file: the job fails at its third outline, as a cancelled job would.
         struct FailingProgress : IProgress {
             void setMaximum(uint64_t) override {}
             void setDescription(const std::string&) override {}
             void setProgress(uint64_t current) override
             {
                 if (current == 3)
                     throw std::runtime_error("中断しました。");
             }
         } progress;
         KolvaOpmlImporter::importFile(&session, source / "1.opml", &progress);
     },
     "中断しました。"},
};

class KolvaImportAtomicityTest : public KolvaNarouMergeFixture, public ::testing::WithParamInterface<AtomicityCase> {
protected:
    uint32_t generic() { return outline().genericRootNode().m_data.m_index; }
    // What the outline shows of everything an import or merge may touch.
    std::string outlineView()
    {
        std::string view;
        for (const std::string& name : childNames(generic()))
            view += "generic: " + name + "\n";
        view += "trash: " + std::to_string(outline().trashNode().children().size()) + "\n";
        for (const std::string& name : childNames(m_manuscripts))
            view += "manuscripts: " + name + "\n";
        for (const uint32_t node : {m_first, m_second}) {
            view += outline().getNode(node).name() + ": " + body(node) + " (" +
                    std::to_string(outline().nodeMetrics(node).ownCharCount) + ") children " +
                    std::to_string(outline().getNode(node).children().size()) + "\n";
        }
        view += "manuscripts total: " + std::to_string(outline().nodeMetrics(m_manuscripts).subtreeCharCount) + "\n";
        return view;
    }
};

TEST_P(KolvaImportAtomicityTest, AFailureInTheThirdFileLeavesNothing)
{
    const AtomicityCase& c = GetParam();
    c.prepare(m_source);
    // From a steady vault: whatever a close writes is in it before the job runs.
    reopen();
    const std::string dumpBefore = vaultDump(m_vault);
    const std::string viewBefore = outlineView();
    const std::string memoryBefore = s_outlineMemoryText(outline());
    const std::string byIdBefore = s_outlineByIdText(outline());
    const std::string databasesBefore = s_databasesText(m_vault);
    const std::string rowsBefore = s_settingsAndExpandFlags(m_vault);

    try {
        c.run(*m_session, m_site, m_source);
        ADD_FAILURE() << "the job did not fail";
    } catch (const std::exception& e) {
        if (c.message) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_EQ(m_session->bulkDepth(), 0u);
    EXPECT_EQ(vaultDump(m_vault), dumpBefore);
    EXPECT_EQ(outlineView(), viewBefore);
    EXPECT_EQ(s_outlineMemoryText(outline()), memoryBefore);
    EXPECT_EQ(s_databasesText(m_vault), databasesBefore);

    // The close writes nothing of the job: no expand flag, no metrics revision.
    reopen();
    EXPECT_EQ(s_settingsAndExpandFlags(m_vault), rowsBefore) << "after a close and reopen";
    EXPECT_EQ(vaultDump(m_vault), dumpBefore) << "after a close and reopen";
    EXPECT_EQ(s_outlineByIdText(outline()), byIdBefore) << "after a close and reopen";

    // A later edit commits whatever the outline still marks: the import must not come back.
    append(generic(), KolvaNodeKind::Generic, "後の編集");
    reopen();
    std::string viewAfterEdit = viewBefore;
    viewAfterEdit.insert(viewAfterEdit.find("trash: "), "generic: 後の編集\n");
    EXPECT_EQ(outlineView(), viewAfterEdit) << "after the edit and a reopen";
    EXPECT_EQ(sqliteOut(databaseOf(m_vault), "SELECT count(*) FROM nodes WHERE displayName LIKE '%にインポート';"),
              "0\n");
}

INSTANTIATE_TEST_SUITE_P(Jobs, KolvaImportAtomicityTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<AtomicityCase>& info) { return info.param.name; });

} // namespace
