// The application's routing for exports (through the sidebar), the file pickers (through
// the dialog interface), the UI font and appearance, and the consultation settings.
#include "KolvaApp.h"

#include "KolvaMainFrame.h"
#include "KolvaUiFonts.h"
#include "KolvaWindowMessages.h"
#include "agent/KolvaConsultationSettings.h"
#include "core/KolvaFailureCause.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "views/sidebar/KolvaSidebarView.h"

#include <algorithm>
#include <stdexcept>

namespace {

// Message thrown by wholeVaultExportRoots and storeUiFont when no workspace session is open; it
// reaches callers as the text of a std::runtime_error.
constexpr const char* kNoVault = "保管庫が開かれていません。";

} // namespace

// With no main frame this returns at once, and nothing is posted to notify.
void KolvaApp::showMarkdownExportOptionsModal(bool createTimestampRoot, bool syncFolder, bool skipSyncBackup,
                                              const std::string& previousSyncTargetPath, KolvaWindowHandle notify)
{
    if (!m_mainFrame)
        return;
    // If the frame's opener throws, the notify window gets the export-options cancel message (only
    // while it is still a window), so it stops waiting for the options, and then the failure shows
    // in an error message box.
    try {
        m_mainFrame->openMarkdownExportOptionsModal(createTimestampRoot, syncFolder, skipSyncBackup,
                                                    previousSyncTargetPath, notify);
    } catch (const std::exception& e) {
        if (KolvaWindowBase::s_isWindow(notify))
            KolvaWindowBase::s_postMessage(notify, WM_KOLVA_MODAL_MARKDOWN_EXPORT_OPTIONS_CANCEL);
        messageBox(s_failureText("ダイアログを開けませんでした。", e), KolvaMessageBoxStyle::Error);
    }
}

// Same steps as showMarkdownExportOptionsModal, except that a failure posts the import-options
// cancel message.
void KolvaApp::showMarkdownImportOptionsModal(KolvaWindowHandle notify)
{
    if (!m_mainFrame)
        return;
    try {
        m_mainFrame->openMarkdownImportOptionsModal(notify);
    } catch (const std::exception& e) {
        if (KolvaWindowBase::s_isWindow(notify))
            KolvaWindowBase::s_postMessage(notify, WM_KOLVA_MODAL_MARKDOWN_IMPORT_OPTIONS_CANCEL);
        messageBox(s_failureText("ダイアログを開けませんでした。", e), KolvaMessageBoxStyle::Error);
    }
}

// ---- exports ----

namespace {

// Shared runner for the node export commands. It does nothing without a frame. A missing sidebar
// is thrown here so that it ends in the same error message box as a failure thrown by the request
// callable itself.
template <class Request>
void s_runExport(KolvaApp& app, KolvaMainFrame* frame, Request&& request)
{
    if (!frame)
        return;
    try {
        KolvaSidebarView* sidebar = frame->sidebarView();
        if (!sidebar)
            throw std::runtime_error("エクスポート処理を開始できません。");
        // The callable runs once, right away, so the lambdas below may capture nodeIndex by
        // reference.
        request(*sidebar);
    } catch (const std::exception& e) {
        app.messageBox(s_failureText("エクスポート処理を開始できません。", e), KolvaMessageBoxStyle::Error);
    }
}

} // namespace

void KolvaApp::exportNodeAsMarkdown(uint32_t nodeIndex)
{
    s_runExport(*this, m_mainFrame.get(), [&](KolvaSidebarView& sidebar) {
        sidebar.requestMarkdownExport(KolvaExportTarget::Node, nodeIndex);
    });
}

void KolvaApp::exportNodeAsOpml(uint32_t nodeIndex)
{
    s_runExport(*this, m_mainFrame.get(), [&](KolvaSidebarView& sidebar) {
        // The third argument is true here and false in exportNodeAsOpmlWithoutBody; otherwise the
        // two requests are the same.
        sidebar.requestOpmlExport(KolvaExportTarget::Node, nodeIndex, true);
    });
}

void KolvaApp::exportNodeAsOpmlWithoutBody(uint32_t nodeIndex)
{
    s_runExport(*this, m_mainFrame.get(), [&](KolvaSidebarView& sidebar) {
        sidebar.requestOpmlExport(KolvaExportTarget::Node, nodeIndex, false);
    });
}

