// The Markdown folder importer over a real vault: the scanned tree and its order, front
// matter and its dates (TZ pinned), and the import's nodes and documents.
#include "io/import/KolvaMarkdownImporter.h"

#include "io/import/KolvaImportTestSupport.h"
#include "model/outline/IProgress.h"
#include "store/KolvaSessionTestSupport.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace kolva_test;
namespace fs = std::filesystem;

namespace {

// FILETIME ticks of a UTC time.
int64_t s_utc(int year, int month, int day, int hour, int minute, int second)
{
    // Zero-initialised, so unset fields such as tm_isdst are zero; timegm reads the fields as UTC
    // whatever TZ says, so the TokyoTime pin does not move these expected values.
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm gives seconds since 1970, times 10^7 gives 100 ns ticks, and the constant shifts them
    // to FILETIME's 1601 epoch: 1970-01-01 00:00:00 gives exactly 116444736000000000, and each
    // further second adds 10000000.
    return (static_cast<int64_t>(::timegm(&t)) * 10000000LL) + 116444736000000000LL;
}

// A folder gets a trailing slash, so the file "A" and the folder "A/" can be told apart.
std::vector<std::string> s_names(const KolvaMarkdownImportEntry& entry)
{
    std::vector<std::string> names;
    for (const KolvaMarkdownImportEntry& child : entry.children)
        names.push_back(child.name + (child.isFolder ? "/" : ""));
    return names;
}

// Kept: .md files in any case (Chapter.MD), named without the extension. Left out: .markdown,
// README, a folder with no Markdown below it (empty/deeper) and the lower-case .obsidian folder,
// while .Obsidian stays. The A/loop link back to the root adds nothing.
TEST(KolvaMarkdownScanTest, KeepsMarkdownFilesAndTheirFoldersInNaturalAndRomanOrder)
{
    KolvaTestTempDir dir;
    const fs::path root = dir / "原稿";
    fs::create_directories(root / "A");
    fs::create_directories(root / "empty" / "deeper");
    fs::create_directories(root / ".obsidian");
    fs::create_directories(root / ".Obsidian");
    for (const char* name : {"第2話.md", "第10話.md", "第1話.md", "Ⅱ.md", "Ⅲ.md", "Ⅰ.md", "file01.md", "file1.md", "A.md",
                             "Chapter.MD", "notes.markdown", "README", "A/inner.md", ".obsidian/x.md", ".Obsidian/y.md",
                             "empty/deeper/note.txt"})
        s_writeTextFile(root / name, "x");
    fs::create_directory_symlink(root, root / "A" / "loop");

    const KolvaMarkdownImportEntry tree = KolvaMarkdownImporter::scanFolder(root / "");
    EXPECT_EQ(tree.name, "原稿");
    EXPECT_TRUE(tree.isFolder);
    // Natural order puts file1 before file01 and 第2話 before 第10話. Ⅰ to Ⅲ come in numeral order
    // though written Ⅱ, Ⅲ, Ⅰ. The file A precedes the folder A/, so children[2] is the folder.
    EXPECT_EQ(s_names(tree), (std::vector<std::string>{".Obsidian/", "A", "A/", "Chapter", "file1", "file01", "Ⅰ", "Ⅱ",
                                                       "Ⅲ", "第1話", "第2話", "第10話"}));
    EXPECT_EQ(s_names(tree.children[2]), std::vector<std::string>{"inner"});
    // Twelve files: y under .Obsidian, inner under A and ten at the top. Adding the root,
    // .Obsidian and A gives 15 entries.
    EXPECT_EQ(KolvaMarkdownImporter::countFiles(tree), 12u);
    EXPECT_EQ(KolvaMarkdownImporter::countEntries(tree), 15u);
    EXPECT_EQ(KolvaMarkdownImporter::folderDisplayName("/"), "Markdownフォルダ");
}

TEST(KolvaMarkdownFrontMatterTest, ReadsKeysAndTheBodyOffset)
{
    // Opened with CRLF and closed with LF. Keys and values are trimmed and one pair of quotes is
    // stripped. The empty-key line and the colon-less line are dropped, leaving title, start and
    // start2.
    const std::string text = "---\r\ntitle: 'タイトル'\nstart :  \"2024-01-05\" \n: 空のキー\n本文のような行\nstart2: x\n---\nBody";
    const KolvaMarkdownFrontMatter fm = KolvaMarkdownImporter::parseFrontMatter(text);
    ASSERT_TRUE(fm.found);
    EXPECT_EQ(text.substr(fm.bodyOffset), "Body");
    EXPECT_EQ(fm.fields.at("title"), "タイトル");
    EXPECT_EQ(fm.fields.at("start"), "2024-01-05");
    EXPECT_EQ(fm.fields.size(), 3u);
    // No closing delimiter, or text not starting with one, means no front matter. A space-padded
    // delimiter and lone-CR line ends still count.
    EXPECT_FALSE(KolvaMarkdownImporter::parseFrontMatter("---\nstart: 2024-01-05\nBody").found);
    EXPECT_FALSE(KolvaMarkdownImporter::parseFrontMatter("Body\n---\n").found);
    EXPECT_TRUE(KolvaMarkdownImporter::parseFrontMatter(" --- \r---\r").found);
}

TEST(KolvaMarkdownFrontMatterTest, DatesAreLocalTimeCheckedNotNormalised)
{
    // Local midnight in UTC+9 is 15:00 UTC of the day before.
    TokyoTime tokyo;
    struct DateCase {
        const char* value;
        int64_t utc;
    };
    // An offset, fraction or Z is ignored, not applied, so 09:05:30 is 00:05:30 UTC each time, and
    // "9:" falls back to midnight. Impossible dates and 24:00 give 0 instead of rolling over, as
    // do a two-digit year, leading junk and an empty value.
    const DateCase cases[] = {
        {"2024-01-05", s_utc(2024, 1, 4, 15, 0, 0)},
        {"2024/1/5 9:05", s_utc(2024, 1, 5, 0, 5, 0)},
        {"2024-01-05T09:05:30", s_utc(2024, 1, 5, 0, 5, 30)},
        {"'2024-01-05T09:05:30+02:00'", s_utc(2024, 1, 5, 0, 5, 30)},
        {"  2024-01-05 09:05:30.250Z", s_utc(2024, 1, 5, 0, 5, 30)},
        {"2024-01-05 9:", s_utc(2024, 1, 4, 15, 0, 0)},
        {"2024-02-29", s_utc(2024, 2, 28, 15, 0, 0)},
        {"2024-13-40", 0},
        {"2023-02-29", 0},
        {"2024-04-31", 0},
        {"2024-01-05 24:00", 0},
        {"1600-12-31", 0},
        {"24-01-05", 0},
        {"x2024-01-05", 0},
        {"", 0},
    };
    for (const DateCase& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(KolvaMarkdownImporter::parseFrontMatterDate(c.value), c.utc);
    }
}

class KolvaMarkdownImportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_source = m_dir / "小説";
        fs::create_directory(m_source);
        m_vault = m_dir / "vault";
        fs::create_directory(m_vault);
        m_session = openSession(m_vault);
    }
    KolvaOutlineState& outline() { return *m_session->outlineState(); }
    std::vector<uint32_t> children(uint32_t index) { return outline().getNode(index).children(); }
    std::string name(uint32_t index) { return outline().getNode(index).name(); }
    // The last child of the generic root, i.e. the node the latest import appended.
    uint32_t importRoot() { return children(outline().genericRootNode().m_data.m_index).back(); }

    KolvaTestTempDir m_dir;
    fs::path m_source;
    fs::path m_vault;
    std::unique_ptr<KolvaWorkspaceSession> m_session;
};

