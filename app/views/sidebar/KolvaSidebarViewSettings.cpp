// The editor-settings answer: every field checked first, everything stored in one bulk, and
// only after its commit do the application and the views take the new fonts and theme, so a
// refused answer leaves vault, application and views as they were.
#include "views/sidebar/KolvaSidebarView.h"

#include "KolvaApp.h"
#include "KolvaThemePalette.h"
#include "core/KolvaGuidText.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "webview/KolvaPageHelpers.h"

#include <stdexcept>
#include <string>

namespace {

// Font sizes must lie between 10 and 30 px inclusive. A soft scene change may span at most 20
// blank lines.
constexpr uint32_t kLeastFontSizePx = 10;
constexpr uint32_t kMostFontSizePx = 30;
constexpr uint32_t kMostSoftSceneChangeLines = 20;

// For example, 9 or 31 throws with the given message, while 10 and 30 pass.
void s_checkFontSize(uint32_t size, const char* message)
{
    if (size < kLeastFontSizePx || size > kMostFontSizePx)
        throw std::runtime_error(message);
}

} // namespace

// Checks run in this order: the three presets, the families each "custom" preset needs, the two
// sizes, then the open session. Presets other than "custom" accept empty families, which are
// stored as given.
void KolvaSidebarView::applyEditorSettings(const KolvaEditorSettingsAnswer& answer)
{
    constexpr const char* kEditorSize = "本文フォントサイズ設定が不正です。";
    constexpr const char* kPreviewSize = "縦書きプレビューフォントサイズ設定が不正です。";
    // Nothing is written before every check passed, in this order.
    if (!s_isValidFontPreset(answer.editorFontPreset))
        throw std::runtime_error("本文フォント設定が不正です。");
    if (!s_isValidFontPreset(answer.uiFontPreset))
        throw std::runtime_error("UIフォント設定が不正です。");
    if (!s_isValidFontPreset(answer.verticalPreviewFontPreset))
        throw std::runtime_error("縦書きプレビューフォント設定が不正です。");
    if (answer.editorFontPreset == "custom" && (answer.editorFontFamily.empty() || answer.fixedFontFamily.empty()))
        throw std::runtime_error("本文フォントと等幅フォントを選択してください。");
    if (answer.uiFontPreset == "custom" && answer.uiFontFamily.empty())
        throw std::runtime_error("UIフォントを選択してください。");
    if (answer.verticalPreviewFontPreset == "custom" && answer.verticalPreviewFontFamily.empty())
        throw std::runtime_error("縦書きプレビューフォントを選択してください。");
    s_checkFontSize(answer.editorFontSizePx, kEditorSize);
    s_checkFontSize(answer.verticalPreviewFontSizePx, kPreviewSize);
    KolvaWorkspaceSession* session = _session();
    if (!session)
        throw std::runtime_error("保管庫が開かれていません。");

    // The theme name is worked out before the bulk starts. The application later receives the kind
    // converted back from this name, not the raw answer value.
    const std::string themeName = s_themeNameFromKind(static_cast<KolvaThemeKind>(answer.themeKind));
    {
        // Every write from here to commit sits inside the bulk. Any throw below skips
        // bulk.commit() and leaves the adoption steps after the block unreached.
        auto bulk = session->beginBulk();
        session->setSetting("kolva.editor.fontPreset", answer.editorFontPreset);
        session->setSetting("kolva.editor.fontFamily", answer.editorFontFamily);
        session->setSetting("kolva.editor.fixedFontFamily", answer.fixedFontFamily);
        s_checkFontSize(answer.editorFontSizePx, kEditorSize);
        session->setSetting("kolva.editor.fontSizePx", std::to_string(answer.editorFontSizePx));
        session->setSetting("kolva.verticalPreview.fontPreset", answer.verticalPreviewFontPreset);
        session->setSetting("kolva.verticalPreview.fontFamily", answer.verticalPreviewFontFamily);
        s_checkFontSize(answer.verticalPreviewFontSizePx, kPreviewSize);
        session->setSetting("kolva.verticalPreview.fontSizePx", std::to_string(answer.verticalPreviewFontSizePx));

        // The record takes all three values from the answer: empty texts stay empty.
        KolvaOwnerSettings owner;
        owner.author = answer.defaultAuthorName;
        owner.sceneChangeMarker = answer.sceneChangeMarker;
        owner.softSceneChangeLines = answer.softSceneChangeLines;
        // This check runs after the font settings above were set, but still before the commit.
        // More than 20 lines throws.
        if (owner.softSceneChangeLines > kMostSoftSceneChangeLines)
            throw std::runtime_error("ソフトシーンチェンジ空行数設定が不正です。");
        session->storeOwnerSettings(owner);

        // Only the exact texts "external" and "internal" are accepted.
        if (answer.postingSiteBrowserOpenMode != "external" && answer.postingSiteBrowserOpenMode != "internal")
            throw std::runtime_error("投稿/公募ブラウザー設定が不正です。");
        session->setSetting("browser", answer.postingSiteBrowserOpenMode);
        m_app->storeUiFont(answer.uiFontPreset, answer.uiFontFamily);
        session->setUiThemeMode(themeName);

        session->saveAgentPersonalization(answer.agentPersonalizationBody);
        // Memory upserts go first, then approvals, then rejections, each in the answer's order.
        // Every id is read through s_guidFromString.
        for (const KolvaAgentMemory& memory : answer.agentMemoryUpserts)
            session->saveAgentMemory(memory);
        for (const std::string& id : answer.agentMemoryApproveIds)
            session->approvePendingAgentMemory(s_guidFromString(id));
        for (const std::string& id : answer.agentMemoryRejectIds)
            session->discardPendingAgentMemory(s_guidFromString(id));
        bulk.commit();
    }
    // Committed: now the application and the views follow.
    m_app->adoptUiAppearance(answer.uiFontPreset, answer.uiFontFamily, s_themeKindFromName(themeName));
    m_app->applyEditorFonts();
    m_app->applyTheme();
}
