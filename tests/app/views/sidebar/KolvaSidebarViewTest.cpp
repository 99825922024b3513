// The sidebar strip over a real vault: button geometry and hit rules, hover, tooltip and the
// pressed highlight under synthetic mouse events, the theme's icon sets, the three menus with
// their backup submenus read from a real backup.json, and the editor-settings answer checked
// with the sqlite3 tool.
#include "app/views/workspace/KolvaWorkspaceTestSupport.h"

#include "KolvaThemePalette.h"
#include "KolvaWindowMessages.h"
#include "core/KolvaFile.h"
#include "platform/KolvaPngResource.h"
#include "views/sidebar/KolvaSidebarView.h"

#include <nlohmann/json.hpp>

#include <QTest>

#include <cstdio>
#include <fstream>

namespace fs = std::filesystem;

namespace {

using Button = KolvaSidebarButton;

// A menu model flattened to what the user reads: texts, "---" for separators, submenus as
// "title>" followed by their items indented.
std::vector<std::string> s_flatten(const std::vector<KolvaTreeMenuItem>& items, const std::string& indent = "")
{
    // Example: a submenu "A" holding a disabled command "b" gives "A>" followed by "  b (grey)".
    std::vector<std::string> lines;
    for (const KolvaTreeMenuItem& item : items) {
        switch (item.type) {
        case KolvaTreeMenuItem::Type::Separator:
            lines.push_back(indent + "---");
            break;
        case KolvaTreeMenuItem::Type::Submenu: {
            lines.push_back(indent + item.text + ">");
            // Nested submenus add two more spaces per level through the recursive call.
            for (const std::string& inner : s_flatten(item.children, indent + "  "))
                lines.push_back(inner);
            break;
        }
        case KolvaTreeMenuItem::Type::Command:
            lines.push_back(indent + item.text + (item.enabled ? "" : " (grey)"));
            break;
        }
    }
    return lines;
}

std::string s_backupName(size_t i)
{
    char name[64];
    // The day field is 1 + i / 1000 and the sequence is i % 1000. For example, i = 0 and i = 1000
    // both have sequence 000 but different day fields, so file names stay unique past a thousand.
    std::snprintf(name, sizeof name, "backup-202601%02zu-000000-%03zu.db", 1 + i / 1000, i % 1000);
    return name;
}

class KolvaSidebarViewTest : public KolvaWorkspaceTest {
protected:
    void SetUp() override
    {
        KolvaWorkspaceTest::SetUp();
        // Built without a parent, so it shows as its own window; the fixture frees it in TearDown
        // before the base class.
        sidebar = KolvaSidebarView::createInstance(app.get(), nullptr);
        // 30 x 600 is the size the geometry test uses, so button positions match its numbers.
        sidebar->resize(30, 600);
        // Records what each menu offered, where it opened and which button was pressed while it
        // was up. It returns the test's chooser's id, or 0 when no chooser is set.
        sidebar->setMenuChooser([this](const std::vector<KolvaTreeMenuItem>& items, const QPoint& corner) {
            menus.push_back(items);
            corners.push_back(corner);
            pressedWhileShown.push_back(sidebar->pressedButton());
            return chooser ? chooser(items) : 0u;
        });
        sidebar->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sidebar.get()));
    }
    void TearDown() override
    {
        sidebar.reset();
        KolvaWorkspaceTest::TearDown();
    }
    QPoint centre(Button button) const
    {
        return KolvaSidebarView::s_buttonRect(button, sidebar->size()).center().toPoint();
    }
    void click(Button button) { QTest::mouseClick(sidebar.get(), Qt::LeftButton, {}, centre(button)); }
    // Writes backup.json with n entries (and their files), oldest first.
    std::vector<KolvaBackupEntry> writeBackups(size_t n)
    {
        const fs::path folder = s_vaultBackupsFolder(vaultFolder, KolvaApp::appTitle());
        fs::create_directories(folder);
        nlohmann::json catalog = nlohmann::json::array();
        std::vector<KolvaBackupEntry> entries;
        for (size_t i = 0; i < n; ++i) {
            // createdAt rises by 10'000'000 per entry, so entries are written oldest first. Entry
            // 0 has an empty comment to test the no-comment label.
            KolvaBackupEntry entry{133'000'000'000'000'000 + static_cast<int64_t>(i) * 10'000'000, s_backupName(i),
                                   i == 0 ? "" : "第" + std::to_string(i) + "版"};
            catalog.push_back({{"comment", entry.comment}, {"createdAt", entry.createdAt}, {"dbFile", entry.dbFile}});
            std::ofstream(folder / entry.dbFile) << "db";
            entries.push_back(entry);
        }
        // The catalogue is written after every listed file exists on disk.
        std::ofstream(s_backupIndexPath(vaultFolder, KolvaApp::appTitle())) << catalog.dump(4);
        return entries;
    }
    std::vector<std::string> catalogFiles()
    {
        // Reads backup.json back so tests can check which entries a delete left behind.
        const std::vector<uint8_t> bytes = KolvaFile::readAll(s_backupIndexPath(vaultFolder, KolvaApp::appTitle()));
        std::vector<std::string> files;
        for (const auto& element : nlohmann::json::parse(bytes.begin(), bytes.end()))
            files.push_back(element["dbFile"].get<std::string>());
        return files;
    }

    std::unique_ptr<KolvaSidebarView> sidebar;
    std::function<uint32_t(const std::vector<KolvaTreeMenuItem>&)> chooser;
    std::vector<std::vector<KolvaTreeMenuItem>> menus;
    std::vector<QPoint> corners;
    std::vector<Button> pressedWhileShown;
};

} // namespace

