// settings.json and recent.json as start-up reads them, in every state the files may be in.
#include "KolvaAppSettings.h"

#include "core/KolvaDamagedFile.h"
#include "core/KolvaFile.h"
#include "support/KolvaProcessState.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

std::string s_repeatCharacters(const std::string& character, size_t count)
{
    std::string text;
    for (size_t n = 0; n < count; ++n)
        text += character;
    return text;
}

// The folder's settings as start-up holds them: one read of its settings.json.
struct Settings {
    explicit Settings(const fs::path& folder) : file(s_settingsJsonPath(folder)) {}
    KolvaSettingsFile file;
};

TEST(KolvaAppSettingsTest, ReopenLastVaultOnlyForTheExactTextTrue)
{
    struct Case {
        const char* content; // null: no file
        bool on;
    };
    const Case cases[] = {
        {nullptr, false},
        {R"({"kolva.launcher.openLastVaultOnStartup": "true"})", true},
        {R"({"kolva.launcher.openLastVaultOnStartup": "True"})", false},
        {R"({"kolva.launcher.openLastVaultOnStartup": "TRUE"})", false},
        {R"({"kolva.launcher.openLastVaultOnStartup": "true "})", false},
        {R"({"kolva.launcher.openLastVaultOnStartup": "1"})", false},
        {R"({"kolva.launcher.openLastVaultOnStartup": true})", false},
        {R"({"kolva.launcher.openLastVaultOnStartup": 1})", false},
        {R"({"other": "true"})", false},
        {"{not json", false},
        {R"(["kolva.launcher.openLastVaultOnStartup"])", false},
    };
    for (const Case& c : cases) {
        KolvaTestTempDir dir;
        if (c.content)
            s_writeTextFile(dir / "settings.json", c.content);
        EXPECT_EQ(s_loadOpenLastVaultOnStartup(Settings(dir.path()).file), c.on) << (c.content ? c.content : "(none)");
    }
    KolvaTestTempDir dir;
    fs::create_directory(dir / "settings.json");
    EXPECT_FALSE(s_loadOpenLastVaultOnStartup(Settings(dir.path()).file)) << "an unreadable file reads as off";
}

// The vault start-up reopens is the list's first entry, whatever is there now (the open says
// why it cannot be); a list whose first entry names none is damaged and reopens nothing.
TEST(KolvaAppSettingsTest, RecentVaultIsTheFirstEntry)
{
    KolvaTestTempDir dir;
    const std::string v = (dir / "作品 保管庫").string();
    const std::string gone = (dir / "gone").string();

    struct Case {
        std::string content; // empty: no file
        std::string found;   // empty: nothing
    };
    const Case cases[] = {
        {"", ""},
        {"[\"" + v + "\"]", v},
        {"[{\"path\": \"" + v + "\", \"name\": \"x\"}]", v},
        {"\xEF\xBB\xBF[\"" + v + "\"]", v},
        {"[\"" + gone + "\", \"" + v + "\"]", gone},
        {"[{\"path\": 3}, \"" + v + "\"]", ""},
        {"[{\"folder\": \"" + v + "\"}]", ""},
        {"[3]", ""},
        {"[]", ""},
        {"{\"path\": \"" + v + "\"}", ""},
        {"[\"" + v, ""},
        {"[\"\"]", ""},
    };
    for (const Case& c : cases) {
        fs::remove(dir / "recent.json");
        if (!c.content.empty())
            s_writeTextFile(dir / "recent.json", c.content);
        const std::optional<fs::path> found = s_firstRecentVault(s_loadRecentList(dir.path(), Settings(dir.path()).file).items);
        EXPECT_EQ(found.value_or(fs::path()).string(), c.found) << c.content;
    }
}