TEST_F(KolvaMarkdownImportTest, ImportsTheTreeWithBodiesAndWritePeriods)
{
    TokyoTime tokyo;
    fs::create_directory(m_source / "第一部");
    // The leading UTF-8 BOM must not hide the front matter.
    s_writeTextFile(m_source / "第一部" / "第1話.md", "\xEF\xBB\xBF---\nstart: 2024-01-05\nend: 2024/1/6 10:00\n---\nBody");
    s_writeTextFile(m_source / "あとがき.md", "おわり");
    KolvaMarkdownImportOptions options;
    options.writeBeginAtFrontMatterKey = "start";
    options.writeEndAtFrontMatterKey = "end";
    options.removeFrontMatter = true;
    KolvaMarkdownImporter::importFolder(m_session.get(), m_source, options, nullptr);

    // Reopening proves the imported nodes and documents were stored, not just held in the session.
    m_session.reset();
    m_session = openSession(m_vault);
    const uint32_t root = importRoot();
    EXPECT_EQ(outline().getNode(root).m_data.m_isExpand, 0);
    ASSERT_EQ(children(root).size(), 1u);
    const uint32_t top = children(root)[0];
    EXPECT_EQ(name(top), "小説");
    ASSERT_EQ(children(top).size(), 2u);
    EXPECT_EQ(name(children(top)[0]), "あとがき");
    const uint32_t part = children(top)[1];
    EXPECT_EQ(name(part), "第一部");
    EXPECT_EQ(outline().getNode(part).m_data.m_isExpand, 0);
    const uint32_t episode = children(part)[0];
    const KolvaDocument document = m_session->loadDocument(episode);
    EXPECT_EQ(document.body, "Body");
    // start 2024-01-05 local midnight is 2024-01-04 15:00 UTC; end 10:00 local on 1/6 is 01:00
    // UTC.
    EXPECT_EQ(document.writeBeginAt, s_utc(2024, 1, 4, 15, 0, 0));
    EXPECT_EQ(document.writeEndAt, s_utc(2024, 1, 6, 1, 0, 0));
    EXPECT_GT(document.createdAt.value_or(0), 0);
    // "Body" counts four characters.
    EXPECT_EQ(outline().nodeMetrics(episode).ownCharCount, 4u);
    EXPECT_GT(m_session->loadDocument(part).updatedAt.value_or(0), 0) << "a folder node carries its folder's times";
}