TEST(KolvaSidebarGeometry, ButtonsStackFromTheBottomAndOwnTheirLeftAndTopEdgesOnly)
{
    s_testApplication();
    // A 30 x 600 strip: Settings 550-580, Export 515-545, Import 480-510, ImageCrop 445-475.
    const QSizeF client(30, 600);
    // Buttons are 30 px squares stacked upward from a 20 px bottom margin with 5 px gaps. For
    // example, Settings starts at 600 - 20 - 30 = 550, and Export at 550 - 5 - 30 = 515.
    EXPECT_EQ(KolvaSidebarView::s_buttonRect(Button::Settings, client), QRectF(0, 550, 30, 30));
    EXPECT_EQ(KolvaSidebarView::s_buttonRect(Button::Export, client), QRectF(0, 515, 30, 30));
    EXPECT_EQ(KolvaSidebarView::s_buttonRect(Button::Import, client), QRectF(0, 480, 30, 30));
    EXPECT_EQ(KolvaSidebarView::s_buttonRect(Button::ImageCrop, client), QRectF(0, 445, 30, 30));
    struct Case {
        QPointF point;
        Button expected;
    };
    const Case cases[] = {
        {{0, 550}, Button::Settings},      // left and top edges belong to the button
        {{29.9, 579.9}, Button::Settings}, // just inside the far corner
        {{30, 560}, Button::None},         // right edge
        {{10, 580}, Button::None},         // bottom edge: the 20 px margin starts here
        {{10, 545}, Button::None},         // Export's bottom edge, inside the 5 px gap
        {{10, 549.9}, Button::None},       // still in the gap
        {{10, 515}, Button::Export},
        {{10, 509.9}, Button::Import},
        {{10, 445}, Button::ImageCrop},
        {{10, 444.9}, Button::None},
        {{-0.1, 560}, Button::None},
    };
    // Each rectangle is half-open, so the right and bottom edges fall outside it.
    for (const Case& c : cases)
        EXPECT_EQ(KolvaSidebarView::s_hitTest(client, c.point), c.expected) << c.point.x() << "," << c.point.y();

    // Names and icon sets.
    EXPECT_EQ(KolvaSidebarView::s_tooltipText(Button::ImageCrop), "画像切り抜き");
    EXPECT_EQ(KolvaSidebarView::s_tooltipText(Button::Import), "インポート");
    EXPECT_EQ(KolvaSidebarView::s_tooltipText(Button::Export), "エクスポート");
    EXPECT_EQ(KolvaSidebarView::s_tooltipText(Button::Settings), "設定");
    for (Button b : {Button::ImageCrop, Button::Import, Button::Export, Button::Settings}) {
        for (bool dark : {false, true}) {
            QPixmap icon;
            // Each button has a light and a dark icon, and each loads as a 256 x 256 bitmap.
            EXPECT_EQ(s_loadPngResourceBitmap(KolvaSidebarView::s_iconId(b, dark), &icon), S_OK);
            EXPECT_EQ(icon.size(), QSize(256, 256));
        }
    }
}