TEST(KolvaAppSettingsTest, LegacyUiSettingsReadWithTheirDefaults)
{
    KolvaTestTempDir dir;
    EXPECT_EQ(s_loadLegacyFontPreset(Settings(dir.path()).file), "default");
    EXPECT_EQ(s_loadLegacyFontFamily(Settings(dir.path()).file), "");
    EXPECT_EQ(s_loadLegacyThemeKind(Settings(dir.path()).file), KolvaThemeKind::Light);

    s_writeTextFile(dir / "settings.json",
                    R"({"kolva.ui.fontPreset": "mincho", "kolva.ui.fontFamily": "游明朝", "kolva.ui.themeMode": "sumi"})");
    EXPECT_EQ(s_loadLegacyFontPreset(Settings(dir.path()).file), "mincho");
    EXPECT_EQ(s_loadLegacyFontFamily(Settings(dir.path()).file), "游明朝");
    EXPECT_EQ(s_loadLegacyThemeKind(Settings(dir.path()).file), KolvaThemeKind::Sumi);

    s_writeTextFile(dir / "settings.json", R"({"kolva.ui.fontPreset": "comic", "kolva.ui.themeMode": "neon"})");
    EXPECT_EQ(s_loadLegacyFontPreset(Settings(dir.path()).file), "default");
    EXPECT_EQ(s_loadLegacyThemeKind(Settings(dir.path()).file), KolvaThemeKind::Light);

    s_writeTextFile(dir / "settings.json", "garbage");
    EXPECT_EQ(s_loadLegacyFontPreset(Settings(dir.path()).file), "default");
    EXPECT_EQ(s_loadLegacyThemeKind(Settings(dir.path()).file), KolvaThemeKind::Light);
}

// A recent list start-up cannot use is moved aside beside earlier copies, rebuilt with the
// last vault the settings keep (so that vault still reopens), and told in Japanese, naming the
// file and where it went; a parser's text is never part of it. Without a kept vault the rebuilt
// list is empty.
TEST(KolvaAppSettingsTest, ADamagedRecentListIsKeptRebuiltAndTold)
{
    KolvaTestTempDir dir;
    const fs::path vault = dir / "作品";
    fs::create_directory(vault);
    const std::string v = vault.string();
    const std::string large = "[\"" + v + "\", \"" + std::string(kKolvaSettingsFileMaxBytes, 'x') + "\"]";
    const struct Case {
        const char* name;
        std::string content;
        const char* says;
    } cases[] = {
        {"nested 60,000 deep", std::string(60000, '[') + std::string(60000, ']'), "の内容が壊れていたため"},
        {"not a list", "{\"path\": \"" + v + "\"}", "の内容が壊れていたため"},
        {"a first entry naming no vault", "[[[[\"" + v + "\"]]]]", "の内容が壊れていたため"},
        {"over the size bound", large, "が大きすぎる（1 MB を超えている）ため読み込まず"},
        {"cut off", "[{\"path\": \"" + v, "の内容が壊れていたため"},
    };
    s_writeTextFile(dir / "recent.json.bad", "an earlier damage");
    int next = 2;
    for (const bool remembered : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (remembered ? ", vault kept in the settings" : ", nothing kept"));
            s_writeTextFile(dir / "settings.json", remembered ? R"({"kolva.launcher.lastVaultPath": ")" + v + "\"}" : "{}");
            s_writeTextFile(dir / "recent.json", c.content);
            const KolvaRecentList list = s_loadRecentList(dir.path(), Settings(dir.path()).file);
            const fs::path bad = dir / ("recent.json.bad." + std::to_string(next++));
            EXPECT_TRUE(s_readTextFile(bad) == c.content) << "the damaged bytes are kept";
            EXPECT_FALSE(list.notice.error);
            EXPECT_EQ(list.notice.text, std::string("最近使った保管庫の一覧（recent.json）") + c.says +
                                            (remembered ? "、前回開いた保管庫だけの一覧に作り直しました。"
                                                        : "、一覧を空にしました。") +
                                            "\n\n元のファイルは次の場所に移して残しています。\n" + bad.string());
            const nlohmann::json expected =
                remembered ? nlohmann::json::array({{{"path", v}, {"name", "作品"}}}) : nlohmann::json::array();
            EXPECT_EQ(list.items, expected);
            EXPECT_EQ(nlohmann::json::parse(s_readTextFile(dir / "recent.json")), expected) << "rebuilt on disk";
            EXPECT_EQ(s_firstRecentVault(list.items).has_value(), remembered);
            // Read again, the rebuilt list is sound: nothing more to tell.
            EXPECT_TRUE(s_loadRecentList(dir.path(), Settings(dir.path()).file).notice.empty());
        }
    }
    EXPECT_EQ(s_readTextFile(dir / "recent.json.bad"), "an earlier damage");
}

