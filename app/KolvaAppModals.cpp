// The application's modal openers: each asks the frame's opener of its kind and shows a
// failure in a message box, after telling the window that asked where the kind has a
// cancel reply, so no caller waits for an answer that never comes.
#include "KolvaApp.h"

#include "KolvaMainFrame.h"
#include "KolvaWindowMessages.h"
#include "webview/KolvaModalRecords.h"
#include "views/editor/KolvaEditorView.h"
#include "views/workspace/KolvaMainView.h"
#include "views/workspace/KolvaSideView.h"
#include "core/KolvaFailureCause.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <memory>
#include <stdexcept>

namespace {

// Failure prefix shared by s_runOpener and showConfirmDialog.
constexpr const char* kDialogFailedText = "ダイアログを開けませんでした。";

// Runs one frame opener. With no frame, open is never called. A cancelMessage of 0 marks a kind
// with no cancel reply, so on failure nothing is posted and only the message is told.
template <class Open>
void s_runOpener(KolvaMainFrame* frame, KolvaWindowHandle notify, uint32_t cancelMessage, Open&& open)
{
    if (!frame)
        return;
    try {
        open();
    } catch (const std::exception& e) {
        // Posting only while notify is still a window avoids sending to a window that has closed.
        if (cancelMessage != 0 && KolvaWindowBase::s_isWindow(notify))
            KolvaWindowBase::s_postMessage(notify, cancelMessage);
        // Pages ask for the dialogs: the failure is told once the page's message is handled.
        s_tellAfterEvent(frame, s_failureText(kDialogFailedText, e), KolvaApp::appTitle(), KolvaMessageBoxStyle::Error);
    }
}

} // namespace

// Register-word passes 0, so a failure posts no cancel to notify.
void KolvaApp::showRegisterWordModal(uint32_t nodeIndex, KolvaWindowHandle notify, const std::string& initialWord)
{
    s_runOpener(m_mainFrame.get(), notify, 0,
                [&] { m_mainFrame->openRegisterWordModal(nodeIndex, notify, initialWord); });
}

void KolvaApp::showRegisterWordModalFromEditor(KolvaEditorView* editor, const std::string& word)
{
    // The word is registered for the current node of the pane that owns the editor; an
    // editor of no pane asks for nothing.
    if (!editor || !m_mainFrame)
        return;
    // Both panes are taken as KolvaMainView so that one loop can compare each pane's editor. The
    // main pane is checked first.
    for (KolvaMainView* pane : {static_cast<KolvaMainView*>(m_mainFrame->mainView()),
                                static_cast<KolvaMainView*>(m_mainFrame->sideView())}) {
        if (!pane || pane->editorView() != editor)
            continue;
        // The first pane that owns the editor ends the loop, even when it has no view state and so
        // opens nothing. The editor's own handle receives the reply.
        if (const IKolvaTreeViewState* viewState = pane->viewState())
            showRegisterWordModal(viewState->currentNodeIndex(), editor->handle(), word);
        return;
    }
}

void KolvaApp::showChooseLinkedUniverseModal(uint32_t contextIndex, uint32_t linkedUniverseRoot, uint32_t position,
                                             KolvaWindowHandle notify)
{
    // The linked-universe, alias-target, clone and image-crop openers also pass 0 and post no
    // cancel.
    s_runOpener(m_mainFrame.get(), notify, 0, [&] {
        m_mainFrame->openChooseLinkedUniverseModal(contextIndex, linkedUniverseRoot, position, notify);
    });
}

void KolvaApp::showChooseGraphAliasTargetModal(uint32_t settingIndex, uint32_t aliasParent, uint32_t position,
                                               KolvaWindowHandle notify, uint32_t aliasIndex)
{
    s_runOpener(m_mainFrame.get(), notify, 0, [&] {
        m_mainFrame->openChooseGraphAliasTargetModal(settingIndex, aliasParent, position, notify, aliasIndex);
    });
}

void KolvaApp::showChoosePublishedRevisionModal(uint32_t publishedIndex, uint32_t position, KolvaWindowHandle notify,
                                                uint32_t publishedRevisionIndex)
{
    // Published-revision is one of the kinds with a cancel reply, so a failure posts it to notify.
    s_runOpener(m_mainFrame.get(), notify, WM_KOLVA_MODAL_PUBLISHED_REVISION_CANCEL, [&] {
        m_mainFrame->openChoosePublishedRevisionModal(publishedIndex, position, notify, publishedRevisionIndex);
    });
}

