// Every importer handed a file of the open vault's own databases (the database, its -wal and
// -shm, the journal database) refuses it with one Japanese message before any descriptor of it
// exists: SQLite's record locks on the vault stay with the session, so the sqlite3 tool reading
// the vault from outside afterwards leaves the session's -wal alone.
#include "core/KolvaFile.h"
#include "core/KolvaLiveFiles.h"
#include "io/import/KolvaMarkdownImporter.h"
#include "io/import/KolvaNarouMergeFixture.h"
#include "io/import/KolvaNarouTextImporter.h"
#include "io/import/KolvaOpmlImporter.h"
#include "io/import/KolvaSepImporter.h"
#include "support/KolvaProcLocks.h"

#include <sys/stat.h>

using namespace kolva_test;
namespace fs = std::filesystem;

namespace {

// Which of the open vault's files the input leads to, as a path below the vault folder.
struct LiveFile {
    const char* name;
    const char* relative;
    const char* windowsRelative; // as a SEP body reference names it
};

const LiveFile kLiveFiles[] = {
    {"Database", ".Sorvandel/Sorvandel.db", ".Sorvandel\\Sorvandel.db"},
    {"Wal", ".Sorvandel/Sorvandel.db-wal", ".Sorvandel\\Sorvandel.db-wal"},
    {"Shm", ".Sorvandel/Sorvandel.db-shm", ".Sorvandel\\Sorvandel.db-shm"},
    {"Journal", ".Sorvandel/tmp/dirty.db", ".Sorvandel\\tmp\\dirty.db"},
};

struct ImportKind {
    const char* name;
    // Runs the job with the live file as its input; source is an empty folder for it.
    void (*run)(KolvaWorkspaceSession& session, uint32_t postingSite, const fs::path& vault, const fs::path& source,
                const LiveFile& live);
};

// The live file under a name the importer reads, as a second name of the same file.
fs::path s_linkAs(const fs::path& vault, const LiveFile& live, const fs::path& link)
{
    fs::create_hard_link(vault / live.relative, link);
    return link;
}

const ImportKind kKinds[] = {
    {"Opml",
     [](KolvaWorkspaceSession& session, uint32_t, const fs::path& vault, const fs::path&, const LiveFile& live) {
         // The file the dialog hands over: the live file itself, by its own name.
         KolvaOpmlImporter::importFile(&session, vault / live.relative, nullptr);
     }},
    {"OpmlLink",
     [](KolvaWorkspaceSession& session, uint32_t, const fs::path& vault, const fs::path& source, const LiveFile& live) {
         KolvaOpmlImporter::importFile(&session, s_linkAs(vault, live, source / "a.opml"), nullptr);
     }},
    {"SepBodyInDataFolder",
     [](KolvaWorkspaceSession& session, uint32_t, const fs::path& vault, const fs::path&, const LiveFile& live) {
         // The vault folder imported as a SEP folder, a body naming the data folder's file.
         s_writeTextFile(vault / "1.sep",
                         std::string("<r title=\"一\"><n title=\"本文\" body=\"") + live.windowsRelative + "\"/></r>");
         KolvaSepImporter::importFolder(&session, vault, nullptr);
     }},
    {"SepBodyLink",
     [](KolvaWorkspaceSession& session, uint32_t, const fs::path& vault, const fs::path& source, const LiveFile& live) {
         s_linkAs(vault, live, source / "abcd20240101000000000.txt");
         s_writeTextFile(source / "1.sep", "<r title=\"一\"><n title=\"本文\" body=\"abcd20240101000000000.txt\"/></r>");
         KolvaSepImporter::importFolder(&session, source, nullptr);
     }},
    {"Markdown",
     [](KolvaWorkspaceSession& session, uint32_t, const fs::path& vault, const fs::path& source, const LiveFile& live) {
         s_linkAs(vault, live, source / "1.md");
         KolvaMarkdownImporter::importFolder(&session, source, KolvaMarkdownImportOptions{}, nullptr);
     }},
    {"NarouImport",
     [](KolvaWorkspaceSession& session, uint32_t, const fs::path& vault, const fs::path& source, const LiveFile& live) {
         s_linkAs(vault, live, source / "1.txt");
         KolvaNarouTextImporter::importFolder(&session, source, nullptr);
     }},
    {"NarouMerge",
     [](KolvaWorkspaceSession& session, uint32_t postingSite, const fs::path& vault, const fs::path& source,
        const LiveFile& live) {
         s_linkAs(vault, live, source / "星の話.txt");
         KolvaNarouTextImporter::mergeIntoPostingSite(&session, postingSite, source, nullptr);
     }},
};

using Case = std::tuple<ImportKind, LiveFile>;

void PrintTo(const Case& c, std::ostream* os)
{
    *os << std::get<0>(c).name << " of " << std::get<1>(c).name;
}

class KolvaImportLiveDatabaseTest : public KolvaNarouMergeFixture, public ::testing::WithParamInterface<Case> {};

off_t s_sizeOf(const fs::path& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST_P(KolvaImportLiveDatabaseTest, RefusedAndTheLocksStay)
{
    const auto& [kind, live] = GetParam();
    const fs::path db = databaseOf(m_vault);
    fs::path wal = db;
    wal += "-wal";
    ASSERT_TRUE(fs::exists(m_vault / live.relative)) << live.relative;
    ASSERT_TRUE(sqliteLockHeld(db));
    const std::string dumpBefore = vaultDump(m_vault);
    const off_t walBefore = s_sizeOf(wal);
    ASSERT_GT(walBefore, 0) << "the fixture's saves wait in the -wal";

    std::string error = "(no exception)";
    try {
        kind.run(*m_session, m_site, m_vault, m_source, live);
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_EQ(error, KolvaLiveFiles::Refused().what());
    EXPECT_TRUE(sqliteLockHeld(db));
    EXPECT_EQ(m_session->bulkDepth(), 0u);

    // An outside reader finds the session still there and leaves its log in place.
    EXPECT_TRUE(vaultDump(m_vault) == dumpBefore) << "the refused job changed the vault";
    EXPECT_EQ(s_sizeOf(wal), walBefore);
    EXPECT_TRUE(sqliteLockHeld(db));

    // The session goes on: a save after the refusal is there after a reopen.
    m_session->saveDocument(id(m_first), "拒否の後の本文", 7);
    reopen();
    EXPECT_EQ(body(m_first), "拒否の後の本文");
}

INSTANTIATE_TEST_SUITE_P(Kinds, KolvaImportLiveDatabaseTest,
                         ::testing::Combine(::testing::ValuesIn(kKinds), ::testing::ValuesIn(kLiveFiles)),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// The refusal lasts as long as the session: once it is closed the same file reads as any other.
TEST_F(KolvaNarouMergeFixture, LiveFilesAreFreeAgainAfterTheSessionCloses)
{
    const fs::path db = databaseOf(m_vault);
    EXPECT_TRUE(KolvaLiveFiles::isLive(db));
    EXPECT_TRUE(KolvaLiveFiles::isLive(journalOf(m_vault)));
    EXPECT_FALSE(KolvaLiveFiles::isLive(m_vault / "images"));
    m_session.reset();
    EXPECT_FALSE(KolvaLiveFiles::isLive(db));
    EXPECT_FALSE(KolvaFile::readAll(db).empty());
}

} // namespace