// A file that cannot be moved aside stays where it is, unwritten; the notice is an error that
// names the cause in Japanese. For the recent list the launcher then refuses to write over it.
TEST(KolvaAppSettingsTest, ADamagedFileThatCannotBeKeptIsLeftAndToldWithItsCause)
{
    KolvaTestTempDir dir;
    s_writeTextFile(dir / "recent.json", "[broken");
    s_writeTextFile(dir / "settings.json", "{broken");
    Settings settings(dir.path());
    KolvaFile::setRefusedForTesting(KolvaFileCall::Rename, EROFS);
    const KolvaFileNotice settingsNotice = s_setDamagedSettingsAside(settings.file);
    const KolvaRecentList list = s_loadRecentList(dir.path(), settings.file);
    const KolvaFileNotice atStore = s_setDamagedRecentListAside(dir.path());
    KolvaFile::clearRefusedForTesting();

    const std::string tail = "\n\n原因：ファイルまたはフォルダーが読み取り専用のため、書き込めません。";
    EXPECT_TRUE(settingsNotice.error);
    EXPECT_EQ(settingsNotice.text,
              "設定ファイル（settings.json）の内容が壊れていたため、既定の設定で起動しました。\n\n"
              "元のファイルを別の名前で残せなかったため、元の場所に置いたままにしています。移動するか削除するまで、"
              "設定ファイル（settings.json）には保存できません。" + tail);
    EXPECT_TRUE(list.notice.error);
    EXPECT_NE(list.notice.text.find("元の場所に置いたままにしています。"), std::string::npos) << list.notice.text;
    EXPECT_TRUE(atStore.error);
    EXPECT_EQ(atStore.text.substr(atStore.text.size() - tail.size()), tail);
    EXPECT_EQ(s_readTextFile(dir / "recent.json"), "[broken");
    EXPECT_EQ(s_readTextFile(dir / "settings.json"), "{broken");
    EXPECT_FALSE(fs::exists(dir / "recent.json.bad"));
}

// settings.json that cannot be used: kept aside, the defaults apply, and the notice says which
// file, why, and where it went.
TEST(KolvaAppSettingsTest, ADamagedSettingsFileIsKeptAndTold)
{
    KolvaTestTempDir dir;
    const struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string head;
    } cases[] = {
        {"does not parse",
         [](const fs::path& p) { s_writeTextFile(p, R"({"kolva.launcher.openLastVaultOnStartup": "true",)"); },
         "設定ファイル（settings.json）の内容が壊れていたため、既定の設定で起動しました。"},
        {"over the size bound",
         [](const fs::path& p) {
             s_writeTextFile(p, R"({"kolva.launcher.openLastVaultOnStartup": "true", "x": ")" +
                                    std::string(kKolvaSettingsFileMaxBytes, 'x') + "\"}");
         },
         "設定ファイル（settings.json）が大きすぎる（1 MB を超えている）ため読み込まず、既定の設定で起動しました。"},
        {"a folder at its name", [](const fs::path& p) { fs::create_directory(p); },
         "設定ファイル（settings.json）を読み込めなかったため、既定の設定で起動しました。\n\n原因："
         "同じ名前のリンクやフォルダーがあります。"},
    };
    int n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(dir / "settings.json");
        Settings settings(dir.path());
        const KolvaFileNotice notice = s_setDamagedSettingsAside(settings.file);
        const fs::path bad = n == 1 ? dir / "settings.json.bad" : dir / ("settings.json.bad." + std::to_string(n));
        ++n;
        EXPECT_FALSE(notice.error);
        EXPECT_EQ(notice.text, c.head + "\n\n元のファイルは次の場所に移して残しています。\n" + bad.string());
        EXPECT_TRUE(fs::exists(bad));
        EXPECT_FALSE(fs::exists(dir / "settings.json"));
        EXPECT_FALSE(s_loadOpenLastVaultOnStartup(settings.file));
        EXPECT_TRUE(s_setDamagedSettingsAside(settings.file).empty()) << "told once";
    }
}