TEST_F(KolvaMarkdownImportTest, KeepsTheFrontMatterUnlessAskedAndAnUnclosedOneAlways)
{
    s_writeTextFile(m_source / "a.md", "---\nstart: 2024-01-05\n---\nBody");
    s_writeTextFile(m_source / "b.md", "---\nstart: 2024-01-05\nBody");
    KolvaMarkdownImportOptions options;
    options.writeBeginAtFrontMatterKey = "start";
    options.removeFrontMatter = true;
    KolvaMarkdownImporter::importFolder(m_session.get(), m_source, options, nullptr);
    const uint32_t top = children(importRoot())[0];
    EXPECT_EQ(m_session->loadDocument(children(top)[0]).body, "Body");
    const KolvaDocument unclosed = m_session->loadDocument(children(top)[1]);
    EXPECT_EQ(unclosed.body, "---\nstart: 2024-01-05\nBody");
    // The unclosed block is kept whole and its start key is not applied: no write-begin, or 0.
    EXPECT_FALSE(unclosed.writeBeginAt.has_value() && *unclosed.writeBeginAt != 0);

    options.removeFrontMatter = false;
    // A second import appends a new root, which importRoot now returns.
    KolvaMarkdownImporter::importFolder(m_session.get(), m_source, options, nullptr);
    EXPECT_EQ(m_session->loadDocument(children(children(importRoot())[0])[0]).body, "---\nstart: 2024-01-05\n---\nBody");
}

TEST_F(KolvaMarkdownImportTest, AFolderWithoutMarkdownGivesOneEmptyNode)
{
    s_writeTextFile(m_source / "README", "x");
    struct Progress : IProgress {
        std::vector<std::string> calls;
        void setMaximum(uint64_t m) override { calls.push_back("max " + std::to_string(m)); }
        void setDescription(const std::string& d) override { calls.push_back(d); }
        void setProgress(uint64_t c) override { calls.push_back("at " + std::to_string(c)); }
    } progress;
    KolvaMarkdownImporter::importFolder(m_session.get(), m_source, {}, &progress);
    // With no Markdown files the maximum is 0 and setProgress is never called.
    EXPECT_EQ(progress.calls,
              (std::vector<std::string>{"Markdownファイルを収集中...", "max 0", "文書を保存しています..."}));
    ASSERT_EQ(children(importRoot()).size(), 1u);
    EXPECT_TRUE(children(children(importRoot())[0]).empty());
}

} // namespace
