// The session's typed settings accessors over a real vault: keys, defaults and parse rules.
#include "store/session/KolvaWorkspaceSession.h"

#include "store/KolvaSessionTestSupport.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace kolva_test;

TEST(KolvaWorkspaceSessionSettings, FontSizesAcceptTenToThirtyAndFallBackOtherwise)
{
    struct Case {
        const char* stored;
        int editor;
        int preview;
    };
    const Case cases[] = {{"", 16, 18},    {"10", 10, 10},   {"30", 30, 30},  {"010", 10, 10},
                          {"9", 16, 18},   {"31", 16, 18},   {" 16", 16, 18}, {"16px", 16, 18},
                          {"+16", 16, 18}, {"1.5", 16, 18},  {"-12", 16, 18}, {"4294967306", 16, 18},
                          {"0000000000000000000020", 20, 20}};
    KolvaTestTempDir dir;
    auto session = openSession(dir.path());
    for (const Case& c : cases) {
        session->setSetting("kolva.editor.fontSizePx", c.stored);
        session->setSetting("kolva.verticalPreview.fontSizePx", c.stored);
        EXPECT_EQ(session->editorFontSizePx(), c.editor) << '"' << c.stored << '"';
        EXPECT_EQ(session->verticalPreviewFontSizePx(), c.preview) << '"' << c.stored << '"';
    }
}

// Checks the values read back when nothing is stored, then how the theme and browser readers treat
// stored values that are unknown or empty.
TEST(KolvaWorkspaceSessionSettings, TextSettingsAndTheirDefaults)
{
    KolvaTestTempDir dir;
    auto session = openSession(dir.path());
    EXPECT_EQ(session->editorFontPreset(), "default");
    EXPECT_EQ(session->verticalPreviewFontPreset(), "default");
    EXPECT_EQ(session->uiFontPreset(), "default");
    EXPECT_EQ(session->uiThemeMode(), "light");
    EXPECT_EQ(session->browserMode(), "external");
    // Neither export path is stored by default: both are built from the vault folder, and the
    // targets file sits inside the default export folder.
    EXPECT_EQ(session->exportDefaultPath(), dir.path() / "exports");
    EXPECT_EQ(session->markdownExportTargetsPath(), dir.path() / "exports" / "markdown-export-targets.json");

    // The theme reader does not check the value against known modes, so an unknown mode reads back
    // unchanged.
    session->setUiThemeMode("no-such-theme");
    EXPECT_EQ(session->uiThemeMode(), "no-such-theme");
    session->setUiThemeMode("");
    EXPECT_EQ(session->uiThemeMode(), "light") << "an empty value reads like an absent key";
    // Only the exact, case-sensitive text "internal" selects the internal browser. "Internal", any
    // other text and an empty value all read as "external".
    for (const auto& [stored, mode] : {std::pair{"internal", "internal"}, std::pair{"Internal", "external"},
                                       std::pair{"other", "external"}, std::pair{"", "external"}}) {
        session->setSetting("browser", stored);
        EXPECT_EQ(session->browserMode(), mode) << stored;
    }
    // A non-ASCII absolute path survives the round trip through the settings table unchanged.
    session->setExportDefaultPath("/somewhere/出力");
    EXPECT_EQ(session->exportDefaultPath(), std::filesystem::path("/somewhere/出力"));
    session->setUiFontFamily("Noto Sans CJK JP");
    EXPECT_EQ(session->getSetting("kolva.ui.fontFamily"), "Noto Sans CJK JP");
    // The theme mode was set twice above, yet the key has one row, so a set replaces the stored
    // value rather than adding a row.
    EXPECT_EQ(sqliteOut(databaseOf(dir.path()), "select count(*) from settings where key = 'kolva.ui.themeMode';"),
              "1\n");
}