// The list's first vault is kept in the settings as the launcher stores the list: written only
// when it changed, cleared with an emptied list.
TEST(KolvaAppSettingsTest, TheLastVaultIsKeptOnlyWhenItChanged)
{
    KolvaTestTempDir dir;
    Settings settings(dir.path());
    static std::atomic<int> replaces{0};
    replaces = 0;
    KolvaFile::setBeforeReplaceHookForTesting([](const fs::path&) { ++replaces; });
    s_rememberLastVault(settings.file, nlohmann::json::array({{{"path", "/v/one"}}, "/v/two"}));
    s_rememberLastVault(settings.file, nlohmann::json::array({"/v/one"}));
    const int afterSame = replaces.load();
    s_rememberLastVault(settings.file, nlohmann::json::array());
    KolvaFile::setBeforeReplaceHookForTesting(nullptr);
    EXPECT_EQ(afterSame, 1);
    EXPECT_EQ(replaces.load(), 2);
    EXPECT_EQ(Settings(dir.path()).file.getString(KOLVA_KEY_LAST_VAULT_PATH), "");
}

// The picker's last folder: a sound record names it (gone or not, the launcher judges); a record
// that is no {"path": text} is moved aside beside earlier copies and told with what the picker
// does instead.
TEST(KolvaAppSettingsTest, ADamagedFolderRecordIsKeptAsideAndTold)
{
    KolvaTestTempDir dir;
    const fs::path record = s_recentFolderJsonPath(dir.path());
    const std::string outcome = "フォルダ選択は既定のフォルダーから始めます。";
    const struct Case {
        const char* name;
        std::function<void()> make;
        std::string folder; // a sound record's folder
        std::string head;   // how the notice begins ("" for none)
    } cases[] = {
        {"missing", [] {}, "", ""},
        {"sound", [&] { s_writeTextFile(record, R"({"path": "/gone/小説"})"); }, "/gone/小説", ""},
        {"cut off", [&] { s_writeTextFile(record, R"({"path": )"); }, "", "の内容が壊れていたため、"},
        {"a path that is no text", [&] { s_writeTextFile(record, R"({"path": 3})"); }, "", "の内容が壊れていたため、"},
        {"a list", [&] { s_writeTextFile(record, R"(["/"])"); }, "", "の内容が壊れていたため、"},
        {"nested 600 deep", [&] { s_writeTextFile(record, std::string(600, '[') + std::string(600, ']')); }, "",
         "の内容が壊れていたため、"},
        {"over the bound",
         [&] { s_writeTextFile(record, R"({"path": ")" + std::string(kKolvaSettingsFileMaxBytes, 'x') + "\"}"); }, "",
         "が大きすぎる（1 MB を超えている）ため読み込まず、"},
        {"a folder at its name", [&] { fs::create_directory(record); }, "",
         "を読み込めなかったため、" + outcome + "\n\n原因："},
    };
    s_writeTextFile(dir / "recent-folder.json.bad", "an earlier damage");
    int next = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(record);
        c.make();
        const KolvaRecentFolder recent = s_loadRecentFolder(dir.path());
        EXPECT_EQ(recent.folder.value_or(fs::path()).string(), c.folder);
        if (c.head.empty()) {
            EXPECT_TRUE(recent.notice.empty()) << recent.notice.text;
            continue;
        }
        const fs::path bad = s_damagedFileName(record, next++);
        EXPECT_FALSE(recent.notice.error);
        EXPECT_EQ(recent.notice.text.rfind("フォルダ選択の記録（recent-folder.json）" + c.head, 0), 0u) << recent.notice.text;
        EXPECT_NE(recent.notice.text.find(outcome), std::string::npos) << recent.notice.text;
        EXPECT_NE(recent.notice.text.find("\n\n元のファイルは次の場所に移して残しています。\n" + bad.string()),
                  std::string::npos)
            << recent.notice.text;
        EXPECT_TRUE(fs::exists(bad));
        EXPECT_FALSE(fs::exists(record));
        EXPECT_TRUE(s_loadRecentFolder(dir.path()).notice.empty()) << "told once";
    }
    EXPECT_EQ(s_readTextFile(dir / "recent-folder.json.bad"), "an earlier damage");
}