TEST_F(KolvaSidebarViewTest, HoverTooltipAndPressedHighlightFollowTheMouse)
{
    QTest::mouseMove(sidebar.get(), centre(Button::Export));
    EXPECT_EQ(sidebar->hoverButton(), Button::Export);
    EXPECT_EQ(sidebar->tooltipText(), "エクスポート");
    // A small move inside the same button keeps its tooltip.
    QTest::mouseMove(sidebar.get(), centre(Button::Export) + QPoint(3, 3));
    EXPECT_EQ(sidebar->tooltipButton(), Button::Export);
    QTest::mouseMove(sidebar.get(), centre(Button::Settings));
    EXPECT_EQ(sidebar->hoverButton(), Button::Settings);
    EXPECT_EQ(sidebar->tooltipText(), "設定");

    // The highlight is palette colour 22 over colour 21 inside the square, not at its corner.
    const KolvaThemePalette* palette = app->currentThemePalette();
    QImage shot = sidebar->grab().toImage();
    const QRect settings = KolvaSidebarView::s_buttonRect(Button::Settings, sidebar->size()).toRect();
    // One pixel inside the corner still shows background colour 21. Five pixels in, the colour
    // differs, because the highlight is inset from the corner.
    EXPECT_EQ(shot.pixelColor(settings.topLeft() + QPoint(1, 1)).rgb() & 0xFFFFFF, palette->color(21));
    EXPECT_NE(shot.pixelColor(settings.topLeft() + QPoint(5, 5)).rgb() & 0xFFFFFF, palette->color(21));

    // A Leave event clears both hover and tooltip even though the mouse never moved off a button.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(sidebar.get(), &leave);
    EXPECT_EQ(sidebar->hoverButton(), Button::None);
    EXPECT_EQ(sidebar->tooltipButton(), Button::None);

    // While a menu is open its button stays pressed; the menu opens at the button's
    // lower-right corner.
    click(Button::Import);
    ASSERT_EQ(pressedWhileShown.size(), 1u);
    EXPECT_EQ(pressedWhileShown[0], Button::Import);
    const QRectF import = KolvaSidebarView::s_buttonRect(Button::Import, sidebar->size());
    // The menu is placed at the button's lower-right corner in global coordinates, which the
    // chooser received as corner.
    EXPECT_EQ(corners[0], sidebar->mapToGlobal(QPoint(int(import.right()), int(import.bottom()))));
    // The pressed state lasts only while the menu is up and is cleared when the chooser returns.
    EXPECT_EQ(sidebar->pressedButton(), Button::None);

    // A dark theme brings the other background and icon set.
    app->adoptUiAppearance("default", "", KolvaThemeKind::Dark);
    // After the theme switch, the cached resources are dropped. The next paint rebuilds them with
    // the dark palette, as the grab below shows.
    sidebar->discardDeviceResources();
    EXPECT_FALSE(sidebar->hasDeviceResources());
    shot = sidebar->grab().toImage();
    EXPECT_TRUE(sidebar->hasDeviceResources());
    EXPECT_EQ(shot.pixelColor(1, 1).rgb() & 0xFFFFFF, app->currentThemePalette()->color(21));
    EXPECT_TRUE(app->currentThemePalette()->isDark);
}