TEST(KolvaWorkspaceSessionSettings, ImportPathDefaultsToTheDocumentsFolder)
{
    KolvaTestTempDir dir;
    // HOME and XDG_CONFIG_HOME are pointed into the temporary folder, so the default is derived
    // from the test's home and not from the real user's.
    KolvaScopedEnv home("HOME", dir.path().c_str());
    KolvaScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").c_str());
    auto session = openSession(dir.path());
    EXPECT_EQ(session->importDefaultPath(), dir.path() / "Documents");
    session->setImportDefaultPath(dir.path() / "取り込み");
    EXPECT_EQ(session->importDefaultPath(), dir.path() / "取り込み");
}

TEST(KolvaWorkspaceSessionSettings, EmptyKeyIsRefused)
{
    // An empty folder gives an in-memory session, which is enough because the key check needs no
    // vault on disk.
    auto session = KolvaWorkspaceSession::open({}, "Sorvandel");
    // Runs the setter and the getter through the same check. Each must throw std::runtime_error
    // with the same message, and a call that returns normally is recorded as a failure.
    for (const std::function<void()>& call : std::vector<std::function<void()>>{
             [&] { session->setSetting("", "x"); }, [&] { session->getSetting(""); }}) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "設定キーが空です。");
        }
    }
}

TEST(KolvaWorkspaceSessionSettings, OwnerSettingsComeFromTheOwnerRowWithDefaults)
{
    KolvaTestTempDir dir;
    auto session = openSession(dir.path());
    KolvaOwnerSettings owner = session->loadOwnerSettings();
    EXPECT_EQ(owner.author, "");
    EXPECT_EQ(owner.sceneChangeMarker, "＊＊＊＊");
    EXPECT_EQ(owner.softSceneChangeLines, 2u);
    // The row is written behind the session's back. The empty marker is returned as stored, while
    // the stored -1 is not taken as a line count and the default of 2 is read instead.
    sqliteOut(databaseOf(dir.path()), "insert into owner (key, author, sceneChangeMarker, softSceneChangeLines) "
                                      "values (1, '著者', '', -1);");
    owner = session->loadOwnerSettings();
    EXPECT_EQ(owner.author, "著者");
    EXPECT_EQ(owner.sceneChangeMarker, "");
    EXPECT_EQ(owner.softSceneChangeLines, 2u);
}

TEST(KolvaWorkspaceSessionSettings, OwnerRowIsOneRowWrittenWholeAndRolledBackWithItsBulk)
{
    KolvaTestTempDir dir;
    auto session = openSession(dir.path());
    const std::string db = databaseOf(dir.path());
    {
        // A bulk that never commits leaves no owner row behind.
        auto bulk = session->beginBulk();
        // The guard is destroyed at the closing brace without commit, so this store is rolled back
        // with it.
        session->storeOwnerSettings(KolvaOwnerSettings{"消える", "◇", 7});
    }
    EXPECT_EQ(sqliteOut(db, "select count(*) from owner;"), "0\n");

    // A count of 0 is stored as given and not replaced by the default. The fixed key 1 keeps the
    // table to a single row.
    session->storeOwnerSettings(KolvaOwnerSettings{"著者", "＃＃＃", 0});
    EXPECT_EQ(sqliteOut(db, "select key, author, sceneChangeMarker, softSceneChangeLines from owner;"),
              "1|著者|＃＃＃|0\n");
    // Empty texts are stored as empty, not replaced by the defaults; the row is updated in place.
    session->storeOwnerSettings(KolvaOwnerSettings{"", "", 20});
    EXPECT_EQ(sqliteOut(db, "select count(*), key, author = '', sceneChangeMarker = '', softSceneChangeLines from owner;"),
              "1|1|1|1|20\n");
    const KolvaOwnerSettings read = session->loadOwnerSettings();
    EXPECT_EQ(read.author, "");
    EXPECT_EQ(read.sceneChangeMarker, "");
    EXPECT_EQ(read.softSceneChangeLines, 20u);
}

} // namespace