// The notice kept for the next start is shown once. One a box shows whole is shown so and goes;
// one longer than a box shows (by characters or by lines), one beyond the size bound (only its
// beginning is read), one cut inside a character, and what cannot be read are shown as far as
// they read, shortened (a run of bytes that are no text as one replacement character), and kept
// whole beside earlier copies, the box saying where.
TEST(KolvaAppSettingsTest, TheNoticeForTheNextStartIsShownOnceAndKeptWholeWhenShortened)
{
    KolvaTestTempDir dir;
    const fs::path file = s_noticeAtNextStartPath(dir.path());
    const std::string head = "前回の終了時に保存できなかった内容があります。";
    const std::string line = "「第一話」の名前を「第一話改」に変更できませんでした。";
    const std::string thousand = s_repeatCharacters("字", kKolvaShownNoticeCharacters);
    std::string thirtyLines;
    for (int n = 1; n <= 30; ++n)
        thirtyLines += std::to_string(n) + line + "\n";
    std::string twentyLines;
    for (int n = 1; n <= 20; ++n)
        twentyLines += std::to_string(n) + line + (n < 20 ? "\n" : "");
    const struct Case {
        const char* name;
        std::function<void()> make;
        std::string told; // the whole box, or how it begins when kept
        bool kept;
        std::string shown; // for a kept one: the text shown between its head and where it went
    } cases[] = {
        {"short", [&] { s_writeTextFile(file, line + "\n"); }, head + "\n\n" + line, false, ""},
        {"as long as a box shows", [&] { s_writeTextFile(file, thousand); }, head + "\n\n" + thousand, false, ""},
        {"as many lines as a box shows", [&] { s_writeTextFile(file, twentyLines + "\n"); }, head + "\n\n" + twentyLines,
         false, ""},
        {"empty", [&] { s_writeTextFile(file, ""); }, "", false, ""},
        {"one character more", [&] { s_writeTextFile(file, thousand + "字"); },
         head + "前回の終了時の通知の記録（notice-at-next-start.txt）が長いため、初めの部分だけを表示します。", true, thousand + "\n（以下略）"},
        {"thirty lines", [&] { s_writeTextFile(file, thirtyLines); }, head + "前回の終了時の通知の記録（notice-at-next-start.txt）が長いため、初めの部分だけを表示します。",
         true, twentyLines + "\n（以下略）"},
        {"50 MB",
         [&] {
             s_writeTextFile(file, line + "\n");
             fs::resize_file(file, 50u * 1024 * 1024);
         },
         head + "前回の終了時の通知の記録（notice-at-next-start.txt）が大きすぎる（1 MB を超えている）ため、"
                "初めの部分だけを表示します。",
         true, line + "\n\uFFFD\n（以下略）"},
        {"cut inside a character", [&] { s_writeTextFile(file, line + "\xE5\xAD"); },
         head + "前回の終了時の通知の記録（notice-at-next-start.txt）の一部が壊れていたため、読めない文字を「\uFFFD」で表示します。",
         true, line + "\uFFFD"},
        {"a folder at its name", [&] { fs::create_directory(file); },
         head + "ただし、前回の終了時の通知の記録（notice-at-next-start.txt）を読み込めませんでした。\n\n原因：", true, ""},
    };
    s_writeTextFile(dir / "notice-at-next-start.txt.bad", "an earlier damage");
    int next = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file);
        c.make();
        const std::string bytes = fs::is_regular_file(file) && fs::file_size(file) < 1024 * 1024 ? s_readTextFile(file) : "";
        const uint64_t readBefore = s_processIoCount("rchar");
        const KolvaFileNotice notice = s_takeNextStartNotice(dir.path());
        EXPECT_LT(s_processIoCount("rchar") - readBefore, kKolvaSettingsFileMaxBytes + 64 * 1024) << "read within the bound";
        EXPECT_FALSE(notice.error);
        EXPECT_FALSE(fs::exists(file)) << "taken once";
        if (!c.kept) {
            EXPECT_EQ(notice.text, c.told);
            continue;
        }
        const fs::path bad = s_damagedFileName(file, next++);
        EXPECT_EQ(notice.text.rfind(c.told, 0), 0u) << notice.text;
        const std::string where = "\n\n元のファイルは次の場所に移して残しています。\n" + bad.string();
        EXPECT_TRUE(notice.text.ends_with(where)) << notice.text;
        if (!c.shown.empty()) {
            EXPECT_EQ(notice.text, c.told + "\n\n" + c.shown + where);
        }
        if (!bytes.empty()) {
            EXPECT_TRUE(s_readTextFile(bad) == bytes) << "kept whole";
        }
        EXPECT_TRUE(fs::exists(bad));
        EXPECT_TRUE(s_takeNextStartNotice(dir.path()).empty());
    }
    EXPECT_EQ(fs::file_size(s_damagedFileName(file, 4)), 50u * 1024 * 1024);
    EXPECT_EQ(s_readTextFile(dir / "notice-at-next-start.txt.bad"), "an earlier damage");
}