void KolvaApp::showEditorSettingsModal(KolvaWindowHandle notify)
{
    // The session is checked here because s_runOpener checks only the frame.
    if (!m_mainFrame || !m_session)
        return;
    // All values are read inside the lambda, so a throwing session read takes the same
    // cancel-and-tell path as a failing opener.
    s_runOpener(m_mainFrame.get(), notify, WM_KOLVA_MODAL_EDITOR_SETTINGS_CANCEL, [&] {
        KolvaWorkspaceSession& session = *m_session;
        KolvaEditorSettingsValues values;
        const KolvaOwnerSettings owner = session.loadOwnerSettings();
        values.defaultAuthorName = owner.author;
        values.sceneChangeMarker = owner.sceneChangeMarker;
        values.softSceneChangeLines = owner.softSceneChangeLines;
        values.postingSiteBrowserOpenMode = session.browserMode();
        // Theme and UI font come from the in-memory fields set by adoptUiAppearance, not from the
        // session. An empty preset is shown as "default".
        values.themeMode = s_themeNameFromKind(m_themeKind);
        values.uiFontFamily = m_customFontFamily;
        values.uiFontPreset = m_fontPreset.empty() ? "default" : m_fontPreset;
        values.verticalPreviewFontSizePx = static_cast<uint32_t>(session.verticalPreviewFontSizePx());
        // These three font families are read as raw settings by key, next to the typed getters
        // used for sizes and presets.
        values.verticalPreviewFontFamily = session.getSetting("kolva.verticalPreview.fontFamily");
        values.fixedFontFamily = session.getSetting("kolva.editor.fixedFontFamily");
        values.editorFontFamily = session.getSetting("kolva.editor.fontFamily");
        values.verticalPreviewFontPreset = session.verticalPreviewFontPreset();
        values.editorFontSizePx = static_cast<uint32_t>(session.editorFontSizePx());
        values.editorFontPreset = session.editorFontPreset();
        m_mainFrame->openEditorSettingsModal(values, notify);
    });
}

void KolvaApp::showWorkSettingsModal(uint32_t nodeIndex, KolvaWindowHandle notify)
{
    if (!m_mainFrame || !m_session)
        return;
    s_runOpener(m_mainFrame.get(), notify, WM_KOLVA_MODAL_WORK_SETTINGS_CANCEL, [&] {
        const KolvaOutlineNode node = m_session->outlineState()->getNode(nodeIndex);
        // Any node that is not a Works node throws here, so the work-settings cancel is posted and
        // the error is told.
        if (node.kind() != KolvaNodeKind::Works)
            throw std::runtime_error("作品設定は作品エンティティで開いてください。");
        const KolvaWorkSettings settings = m_session->loadWorkSettings(nodeIndex);
        m_mainFrame->openWorkSettingsModal(nodeIndex, node.name(), settings, notify);
    });
}

// Does not use s_runOpener because its cancel carries a payload.
void KolvaApp::showConfirmDialog(const KolvaConfirmDialogRequest& request, KolvaWindowHandle notify)
{
    if (!m_mainFrame)
        return;
    try {
        m_mainFrame->openConfirmDialog(request, notify);
    } catch (const std::exception& e) {
        // The asker keeps its question pending until an answer comes: the cancel tells it.
        if (KolvaWindowBase::s_isWindow(notify)) {
            // The answer carries the request's confirmKind so the asker can tell which question
            // was cancelled. Ownership moves into the posted message.
            auto answer = std::make_unique<KolvaConfirmDialogAnswer>();
            answer->confirmKind = request.confirmKind;
            KolvaWindowBase::s_postMessage(notify, WM_KOLVA_MODAL_CONFIRM_CANCEL, 0,
                                           KolvaMessageParam::fromPayload(std::move(answer)));
        }
        // Uses the member tellAfterEvent rather than the frame-based s_tellAfterEvent used by
        // s_runOpener.
        tellAfterEvent(s_failureText(kDialogFailedText, e), KolvaMessageBoxStyle::Error);
    }
}

void KolvaApp::showCloneNodeOptionsModal(uint32_t revisionIndex, KolvaWindowHandle notify)
{
    s_runOpener(m_mainFrame.get(), notify, 0,
                [&] { m_mainFrame->openCloneNodeOptionsModal(revisionIndex, notify); });
}

void KolvaApp::showImageCropModal(KolvaWindowHandle notify)
{
    s_runOpener(m_mainFrame.get(), notify, 0, [&] { m_mainFrame->openImageCropModal(notify); });
}

void KolvaApp::showImageCropModalForSource(const GUID& mediaId, KolvaWindowHandle notify)
{
    s_runOpener(m_mainFrame.get(), notify, 0, [&] { m_mainFrame->openImageCropSourceModal(mediaId, notify); });
}