TEST_F(KolvaSidebarViewTest, MenusShowTheirItemsInOrderWithTheBackupCatalogue)
{
    // Export is clicked first, so menus[0] is the export menu and menus[1] the import menu.
    click(Button::Export);
    click(Button::Import);
    ASSERT_EQ(menus.size(), 2u);
    EXPECT_EQ(s_flatten(menus[0]), (std::vector<std::string>{"Markdownで現在ノードをエクスポート",
                                                             "Markdownで全体をエクスポート", "---",
                                                             "Scrivener OPMLで現在ノードをエクスポート",
                                                             "Scrivener OPMLで全体をエクスポート"}));
    EXPECT_EQ(s_flatten(menus[1]),
              (std::vector<std::string>{"StoryEditor（SEPファイル）インポート",
                                        "小説家になろう形式のテキストファイルをフォルダでインポート",
                                        "Markdownフォルダをインポート", "Scrivener OPMLをインポート"}));

    // The restore and delete submenus list the same entries, so the expected menu repeats them
    // under both headings.
    const auto settingsMenu = [](const std::string& restore, const std::vector<std::string>& entries) {
        std::vector<std::string> lines = {"バージョン情報(&A)...", "設定", "---", "保管庫を点検する",
                                          "データベースを最適化する", "データベースをバックアップする",
                                          "バックアップから復元する>"};
        for (const std::string& e : entries)
            lines.push_back("  " + e);
        lines.push_back("バックアップを削除する>");
        for (const std::string& e : entries)
            lines.push_back("  " + e);
        lines.push_back("---");
        lines.push_back("保管庫を閉じる");
        (void)restore;
        return lines;
    };
    // No catalogue: "バックアップなし", greyed, in both submenus.
    click(Button::Settings);
    EXPECT_EQ(s_flatten(menus.back()), settingsMenu("", {"バックアップなし (grey)"}));
    // A damaged catalogue lists what the backups folder holds (here nothing), without an error.
    const fs::path index = s_backupIndexPath(vaultFolder, KolvaApp::appTitle());
    fs::create_directories(s_vaultBackupsFolder(vaultFolder, KolvaApp::appTitle()));
    // A catalogue that is not valid JSON falls back to listing the backups folder, which is empty
    // here.
    std::ofstream(index) << "{not json";
    click(Button::Settings);
    EXPECT_EQ(s_flatten(menus.back()), settingsMenu("", {"バックアップなし (grey)"}));
    // One that cannot be read at all greys both and the rest still works.
    fs::remove(index);
    // A folder at the catalogue's path cannot be read as a file, which gives the unreadable case.
    fs::create_directory(index);
    click(Button::Settings);
    EXPECT_EQ(s_flatten(menus.back()), settingsMenu("", {"backup.json を読み込めません (grey)"}));
    EXPECT_TRUE(dialogs.shown.empty()) << "an unreadable catalogue is not an error to show";
    fs::remove(index);
    // Entries are labelled by their local time and comment.
    const std::vector<KolvaBackupEntry> entries = writeBackups(2);
    click(Button::Settings);
    const std::string first = KolvaSidebarView::s_formatBackupMenuLabel(entries[0]);
    const std::string second = KolvaSidebarView::s_formatBackupMenuLabel(entries[1]);
    EXPECT_EQ(s_flatten(menus.back()), settingsMenu("", {first, second}));
    EXPECT_TRUE(first.ends_with(" 作成 - （コメントなし）")) << first;
    EXPECT_TRUE(second.ends_with(" 作成 - 第1版")) << second;
    // find returns a byte offset, so 4 means the label begins with a four-character year before
    // that character.
    EXPECT_EQ(first.find("年"), 4u) << first;
}

TEST_F(KolvaSidebarViewTest, EachDeleteItemDeletesItsOwnBackupBeyondAThousand)
{
    // 1001 entries make the delete submenu go past a thousand items.
    const std::vector<KolvaBackupEntry> entries = writeBackups(1001);
    const fs::path folder = s_vaultBackupsFolder(vaultFolder, KolvaApp::appTitle());
    // The first item of the delete submenu is entry 0.
    chooser = [](const std::vector<KolvaTreeMenuItem>& items) {
        return KolvaTreeContextMenu::findText(items, "バックアップを削除する")->children.front().id;
    };
    dialogs.yesNoAnswer = KolvaMessageBoxAnswer::No;
    click(Button::Settings);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text,
              "このバックアップを削除しますか？\n\n" + KolvaSidebarView::s_formatBackupMenuLabel(entries[0]));
    EXPECT_EQ(dialogs.shown[0].style, KolvaMessageBoxStyle::WarningYesNo);
    // Answering No leaves all 1001 catalogue entries and the file untouched.
    EXPECT_EQ(catalogFiles().size(), 1001u) << "No deletes nothing";
    EXPECT_TRUE(fs::exists(folder / entries[0].dbFile));

    dialogs.yesNoAnswer = KolvaMessageBoxAnswer::Yes;
    click(Button::Settings);
    const std::vector<std::string> left = catalogFiles();
    ASSERT_EQ(left.size(), 1000u);
    // Only entry 0 is gone, and the remaining entries keep their order from 1 to 1000.
    EXPECT_EQ(left.front(), entries[1].dbFile);
    EXPECT_EQ(left.back(), entries[1000].dbFile);
    EXPECT_FALSE(fs::exists(folder / entries[0].dbFile));
    EXPECT_TRUE(fs::exists(folder / entries[1000].dbFile));
    // Two boxes in all, one confirmation per click, so the successful delete adds no message of
    // its own.
    EXPECT_EQ(dialogs.shown.size(), 2u) << dialogs.texts().back();
}

