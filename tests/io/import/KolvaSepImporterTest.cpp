// The SEP importer over a real vault: CP932 bodies, stamps from body file names (TZ pinned),
// the confinement of body paths, the order of files and the nodes made.
#include "io/import/KolvaSepImporter.h"

#include "io/import/KolvaImportTestSupport.h"
#include "platform/KolvaAnsiCodePage.h"
#include "store/KolvaSessionTestSupport.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace kolva_test;
namespace fs = std::filesystem;

namespace {

// Builds the expected stamp from a UTC time: timegm ignores the zone, seconds are scaled by 10^7
// plus a fixed offset, and milliseconds by 10^4, giving 100-nanosecond units.
int64_t s_utcMs(int year, int month, int day, int hour, int minute, int second, int ms)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<int64_t>(::timegm(&t)) * 10000000LL + 116444736000000000LL + ms * 10000LL;
}

std::vector<uint8_t> s_bytes(std::string_view text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Each bad byte yields one U+FFFD and decoding resumes at the next byte, so the space after 0x81
// survives and the backslash stays a backslash.
TEST(KolvaAnsiCodePageTest, DecodesCp932AndReplacesBadBytes)
{
    // 日本語, ① (an NEC extension), 0x80 (unassigned), 0x81 before a space (bad trail), a
    // backslash, and a lead byte cut by the end.
    EXPECT_EQ(s_ansiToU8(s_bytes("\x93\xFA\x96\x7B\x8C\xEA\x87\x40\x80\x81 \\\x93")),
              "日本語①\xEF\xBF\xBD\xEF\xBF\xBD \\\xEF\xBF\xBD");
    EXPECT_EQ(s_ansiToU8({}), "");
}

TEST(KolvaSepBodyPathTest, ConfinesBodyPathsToTheSepFolder)
{
    KolvaTestTempDir dir;
    const fs::path folder = dir / "sep";
    fs::create_directories(folder / "sub");
    s_writeTextFile(folder / "in.txt", "x");
    s_writeTextFile(folder / "sub" / "deep.txt", "x");
    s_writeTextFile(dir / "outside.txt", "secret");
    fs::create_symlink(dir / "outside.txt", folder / "link-out.txt");
    fs::create_symlink(folder / "in.txt", folder / "link-in.txt");
    fs::create_directory_symlink(dir.path(), folder / "up");
    const fs::path sep = folder / "a.sep";
    struct PathCase {
        std::string body;
        bool read;
    };
    const PathCase cases[] = {
        {"in.txt", true},
        {"sub/deep.txt", true},
        {"sub\\deep.txt", true},
        {"link-in.txt", true},
        {"../outside.txt", false},
        {"sub/../in.txt", false},
        {"..\\outside.txt", false},
        {(dir / "outside.txt").string(), false},
        {(folder / "in.txt").string(), false},
        {"C:\\outside.txt", false},
        {"\\\\server\\share\\in.txt", false},
        {"link-out.txt", false},
        {"up/outside.txt", false},
        {"sub", false},
        {"missing.txt", false},
        {"", false},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.body);
        // Only whether a path is returned is checked, not which one.
        EXPECT_EQ(KolvaSepImporter::resolveBodyPath(sep, c.body).has_value(), c.read);
    }
}

// With the Tokyo zone pinned, 23:59:59.123 local is 14:59:59.123 UTC. The four leading characters
// are counted as characters, so "あいうえ" works like "abcd". Sixteen digits, month 13 and 30 February
// all give 0.
TEST(KolvaSepBodyPathTest, StampsComeFromSeventeenDigitsAfterFourCharacters)
{
    TokyoTime tokyo;
    EXPECT_EQ(KolvaSepImporter::bodyFileStamp("abcd20240131235959123.txt"), s_utcMs(2024, 1, 31, 14, 59, 59, 123));
    EXPECT_EQ(KolvaSepImporter::bodyFileStamp("あいうえ20240131235959123.txt"), s_utcMs(2024, 1, 31, 14, 59, 59, 123));
    EXPECT_EQ(KolvaSepImporter::bodyFileStamp("abcd2024013123595912.txt"), 0);
    EXPECT_EQ(KolvaSepImporter::bodyFileStamp("abcd20241331235959123.txt"), 0);
    EXPECT_EQ(KolvaSepImporter::bodyFileStamp("abcd20240230000000000.txt"), 0);
    EXPECT_EQ(KolvaSepImporter::bodyFileStamp("abc20240131235959123.txt"), 0) << "a digit run one place early";
}

class KolvaSepImportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_source = m_dir / "seps";
        fs::create_directory(m_source);
        m_vault = m_dir / "vault";
        fs::create_directory(m_vault);
        m_session = openSession(m_vault);
    }
    KolvaOutlineState& outline() { return *m_session->outlineState(); }
    std::vector<uint32_t> children(uint32_t index) { return outline().getNode(index).children(); }
    std::string name(uint32_t index) { return outline().getNode(index).name(); }
    bool expanded(uint32_t index) { return outline().getNode(index).m_data.m_isExpand != 0; }
    // The root of the latest import, the last child of the generic root.
    uint32_t importRoot() { return children(outline().genericRootNode().m_data.m_index).back(); }
    std::vector<std::string> childNames(uint32_t index)
    {
        std::vector<std::string> names;
        for (const uint32_t child : children(index))
            names.push_back(name(child));
        return names;
    }

    KolvaTestTempDir m_dir;
    fs::path m_source;
    fs::path m_vault;
    std::unique_ptr<KolvaWorkspaceSession> m_session;
};

