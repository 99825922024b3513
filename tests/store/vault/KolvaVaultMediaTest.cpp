// Media references found in bodies, media reads and the rescue of unreferenced media into
// image files.
#include "store/vault/KolvaVaultMedia.h"

#include "core/KolvaGuidText.h"
#include "store/KolvaStoreTestSupport.h"
#include "support/KolvaFileFaultRun.h"
#include "store/vault/KolvaVault.h"
#include "support/KolvaExceptionText.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sqlite3.h>

namespace {

using kolva_test::blobLiteral;
using kolva_test::runtimeErrorText;
using kolva_test::sqliteOut;
using kolva_test::testGuid;

// Identifiers in lower-case hyphenated form, the form s_guidToString produces, as the upper-case
// case expects X back.
const std::string X = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
const std::string Y = "11111111-2222-4333-8444-555555555555";

TEST(KolvaVaultMediaRefs, OnlyWellFormedImageTagsAreReferences)
{
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> ids;
    };
    // Only lower-case "<img" followed by a name boundary counts. A reference is a src or data-src
    // whose quoted value is a bare GUID and closes inside the same tag. A repeated id is reported
    // once.
    const Case cases[] = {
        {"plain tag", "<img src=\"" + X + "\">", {X}},
        {"upper-case identifier", "<img src=\"" + std::string("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0") + "\">", {X}},
        {"twice, and data-src", "<img src=\"" + X + "\"><img\nsrc=\"" + X + "\"><img data-src=\"" + Y + "\" alt=\"\">",
         {X, Y}},
        {"tag at the very end without a name boundary", "text<img", {}},
        {"imgx and IMG are no img tags", "<imgx src=\"" + X + "\"><IMG src=\"" + X + "\">", {}},
        {"no src", "<img alt=\"" + X + "\">", {}},
        {"file name", "<img src=\"pic.png\">", {}},
        {"web address", "<img src=\"https://example.com/a.png\"><img src=\"" + Y + "\">", {Y}},
        {"braced identifier", "<img src=\"{" + X + "}\">", {}},
        {"src closing quote beyond the tag", "<img src=\"" + X + "> \"", {}},
        {"stray open with no end", "a <img src=\"" + X + "\"", {}},
        {"src of a later tag does not count", "<img alt=1><p src=\"" + X + "\">", {}},
        {"empty src", "<img src=\"\">", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> found;
        for (const GUID& id : s_collectInlineImageMediaIds(c.body))
            found.push_back(s_guidToString(id));
        EXPECT_EQ(found, c.ids);
    }
}

// Names take the form <id>[-attempt].<ext>, where attempt 0 adds no suffix. Types outside the
// listed lower-case image types, including "IMAGE/PNG" and an empty type, get ".bin".
TEST(KolvaVaultMediaRefs, RescuedFileNames)
{
    const GUID id = s_guidFromString(X);
    struct Case {
        const char* mimeType;
        uint32_t attempt;
        std::string name;
    };
    const Case cases[] = {
        {"image/png", 0, X + ".png"},  {"image/png", 1, X + "-1.png"},   {"image/jpeg", 999, X + "-999.jpg"},
        {"image/jpg", 0, X + ".jpg"},  {"image/webp", 0, X + ".webp"},   {"image/gif", 0, X + ".gif"},
        {"image/bmp", 0, X + ".bmp"},  {"image/svg+xml", 0, X + ".svg"}, {"image/tiff", 0, X + ".bin"},
        {"IMAGE/PNG", 0, X + ".bin"},  {"", 2, X + "-2.bin"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s_makeRescuedMediaPath("/trash", id, c.mimeType, c.attempt), std::filesystem::path("/trash") / c.name)
            << c.mimeType;
}

class KolvaVaultMediaRescue : public ::testing::Test {
protected:
    void SetUp() override { m_vault = KolvaVault::open(m_dir / "Sorvandel.db"); }
    std::string sql(const std::string& text) { return sqliteOut(m_dir / "Sorvandel.db", text); }
    // The trash folder lies under images. Tests that need it to exist beforehand create it
    // themselves.
    std::filesystem::path trash() const { return m_dir / "images" / "trash"; }

    KolvaTestTempDir m_dir;
    std::unique_ptr<KolvaVault> m_vault;
};

TEST_F(KolvaVaultMediaRescue, WritesUnreferencedMediaUnderFreeNamesAndDeletesTheirRows)
{
    const GUID a = testGuid(1), b = testGuid(2), c = testGuid(3);
    // a and c are unreferenced; b is referenced by document 9's body.
    sql("insert into media values (" + blobLiteral(a) + ", 'image/png', x'89504e470d0a'),"
        "(" + blobLiteral(b) + ", 'image/png', x'01'),"
        "(" + blobLiteral(c) + ", 'image/tiff', x'4d4d002a');");
    m_vault->storeDocumentBody(testGuid(9), "<img src=\"" + s_guidToString(b) + "\">", 0);
    std::filesystem::create_directories(trash());
    // Occupies a's plain name, so the rescue must fall back to the "-1" name.
    s_writeTextFile(trash() / (s_guidToString(a) + ".png"), "an earlier rescue");

    const KolvaMedia stored = m_vault->fetchMedia(a);
    EXPECT_TRUE(stored.found);
    EXPECT_EQ(stored.mimeType, "image/png");
    EXPECT_EQ(stored.bytes, (std::vector<uint8_t>{0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a}));

    // The earlier file is kept and a is written as "-1.png". The tiff c goes to ".bin". Only b's
    // row remains.
    m_vault->rescueUnreferencedMedia(trash());
    EXPECT_EQ(s_readTextFile(trash() / (s_guidToString(a) + ".png")), "an earlier rescue");
    EXPECT_EQ(s_readTextFile(trash() / (s_guidToString(a) + "-1.png")), "\x89PNG\r\n");
    EXPECT_EQ(s_readTextFile(trash() / (s_guidToString(c) + ".bin")), std::string("MM\0*", 4));
    EXPECT_EQ(sql("select count(*) from media;"), "1\n");
    EXPECT_TRUE(m_vault->fetchMedia(b).found);

    // For a missing media row, the result still carries the requested id, with found false and no
    // bytes.
    const KolvaMedia missing = m_vault->fetchMedia(a);
    EXPECT_FALSE(missing.found);
    EXPECT_EQ(missing.mediaId, a);
    EXPECT_TRUE(missing.bytes.empty());
}

TEST_F(KolvaVaultMediaRescue, NothingUnreferencedOpensNoTransaction)
{
    // Counts BEGIN IMMEDIATE statements on the vault connection.
    int begins = 0;
    sqlite3_trace_v2(
        m_vault->connection(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* p, void*) -> int {
            if (std::string(sqlite3_sql(static_cast<sqlite3_stmt*>(p))) == "BEGIN IMMEDIATE;")
                ++*static_cast<int*>(ctx);
            return 0;
        },
        &begins);
    // The images folder exists but trash does not. The rescue still creates trash, leaves it empty
    // and opens no transaction.
    std::filesystem::create_directory(m_dir / "images");
    m_vault->rescueUnreferencedMedia(trash());
    EXPECT_EQ(begins, 0);
    EXPECT_TRUE(std::filesystem::is_directory(trash()));
    EXPECT_TRUE(std::filesystem::is_empty(trash()));
}

TEST_F(KolvaVaultMediaRescue, NeverWritesThroughALinkOrOverAFile)
{
    const GUID a = testGuid(1);
    sql("insert into media values (" + blobLiteral(a) + ", 'image/gif', x'474946');");
    std::filesystem::create_directories(trash());
    // A link where the plain name belongs (its target outside the folder) is left alone.
    const auto outside = m_dir / "outside.gif";
    // A dangling link takes the plain name. The outside target still not existing afterwards shows
    // nothing was written through the link.
    std::filesystem::create_symlink(outside, trash() / (s_guidToString(a) + ".gif"));
    m_vault->rescueUnreferencedMedia(trash());
    EXPECT_FALSE(std::filesystem::exists(outside));
    EXPECT_EQ(s_readTextFile(trash() / (s_guidToString(a) + "-1.gif")), "GIF");

    // With the plain name and every numbered name taken, the rescue fails and keeps the row.
    const GUID b = testGuid(2);
    sql("insert into media values (" + blobLiteral(b) + ", 'image/gif', x'00');");
    s_writeTextFile(trash() / (s_guidToString(b) + ".gif"), "x");
    // Fills the plain name and every numbered name up to 999, so no free name is left for b.
    for (uint32_t i = 1; i <= 999; ++i)
        s_writeTextFile(trash() / (s_guidToString(b) + "-" + std::to_string(i) + ".gif"), "x");
    EXPECT_EQ(runtimeErrorText([&] { m_vault->rescueUnreferencedMedia(trash()); }),
              "退避先の添付画像ファイル名を作成できませんでした。");
    // a's row was removed by the first rescue; the one remaining row is b's, which the failed
    // rescue keeps.
    EXPECT_EQ(sql("select count(*) from media;"), "1\n");
}

TEST_F(KolvaVaultMediaRescue, WholeFileWriteRefusesAnExistingName)
{
    const auto file = m_dir / "a.png";
    s_writeWholeFile(file, {1, 2, 3});
    EXPECT_EQ(s_readTextFile(file), "\x01\x02\x03");
    // A second write to an existing name throws and leaves the first content unchanged.
    EXPECT_NE(runtimeErrorText([&] { s_writeWholeFile(file, {9}); }), "(no exception)");
    EXPECT_EQ(s_readTextFile(file), "\x01\x02\x03");
    // An empty byte vector still creates a file, of size zero.
    s_writeWholeFile(m_dir / "empty.bin", {});
    EXPECT_EQ(std::filesystem::file_size(m_dir / "empty.bin"), 0u);
}

// Every write and flush of a rescue failed in turn: either the trash stays empty and the rows
// stay, or both images are there whole and their rows are gone. A folder that cannot be
// flushed after the files are on disk is no failure.
TEST_F(KolvaVaultMediaRescue, RescueFailedAtEachFileCallLeavesOldOrNew)
{
    const GUID a = testGuid(1), c = testGuid(3);
    const auto fileA = trash() / (s_guidToString(a) + ".png");
    const auto fileC = trash() / (s_guidToString(c) + ".bin");
    // The three lambdas are reset, action and check. The reset empties trash and reseeds both rows
    // before each run.
    kolva_test::forEachFileFault(
        [&] {
            std::filesystem::remove_all(trash());
            std::filesystem::create_directories(trash());
            sql("delete from media; insert into media values (" + blobLiteral(a) + ", 'image/png', x'89504e470d0a'),"
                "(" + blobLiteral(c) + ", 'image/tiff', x'4d4d002a');");
        },
        [&] { m_vault->rescueUnreferencedMedia(trash()); },
        [&](const kolva_test::FileFaultRun& run) {
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(trash()))
                names.push_back(entry.path().filename().string());
            std::sort(names.begin(), names.end());
            // A thrown error names a location in KolvaVaultMedia.cpp. It must leave trash empty
            // and both rows in place.
            if (run.threw) {
                EXPECT_NE(run.error.find("KolvaVaultMedia.cpp("), std::string::npos) << run.error;
                EXPECT_TRUE(names.empty()) << names.size();
                EXPECT_EQ(sql("select count(*) from media;"), "2\n");
                return;
            }
            // Without an error, both files are present with their full bytes and both rows are
            // deleted.
            EXPECT_EQ(names, (std::vector<std::string>{fileA.filename().string(), fileC.filename().string()}));
            EXPECT_EQ(s_readTextFile(fileA), "\x89PNG\r\n");
            EXPECT_EQ(s_readTextFile(fileC), std::string("MM\0*", 4));
            EXPECT_EQ(sql("select count(*) from media;"), "0\n");
        });
}

} // namespace