TEST_F(KolvaSidebarViewTest, RefusedSettingsStoreNothingAndAValidAnswerStoresEverythingOnce)
{
    KolvaEditorSettingsAnswer valid;
    valid.editorFontPreset = "mincho";
    valid.verticalPreviewFontPreset = "gothic";
    valid.uiFontPreset = "custom";
    valid.uiFontFamily = "Noto Sans CJK JP";
    valid.editorFontSizePx = 30;
    valid.verticalPreviewFontSizePx = 10;
    valid.themeKind = static_cast<uint32_t>(KolvaThemeKind::Sumi);
    valid.defaultAuthorName = "";
    valid.sceneChangeMarker = "";
    valid.softSceneChangeLines = 20;
    valid.postingSiteBrowserOpenMode = "internal";
    valid.agentPersonalizationBody = "丁寧に";

    // The settings snapshot is taken before any refused answer, so each case can check that it
    // changed nothing.
    const std::string settingsBefore = query("select key, value from settings order by key;");
    struct Case {
        const char* name;
        std::function<void(KolvaEditorSettingsAnswer&)> spoil;
        const char* message;
    };
    // Each case spoils one field of the valid answer. The sizes just outside their ranges (9, 31
    // and 21 lines) show where each range ends.
    const Case cases[] = {
        {"size 9", [](auto& a) { a.editorFontSizePx = 9; }, "本文フォントサイズ設定が不正です。"},
        {"size 31", [](auto& a) { a.verticalPreviewFontSizePx = 31; }, "縦書きプレビューフォントサイズ設定が不正です。"},
        {"soft lines 21", [](auto& a) { a.softSceneChangeLines = 21; }, "ソフトシーンチェンジ空行数設定が不正です。"},
        {"custom without family",
         [](auto& a) {
             a.editorFontPreset = "custom";
             a.editorFontFamily = "Noto Serif CJK JP";
         },
         "本文フォントと等幅フォントを選択してください。"},
        {"External", [](auto& a) { a.postingSiteBrowserOpenMode = "External"; }, "投稿/公募ブラウザー設定が不正です。"},
        {"unknown memory to approve",
         [](auto& a) { a.agentMemoryApproveIds = {"6f9619ff-8b86-d011-b42d-00c04fc964ff"}; },
         "承認待ちAgent Memoryが見つかりません。"},
    };
    for (const Case& c : cases) {
        KolvaEditorSettingsAnswer answer = valid;
        c.spoil(answer);
        // Through the strip's message, as the modal delivers it.
        sidebar->postMessage(WM_KOLVA_MODAL_EDITOR_SETTINGS_SUBMIT, 0,
                             KolvaMessageParam::make<KolvaEditorSettingsAnswer>(answer));
        ASSERT_TRUE(s_waitUntil([&] { return !dialogs.shown.empty(); })) << c.name;
        EXPECT_EQ(dialogs.texts().back(), c.message) << c.name;
        dialogs.shown.clear();
        EXPECT_EQ(query("select key, value from settings order by key;"), settingsBefore) << c.name;
        // The owner table stays empty and no bulk operation is left open after a refusal.
        EXPECT_EQ(query("select count(*) from owner;"), "0") << c.name;
        EXPECT_EQ(app->fontPreset(), "default") << c.name;
        EXPECT_EQ(app->themeKind(), KolvaThemeKind::Light) << c.name;
        EXPECT_EQ(session().bulkDepth(), 0u) << c.name;
    }

    // The valid answer is applied directly and must store everything in this one call.
    sidebar->applyEditorSettings(valid);
    // Font family keys stay empty for the presets that are not custom. Only the UI font, whose
    // preset is custom, stores its family.
    EXPECT_EQ(query("select key || '=' || value from settings where key like 'kolva.%' or key = 'browser' "
                    "order by key;"),
              "browser=internal\n"
              "kolva.editor.fixedFontFamily=\n"
              "kolva.editor.fontFamily=\n"
              "kolva.editor.fontPreset=mincho\n"
              "kolva.editor.fontSizePx=30\n"
              "kolva.ui.fontFamily=Noto Sans CJK JP\n"
              "kolva.ui.fontPreset=custom\n"
              "kolva.ui.themeMode=sumi\n"
              "kolva.verticalPreview.fontFamily=\n"
              "kolva.verticalPreview.fontPreset=gothic\n"
              "kolva.verticalPreview.fontSizePx=10");
    // The owner row gets key 1, the empty author and marker, and 20 soft scene-change lines, the
    // largest value the cases above accept.
    EXPECT_EQ(query("select key, author = '', sceneChangeMarker = '', softSceneChangeLines from owner;"), "1|1|1|20");
    EXPECT_EQ(session().loadAgentPersonalization(), "丁寧に");
    EXPECT_EQ(app->fontPreset(), "custom");
    EXPECT_EQ(app->themeKind(), KolvaThemeKind::Sumi);
}
