// Sync exports over a real folder: the backup archive (checked with 7-Zip's own listing)
// before any change, stale files and emptied folders removed, a user's file kept, and a
// management file whose paths lead outside the export root touching nothing there.
#include "io/export/KolvaMarkdownExporter.h"

#include "io/KolvaIoTestSupport.h"
#include "platform/KolvaManualResetEvent.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

using namespace kolva_test;
namespace fs = std::filesystem;

namespace {

// Debian's 7zip package installs the tool as 7zz (newer ones also as 7z).
std::string s_sevenZip()
{
    // Each name is probed with the "i" info command; the first one that exits with 0 is used for
    // every later call.
    for (const char* name : {"7z", "7zz"}) {
        const CliResult probe = runTool({name, "i"});
        if (probe.exitCode == 0)
            return name;
    }
    // The test is marked failed, but a name is still returned so the caller's run fails with its
    // own output.
    ADD_FAILURE() << "7-Zip (7z or 7zz) is not installed; scripts/install-deps.sh installs it";
    return "7z";
}

// Fixture for sync exports: the target folder lives under the output folder, and the backups and
// management JSON live under the vault's exports folder.
class KolvaMarkdownSyncTest : public KolvaIoSessionTest {
protected:
    fs::path target() const { return outFolder() / "target"; }
    fs::path backups() const { return vaultFolder() / "exports" / "backups"; }
    fs::path managementJson() const { return vaultFolder() / "exports" / "markdown-export-targets.json"; }
    // Sync options shared by most tests: sync on, archives into backups(), and the record kept in
    // managementJson().
    KolvaMarkdownExportOptions syncOptions() const
    {
        KolvaMarkdownExportOptions options;
        options.syncFolder = true;
        options.backupFolder = backups();
        options.managementJsonPath = managementJson();
        return options;
    }
    fs::path sync(const std::vector<uint32_t>& nodes)
    {
        // Exports the given nodes into target() with no progress reporter and returns the root the
        // exporter wrote to.
        return KolvaMarkdownExporter::exportNodes(&session(), nodes, target(), syncOptions(), nullptr);
    }
    // Lists the backup folder, or returns empty when the folder does not exist yet; sorting by
    // path keeps repeated calls in the same order.
    std::vector<fs::path> archives() const
    {
        std::vector<fs::path> out;
        if (!fs::exists(backups()))
            return out;
        for (const auto& entry : fs::directory_iterator(backups()))
            out.push_back(entry.path());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string archiveListing(const fs::path& archive)
    {
        // The "l" listing is searched for member names as plain text.
        const CliResult listing = runTool({s_sevenZip(), "l", archive.string()});
        EXPECT_EQ(listing.exitCode, 0) << listing.out;
        return listing.out;
    }
    std::string archiveMember(const fs::path& archive, const std::string& member)
    {
        // The archiver stores the staging folder's content as "./<relative path>".
        const CliResult out = runTool({s_sevenZip(), "x", "-so", archive.string(), "./" + member});
        EXPECT_EQ(out.exitCode, 0);
        return out.out;
    }
    // Parses the management file afresh on each call, so it reflects the latest sync.
    nlohmann::json management() { return nlohmann::json::parse(s_readTextFile(managementJson())); }
};

TEST_F(KolvaMarkdownSyncTest, FirstSyncArchivesCollidingFilesBeforeOverwriting)
{
    // Two files the export will write over (a.md and 章/話.md), plus one file the export does not
    // produce.
    fs::create_directories(target() / "章");
    s_writeTextFile(target() / "a.md", "利用者の文章");
    s_writeTextFile(target() / "章" / "話.md", "前の話");
    s_writeTextFile(target() / "notes.txt", "関係ないファイル");
    const uint32_t a = appendWithBody(genericRoot(), "a", "新しい本文");
    const uint32_t chapter = append(genericRoot(), "章");
    appendWithBody(chapter, "話", "新しい話");
    RecordingProgress progress;

    // This is the first sync of a target that already holds files: each file about to be
    // overwritten is archived before it is replaced.
    KolvaMarkdownExporter::exportNodes(&session(), {a, chapter}, target(), syncOptions(), &progress);

    EXPECT_EQ(s_readTextFile(target() / "a.md"), "新しい本文");
    EXPECT_EQ(s_readTextFile(target() / "章" / "話.md"), "新しい話");
    // A file the export neither writes nor has on record stays untouched.
    EXPECT_EQ(s_readTextFile(target() / "notes.txt"), "関係ないファイル");
    const std::vector<fs::path> made = archives();
    ASSERT_EQ(made.size(), 1u) << "one archive and no staging folder left";
    EXPECT_EQ(made[0].extension(), ".7z");
    const std::string listing = archiveListing(made[0]);
    EXPECT_NE(listing.find("a.md"), std::string::npos) << listing;
    EXPECT_NE(listing.find("manifest-before.json"), std::string::npos) << listing;
    EXPECT_EQ(archiveMember(made[0], "a.md"), "利用者の文章");
    const nlohmann::json manifest = nlohmann::json::parse(archiveMember(made[0], "manifest-before.json"));
    // Manifest paths are sorted and use backslash separators; nothing is deleted on a first sync
    // because there is no earlier record.
    EXPECT_EQ(manifest["overwriteFiles"], nlohmann::json({"a.md", "章\\話.md"}));
    EXPECT_EQ(manifest["deleteFiles"], nlohmann::json::array());
    EXPECT_EQ(manifest["targetPath"], target().string());

    const nlohmann::json json = management();
    EXPECT_EQ(json["version"], 1);
    ASSERT_EQ(json["targets"].size(), 1u);
    const nlohmann::json& record = json["targets"][0];
    EXPECT_EQ(record["path"], target().string());
    // The target's record points at the archive just made and lists the written files, again with
    // backslashes.
    EXPECT_EQ(record["lastBackupPath"], made[0].string());
    EXPECT_EQ(record["lastExportedFiles"], nlohmann::json({"a.md", "章\\話.md"}));
    EXPECT_EQ(record["options"], nlohmann::json({{"createTimestampRoot", false}, {"skipSyncBackup", false},
                                                 {"syncFolder", true}}));
    // Three progress steps come in order: checking the target, backing it up, then writing the
    // Markdown files.
    EXPECT_EQ(progress.descriptions,
              (std::vector<std::string>{"同期先を確認しています...", "同期先をバックアップしています...",
                                        "Markdownファイルを書き出しています..."}));
    // The record just written makes this target the previous sync target, and exactly one archive
    // is counted.
    EXPECT_EQ(KolvaMarkdownExporter::findPreviousSyncTarget(managementJson()), target());
    EXPECT_EQ(KolvaMarkdownExporter::countBackupArchives(backups()), 1u);

    // Nothing overlaps and nothing is stale: no archive, and the record says so.
    sync({a, chapter});
    EXPECT_EQ(archives().size(), 2u) << "the files written last time are overwritten, so backed up";
}

TEST_F(KolvaMarkdownSyncTest, RenameResyncDeletesTheOldFileAndItsEmptyFolderOnly)
{
    const uint32_t chapterA = append(genericRoot(), "章A");
    const uint32_t episode = appendWithBody(chapterA, "話1", "本文1");
    const uint32_t chapterB = append(genericRoot(), "章B");
    appendWithBody(chapterB, "話2", "本文2");
    // The first sync writes 章A/話1.md and 章B/話2.md; user.txt is added afterwards, so no record
    // lists it.
    sync({chapterA, chapterB});
    s_writeTextFile(target() / "章B" / "user.txt", "利用者のメモ");
    const size_t archivesBefore = archives().size();

    outline().rename(chapterA, "第一章");
    outline().rename(episode, "第一話");
    outline().rename(chapterB, "第二章");
    // After the renames the old paths are stale: they are backed up, deleted, and the new names
    // are written.
    sync({chapterA, chapterB});

    // 章A held only the stale file and is removed; 章B keeps user.txt, so the folder stays with just
    // that file.
    EXPECT_FALSE(fs::exists(target() / "章A")) << "emptied folder removed";
    EXPECT_FALSE(fs::exists(target() / "章B" / "話2.md"));
    EXPECT_EQ(s_readTextFile(target() / "章B" / "user.txt"), "利用者のメモ");
    EXPECT_EQ(s_readTextFile(target() / "第一章" / "第一話.md"), "本文1");
    EXPECT_EQ(s_readTextFile(target() / "第二章" / "話2.md"), "本文2");
    const std::vector<fs::path> made = archives();
    ASSERT_EQ(made.size(), archivesBefore + 1);
    const fs::path archive = made.back();
    const std::string listing = archiveListing(archive);
    EXPECT_NE(listing.find("話1.md"), std::string::npos) << listing;
    // Archive members use forward slashes, while the manifest lists the same files with
    // backslashes.
    EXPECT_EQ(archiveMember(archive, "章B/話2.md"), "本文2");
    const nlohmann::json manifest = nlohmann::json::parse(archiveMember(archive, "manifest-before.json"));
    // deleteFiles names both stale files from the previous record, in sorted order.
    EXPECT_EQ(manifest["deleteFiles"], nlohmann::json({"章A\\話1.md", "章B\\話2.md"}));
    EXPECT_EQ(management()["targets"][0]["lastExportedFiles"],
              nlohmann::json({"第一章\\第一話.md", "第二章\\話2.md"}));
}

TEST_F(KolvaMarkdownSyncTest, ARenameByLetterCaseBacksUpAndRemovesTheOldFile)
{
    const uint32_t chapter = append(genericRoot(), "Chapter");
    const uint32_t episode = appendWithBody(chapter, "Episode", "本文");
    sync({chapter});
    ASSERT_EQ(s_readTextFile(target() / "Chapter" / "Episode.md"), "本文");
    const size_t archivesBefore = archives().size();

    // Only the letter case changes; on a case-sensitive file system the new paths are distinct
    // from the old ones.
    outline().rename(chapter, "chapter");
    outline().rename(episode, "EPISODE");
    sync({chapter});

    // The old folder and file are handled like any other renamed path: archived first, then
    // removed.
    EXPECT_FALSE(fs::exists(target() / "Chapter")) << "the old folder is emptied and removed";
    EXPECT_EQ(s_readTextFile(target() / "chapter" / "EPISODE.md"), "本文");
    const std::vector<fs::path> made = archives();
    ASSERT_EQ(made.size(), archivesBefore + 1);
    EXPECT_EQ(archiveMember(made.back(), "Chapter/Episode.md"), "本文");
    const nlohmann::json manifest = nlohmann::json::parse(archiveMember(made.back(), "manifest-before.json"));
    EXPECT_EQ(manifest["deleteFiles"], nlohmann::json({"Chapter\\Episode.md"}));
    // Only the new spelling remains in the record.
    EXPECT_EQ(management()["targets"][0]["lastExportedFiles"], nlohmann::json({"chapter\\EPISODE.md"}));
}

TEST_F(KolvaMarkdownSyncTest, AHostileManagementFileTouchesNothingOutsideTheRoot)
{
    // Outside the export root: a file beside it, a folder a link inside the root points at.
    fs::create_directories(target());
    fs::create_directories(outFolder() / "secret");
    s_writeTextFile(outFolder() / "outside.md", "外");
    s_writeTextFile(outFolder() / "absolute.md", "絶対");
    s_writeTextFile(outFolder() / "secret" / "victim.md", "被害");
    // A link inside the root points at a folder outside it, so a path through "link" would reach
    // secret/victim.md.
    fs::create_directory_symlink(outFolder() / "secret", target() / "link");
    fs::create_directories(managementJson().parent_path());
    // Every listed path escapes the root: parent steps with either separator, absolute paths, a
    // drive letter, a leading backslash, a path through the link, and parent steps after the link.
    const nlohmann::json hostile = {
        {"version", 1},
        {"targets",
         {{{"path", target().string()},
           {"options", {{"createTimestampRoot", false}, {"syncFolder", true}, {"skipSyncBackup", false}}},
           {"lastExportedFiles",
            {"..\\outside.md", "../outside.md", "/etc/x", (outFolder() / "absolute.md").string(), "link\\victim.md",
             "link/victim.md", "C:\\victim.md", "\\link\\victim.md", "link\\..\\..\\outside.md"}}}}}};
    s_writeTextFile(managementJson(), hostile.dump());
    // A snapshot of the linked folder, compared after the sync to show that nothing in it changed.
    const auto outsideBefore = folderSnapshot(outFolder() / "secret");
    const uint32_t node = appendWithBody(genericRoot(), "n", "本文");

    sync({node});

    EXPECT_EQ(s_readTextFile(outFolder() / "outside.md"), "外");
    EXPECT_EQ(s_readTextFile(outFolder() / "absolute.md"), "絶対");
    EXPECT_EQ(folderSnapshot(outFolder() / "secret"), outsideBefore);
    EXPECT_TRUE(fs::is_symlink(target() / "link"));
    // None of the recorded paths is accepted, so nothing is overwritten or deleted, no archive is
    // made, and lastBackupPath stays empty.
    EXPECT_TRUE(archives().empty()) << "nothing of the record was planned, so nothing backed up";
    EXPECT_EQ(management()["targets"][0]["lastBackupPath"], "");
    EXPECT_EQ(s_readTextFile(target() / "n.md"), "本文");

    // A record of another spelling of the folder is not this root's.
    nlohmann::json other = management();
    std::string upper = target().string();
    // The target's name ends in a lowercase "t"; replacing it with "T" gives a path that differs
    // only in case.
    upper.back() = 'T';
    other["targets"][0]["path"] = upper;
    other["targets"][0]["lastExportedFiles"] = {"keep.md"};
    s_writeTextFile(managementJson(), other.dump());
    s_writeTextFile(target() / "keep.md", "残す");
    // The record under the differently cased path does not count for target(), so keep.md is not
    // treated as stale.
    sync({node});
    EXPECT_EQ(s_readTextFile(target() / "keep.md"), "残す");
    // A separate record is added for target(), which leaves two records.
    EXPECT_EQ(management()["targets"].size(), 2u);
}

TEST_F(KolvaMarkdownSyncTest, SkippedBackupDeletesWithoutArchive)
{
    const uint32_t node = appendWithBody(genericRoot(), "旧", "x");
    KolvaMarkdownExportOptions options = syncOptions();
    options.skipSyncBackup = true;
    // With the backup skipped, an empty backup folder is accepted.
    options.backupFolder.clear();
    KolvaMarkdownExporter::exportNodes(&session(), {node}, target(), options, nullptr);
    outline().rename(node, "新");
    KolvaMarkdownExporter::exportNodes(&session(), {node}, target(), options, nullptr);
    // The stale file is still deleted after the rename, no backup folder is ever created, and the
    // option is stored in the record.
    EXPECT_FALSE(fs::exists(target() / "旧.md"));
    EXPECT_EQ(s_readTextFile(target() / "新.md"), "x");
    EXPECT_FALSE(fs::exists(backups()));
    EXPECT_EQ(management()["targets"][0]["options"]["skipSyncBackup"], true);
}

TEST_F(KolvaMarkdownSyncTest, ArchiverFailureIsReportedAndRemovesThePartialArchive)
{
    const fs::path archive = outFolder() / "x.7z";
    // A missing source folder makes the archiver fail, and the exporter reports its own
    // backup-failure text.
    EXPECT_EQ(exceptionText([&] { KolvaMarkdownExporter::runTarArchive(archive, outFolder() / "missing"); }),
              "Markdown Exportバックアップの作成に失敗しました。");
    // The failed run leaves nothing at the archive path.
    EXPECT_FALSE(fs::exists(archive));
    // Blanks and quotes in both paths reach the archiver as they are.
    const fs::path source = outFolder() / "src \"q\" dir";
    fs::create_directories(source);
    s_writeTextFile(source / "f.md", "x");
    const fs::path spaced = outFolder() / "a \"b\" c.7z";
    // Spaces and double quotes in both the archive path and the source path must not split or end
    // the arguments.
    KolvaMarkdownExporter::runTarArchive(spaced, source);
    EXPECT_NE(archiveListing(spaced).find("f.md"), std::string::npos);
}

// The archiver stopped by the cancel or by its time limit makes no backup: the same failure,
// and nothing half written stays under the archive's name.
TEST_F(KolvaMarkdownSyncTest, AnArchiverStoppedByTheCancelOrTheTimeLimitLeavesNoArchive)
{
    const fs::path source = outFolder() / "src";
    fs::create_directories(source);
    s_writeTextFile(source / "f.md", "x");
    // The event starts out set, so the archiver is cancelled from the start.
    KolvaManualResetEvent cancelled(true);
    KolvaManualResetEvent notCancelled;
    // Both cases use the same source; the second relies on a zero time limit running out before
    // the archiver can finish.
    const struct {
        const char* name;
        const KolvaManualResetEvent* cancel;
        std::chrono::milliseconds limit;
    } cases[] = {{"cancelled", &cancelled, KolvaMarkdownExporter::kArchiveTimeLimit},
                 {"time limit", &notCancelled, std::chrono::milliseconds(0)}};
    for (const auto& c : cases) {
        const fs::path archive = outFolder() / (std::string(c.name) + ".7z");
        // Each kind of stop gives the same text as any other archiver failure.
        EXPECT_EQ(exceptionText([&] { KolvaMarkdownExporter::runTarArchive(archive, source, c.cancel, c.limit); }),
                  "Markdown Exportバックアップの作成に失敗しました。")
            << c.name;
        EXPECT_FALSE(fs::exists(archive)) << c.name;
    }
}

TEST_F(KolvaMarkdownSyncTest, ManagementFileReading)
{
    fs::create_directories(managementJson().parent_path());
    fs::create_directories(outFolder() / "old");
    fs::create_directories(outFolder() / "new");
    // The array holds five items: three dated sync records, a later "old" record without options,
    // and a bare number.
    const nlohmann::json json = {
        {"targets",
         {{{"path", (outFolder() / "new").string()},
           {"lastExportedAt", "2024-05-01T10:00:00"},
           {"options", {{"createTimestampRoot", false}, {"syncFolder", true}}}},
          {{"path", (outFolder() / "old").string()},
           {"lastExportedAt", "2024-04-01T10:00:00"},
           {"options", {{"createTimestampRoot", false}, {"syncFolder", true}}}},
          {{"path", (outFolder() / "gone").string()},
           {"lastExportedAt", "2025-01-01T10:00:00"},
           {"options", {{"createTimestampRoot", false}, {"syncFolder", true}}}},
          {{"path", (outFolder() / "old").string()}, {"lastExportedAt", "2026-01-01T10:00:00"}},
          7}}};
    s_writeTextFile(managementJson(), json.dump());
    // "gone" has the latest dated sync record but no folder, and the 2026 "old" record has no
    // options; of the rest, "new" carries the later date.
    EXPECT_EQ(KolvaMarkdownExporter::findPreviousSyncTarget(managementJson()), outFolder() / "new");
    // Four of the five array items come back as records.
    EXPECT_EQ(KolvaMarkdownExporter::loadManagementJson(managementJson()).size(), 4u);

    // A top-level array is rejected with the exporter's invalid-JSON text.
    s_writeTextFile(managementJson(), "[1]");
    EXPECT_EQ(exceptionText([&] { KolvaMarkdownExporter::loadManagementJson(managementJson()); }),
              "Markdown Export管理JSONが不正です。");
    s_writeTextFile(managementJson(), R"({"targets":[{"path":5}]})");
    // A path of the wrong JSON type surfaces as nlohmann's own type_error, not as the exporter's
    // text.
    EXPECT_THROW(KolvaMarkdownExporter::loadManagementJson(managementJson()), nlohmann::json::type_error);
    // A management file that does not exist reads as no records.
    EXPECT_TRUE(KolvaMarkdownExporter::loadManagementJson(outFolder() / "none.json").empty());
}

TEST_F(KolvaMarkdownSyncTest, LinksInsideTheRootAreNeverFollowed)
{
    // A link where the export's folder belongs: refused, nothing written through it.
    fs::create_directories(outFolder() / "elsewhere");
    fs::create_directories(target());
    // A directory link takes the path where the chapter's folder would go.
    fs::create_directory_symlink(outFolder() / "elsewhere", target() / "章");
    const uint32_t chapter = append(genericRoot(), "章");
    appendWithBody(chapter, "話", "本文");
    // The link is refused as an existing entry of the same name, and nothing is written into the
    // folder it points at.
    EXPECT_EQ(exceptionText([&] { sync({chapter}); }), "同名のファイルが存在するため、フォルダーを作成できません。");
    EXPECT_TRUE(fs::is_empty(outFolder() / "elsewhere"));

    // Removing a tree removes a link in it, never what it points at.
    const fs::path tree = outFolder() / "tree";
    fs::create_directories(tree / "sub");
    s_writeTextFile(outFolder() / "elsewhere" / "keep.md", "残す");
    fs::create_directory_symlink(outFolder() / "elsewhere", tree / "sub" / "link");
    // A second link points back at the tree itself; following it would loop.
    fs::create_directory_symlink(tree, tree / "sub" / "loop");
    // Links are deleted as entries, so elsewhere/keep.md survives and the loop never recurses.
    KolvaMarkdownExporter::removeFolderTree(tree);
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(s_readTextFile(outFolder() / "elsewhere" / "keep.md"), "残す");
}

TEST(KolvaMarkdownSyncPaths, ParentFoldersDeepestFirstAndSafePaths)
{
    // Parent folders come deepest first; at the same depth, names sort by byte value with
    // uppercase first, and case variants stay distinct.
    EXPECT_EQ(KolvaMarkdownExporter::collectParentFolders({"a\\b\\c.md", "A\\x.md", "d.md", "a\\B\\e.md"}),
              (std::vector<std::string>{"a\\B", "a\\b", "A", "a"}));
    // Duplicates are dropped and the rest sorted by byte value, so "A" and "B" come before "a" and
    // "b".
    EXPECT_EQ(KolvaMarkdownExporter::sortUnique({"b", "A", "a", "B", "a"}),
              (std::vector<std::string>{"A", "B", "a", "b"}));
    // Refused: empty, any ".." or "." component, absolute paths, drive letters, a leading
    // separator, an empty component from a doubled separator, and a trailing separator.
    for (const char* bad : {"", "..\\x", "a\\..\\x", "/etc/x", "\\x", "C:\\x", "a\\\\b", ".\\x", "a\\"})
        EXPECT_FALSE(KolvaMarkdownExporter::isSafeRelativePath(bad)) << bad;
    // Forward slashes are accepted, and "..x.md" counts as a plain name because only a whole ".."
    // component is refused.
    for (const char* good : {"a.md", "章\\話.md", "assets\\x.png", "a/b.md", "..x.md"})
        EXPECT_TRUE(KolvaMarkdownExporter::isSafeRelativePath(good)) << good;
}

} // namespace