// Gives the node indices to export the whole vault from: the novel, universe and generic roots in
// that order, minus any root already covered. It is empty without a frame, and it throws without a
// session.
std::vector<uint32_t> KolvaApp::wholeVaultExportRoots() const
{
    if (!m_mainFrame)
        return {};
    if (!m_session)
        throw std::runtime_error(kNoVault);
    const KolvaOutlineState& outline = *m_session->outlineState();
    // Each root node is looked up by its node id, which turns it into its current index in the
    // outline.
    const uint32_t candidates[] = {outline.indexOf(outline.novelRootNode().m_data.m_nodeId),
                                   outline.indexOf(outline.universeRootNode().m_data.m_nodeId),
                                   outline.indexOf(outline.genericRootNode().m_data.m_nodeId)};
    // The universes live under the novel root, so exporting both roots would write every
    // universe twice (the exporters write a subtree once per root they are given). A root that
    // an earlier root already holds is left to that one.
    std::vector<uint32_t> roots;
    // Only roots kept earlier are checked, so order matters. For example, with candidates {0, 5,
    // 9} where 5 lies under 0, the result is {0, 9}. An index equal to a kept one is also dropped.
    // A later root that is an ancestor of an earlier one is still kept.
    for (const uint32_t candidate : candidates) {
        const bool held = std::any_of(roots.begin(), roots.end(), [&](uint32_t root) {
            return candidate == root || outline.isDescendantOf(candidate, root);
        });
        if (!held)
            roots.push_back(candidate);
    }
    return roots;
}

// ---- pickers ----

std::optional<std::filesystem::path> KolvaApp::pickFolder(QWidget* owner, const std::filesystem::path& initialFolder)
{
    // Each picker passes the shared dialog interface's result back unchanged.
    return s_dialogs().pickFolder(owner, initialFolder);
}

std::optional<std::filesystem::path> KolvaApp::pickOpenFile(QWidget* owner, const std::filesystem::path& initialFolder,
                                                            const std::vector<KolvaFileFilter>& filters,
                                                            const std::string& title)
{
    return s_dialogs().pickOpenFile(owner, initialFolder, filters, title);
}

std::optional<std::filesystem::path> KolvaApp::pickSaveFile(QWidget* owner, const std::filesystem::path& initialFolder,
                                                            const std::vector<KolvaFileFilter>& filters,
                                                            const std::string& title,
                                                            const std::string& defaultExtension,
                                                            const std::string& defaultFileName)
{
    // The save picker also passes on the default extension and file name.
    return s_dialogs().pickSaveFileOfType(owner, initialFolder, filters, title, defaultExtension, defaultFileName);
}

// ---- settings and appearance ----

void KolvaApp::applyEditorFonts()
{
    // With no main frame the font and theme calls do nothing.
    if (m_mainFrame)
        m_mainFrame->applyFontSettings();
}

void KolvaApp::applyTheme()
{
    if (m_mainFrame)
        m_mainFrame->applyTheme();
}

// Checks run in this order: session, known preset name, then a non-empty family for the custom
// preset. A failing check throws before anything is stored.
void KolvaApp::storeUiFont(const std::string& preset, const std::string& family)
{
    if (!m_session)
        throw std::runtime_error(kNoVault);
    if (!s_isFontPresetName(preset))
        throw std::runtime_error("UIフォント設定が不正です。");
    if (preset == "custom" && family.empty())
        throw std::runtime_error("UIフォントを選択してください。");
    // Both settings are written inside one bulk, and commit is reached only when both setters
    // return normally.
    auto bulk = m_session->beginBulk();
    // An empty preset that passes s_isFontPresetName is stored as "default", the same
    // normalisation adoptUiAppearance uses.
    m_session->setUiFontPreset(preset.empty() ? std::string("default") : preset);
    m_session->setUiFontFamily(family);
    bulk.commit();
}

void KolvaApp::setUiFont(const std::string& preset, const std::string& family)
{
    // Exceptions from storeUiFont propagate, so a rejected font never reaches the in-memory
    // fields. The theme kept is the current m_themeKind.
    storeUiFont(preset, family);
    // Taken only once the choice is stored (a nested bulk is the caller's to commit).
    if (m_session && m_session->bulkDepth() == 0)
        adoptUiAppearance(preset, family, m_themeKind);
}

// Sets only the in-memory copies that showEditorSettingsModal reads back. It applies neither fonts
// nor theme to the frame.
void KolvaApp::adoptUiAppearance(const std::string& fontPreset, const std::string& fontFamily,
                                 KolvaThemeKind themeKind)
{
    m_fontPreset = fontPreset.empty() ? std::string("default") : fontPreset;
    m_customFontFamily = fontFamily;
    m_themeKind = themeKind;
}

void KolvaApp::saveConsultationSettings(const KolvaConsultationSettings& settings)
{
    // Hands the application's settings() store and the new values to s_saveConsultationSettings.
    s_saveConsultationSettings(this->settings(), settings);
}