// Besides story.sep, B1, b2 and d are imported. CAPS.SEP, the loadBackup file, and the broken,
// empty and comment-only files leave no node.
TEST_F(KolvaSepImportTest, ImportsTreesWithCp932BodiesAndStamps)
{
    TokyoTime tokyo;
    // Three decodable characters followed by 0x80, which becomes one replacement character, four
    // characters in all.
    s_writeTextFile(m_source / "abcd20240131235959123.txt", "\x93\xFA\x96\x7B\x8C\xEA\x80");
    s_writeTextFile(m_dir / "x.txt", "外のファイル");
    s_writeTextFile(m_source / "story.sep",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<project title=\"作品\" isExpand=\"true\">\n"
                    "  <node title=\"第一話\" body=\"abcd20240131235959123.txt\" isExpand=\"true\"><node title=\"小\"/></node>\n"
                    "  <node title=\"欠\" body=\"missing.txt\" isExpand=\"True\"/>\n"
                    "  <node title=\"外\" body=\"../x.txt\"/>\n"
                    "  <node title=\"絶対\" body=\"" + (m_dir / "x.txt").string() + "\"/>\n"
                    "  <node body=\"\"/>\n"
                    "</project>\n");
    s_writeTextFile(m_source / "b2.sep", "<r title=\"B2\"/>");
    s_writeTextFile(m_source / "B1.sep", "<r title=\"B1\"/>");
    s_writeTextFile(m_source / "CAPS.SEP", "<r title=\"大文字\"/>");
    s_writeTextFile(m_source / "broken.sep", "<r title=\"壊れ\">");
    s_writeTextFile(m_source / "empty.sep", "");
    s_writeTextFile(m_source / "comment.sep", "<!-- no element -->");
    fs::create_directories(m_source / "deep" / "loadBackup");
    s_writeTextFile(m_source / "deep" / "loadBackup" / "old.sep", "<r title=\"古い\"/>");
    s_writeTextFile(m_source / "deep" / "d.sep", "<r title=\"D\"/>");

    KolvaSepImporter::importFolder(m_session.get(), m_source, nullptr);
    // Reopened so the checks read what was committed.
    m_session.reset();
    m_session = openSession(m_vault);

    const uint32_t root = importRoot();
    EXPECT_FALSE(expanded(root));
    // The stamped file first, then the others by path without case.
    EXPECT_EQ(childNames(root), (std::vector<std::string>{"story.sep", "B1.sep", "b2.sep", "d.sep"}));
    const uint32_t fileNode = children(root)[0];
    EXPECT_FALSE(expanded(fileNode));
    // Tokyo 2024-01-31 23:59:59.123, that is 14:59:59.123 UTC.
    const int64_t stamp = s_utcMs(2024, 1, 31, 14, 59, 59, 123);
    const KolvaDocument fileDocument = m_session->loadDocument(fileNode);
    // The file node has no body of its own but carries the body file's stamp as its creation and
    // write-begin times.
    EXPECT_EQ(fileDocument.body, "");
    EXPECT_EQ(fileDocument.createdAt, stamp);
    EXPECT_EQ(fileDocument.writeBeginAt, stamp);
    EXPECT_GT(fileDocument.updatedAt.value_or(0), 0);

    const uint32_t work = children(fileNode)[0];
    EXPECT_EQ(name(work), "作品");
    EXPECT_FALSE(expanded(work)) << "the root element is collapsed whatever it says";
    EXPECT_EQ(childNames(work), (std::vector<std::string>{"第一話", "欠", "外", "絶対", ""}));
    const uint32_t first = children(work)[0];
    EXPECT_TRUE(expanded(first));
    const KolvaDocument body = m_session->loadDocument(first);
    EXPECT_EQ(body.body, "日本語\xEF\xBF\xBD");
    EXPECT_EQ(body.createdAt, stamp);
    EXPECT_EQ(body.writeBeginAt, stamp);
    EXPECT_EQ(body.updatedAt, body.writeEndAt);
    EXPECT_EQ(outline().nodeMetrics(first).ownCharCount, 4u);
    // The missing, outside, absolute and empty body paths all yield an empty body without the
    // stamp.
    for (size_t i = 1; i < 5; ++i) {
        SCOPED_TRACE(name(children(work)[i]));
        const KolvaDocument none = m_session->loadDocument(children(work)[i]);
        EXPECT_EQ(none.body, "");
        EXPECT_NE(none.createdAt, stamp);
    }
    EXPECT_FALSE(expanded(children(work)[1])) << "\"True\" is not \"true\"";
}

// Even with no .sep files, a root is committed under the generic root; a missing folder throws a
// runtime_error carrying the invalid-path message.
TEST_F(KolvaSepImportTest, AFolderWithoutSepFilesCommitsAnEmptyRoot)
{
    s_writeTextFile(m_source / "notes.txt", "x");
    const size_t before = children(outline().genericRootNode().m_data.m_index).size();
    KolvaSepImporter::importFolder(m_session.get(), m_source, nullptr);
    EXPECT_EQ(children(outline().genericRootNode().m_data.m_index).size(), before + 1);
    EXPECT_TRUE(children(importRoot()).empty());
    try {
        KolvaSepImporter::importFolder(m_session.get(), m_source / "missing", nullptr);
        // Reached only if no exception was thrown.
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "指定パスが無効です。");
    }
}

} // namespace