// Notices kept at a close are added as paragraphs; a kept file beyond the bound, or what cannot
// be read, is not read whole nor written over: it goes aside and the new notice says where.
TEST(KolvaAppSettingsTest, NoticesForTheNextStartAreAddedAndADamagedFileIsKeptAside)
{
    KolvaTestTempDir dir;
    const fs::path file = s_noticeAtNextStartPath(dir.path());
    s_keepNoticeForNextStart(dir.path(), "一つ目");
    s_keepNoticeForNextStart(dir.path(), "二つ目");
    EXPECT_EQ(s_readTextFile(file), "一つ目\n\n二つ目");

    s_writeTextFile(file, "前の通知");
    fs::resize_file(file, 50u * 1024 * 1024);
    const uint64_t readBefore = s_processIoCount("rchar");
    s_keepNoticeForNextStart(dir.path(), "三つ目");
    EXPECT_LT(s_processIoCount("rchar") - readBefore, 64u * 1024);
    EXPECT_EQ(fs::file_size(dir / "notice-at-next-start.txt.bad"), 50u * 1024 * 1024);
    EXPECT_EQ(s_readTextFile(file), "これまでの通知は、次の場所に移して残しています。\n" +
                                        (dir / "notice-at-next-start.txt.bad").string() + "\n\n三つ目");

    fs::remove(file);
    fs::create_directory(file);
    s_keepNoticeForNextStart(dir.path(), "四つ目");
    EXPECT_TRUE(fs::is_directory(dir / "notice-at-next-start.txt.bad.2"));
    EXPECT_EQ(s_readTextFile(file), "これまでの通知は、次の場所に移して残しています。\n" +
                                        (dir / "notice-at-next-start.txt.bad.2").string() + "\n\n四つ目");
}

} // namespace
