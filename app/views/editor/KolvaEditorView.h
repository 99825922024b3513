// The document editor of one workspace pane: a web view over the editor page, and the only
// native party that page talks to. It opens node documents in the page, carries the page's
// saves into the session, takes part in the session's node-edit registry so that at most
// one editor writes a node at a time, serves stored images to the page, performs the
// page's context-menu actions and forwards navigation keys and caret positions to its pane.
//
// Page protocol (plain text messages, fields separated by ":", identifiers lower-case
// without braces):
//   page -> view: "ready", "config ready", "config error", "lock:<id>",
//     "body:<id>:<count>:<text>", "save-if-dirty-result:<request>:<ok|clean|locked|error>:<id>",
//     "unlock:<id>" (typed and undone: the text is the stored one again, the node free for
//     the other editor), the copy of the text the page shows (below),
//     "aside:<id>:<count>:<text>" (text typed
//     against another editor's lock or saved text that the page lets go of unsaved: kept as a
//     note beside the node), "editor-position:<id>:<line>[:<column>]",
//     "vertical-preview-snapshot:<json>",
//     "getUUID:<request>", "media-save-pending:" / "media-save:<request>:<id>:<mime>:<base64>",
//     "media-read:<request>:<id>", "menu:<json>", {"type":"editor:open-search"},
//     "move-prev", "move-next", "web-error:<text>"
//   view -> page: "config:<surface>", "vertical-preview:enabled:<bool>", "open:<id>:<text>",
//     "save", "save-if-dirty:<request>", "save-ok:" / "save-error:" / "save-locked:<id>",
//     "node-locked:" / "node-unlocked:<id>", "node-updated:<id>:<text>", "set-editable:<bool>",
//     "set-dictionaries-json:<json>", "search-result-query:<query>", "getUUID-result:<request>:<id>",
//     "media-save-result:" / "media-save-pending-result:<request>:<ok|error>:<id>",
//     "media-read-result:<request>:ok:<id>:<mime>:<base64>" (or ":error:<id>::"),
//     "draft-resend:<id>", and the JSON "editor:settings", "ui:theme", "proofreading:jump",
//     "editor:restore-position", "editor:system-preview", "editor:paste-text".
//
// The copy of the text (KolvaEditorDraft): the view keeps what the page shows, so that a
// renderer that ends (a logout ends it beside the program, a crash) loses only what had not
// reached the view; the view stores the copy then, or when a quit cannot wait for a silent
// page, if it holds unsaved text and this editor holds the node. The page numbers the
// messages (seq, growing for the page's life):
//   "draft-open:<id>:<seq>" answers every "open:", in order, once the page shows the node:
//     the copy is the text the view sent with the open (line breaks as LF); nothing else
//     counts until the answer to the view's last open has come;
//   "draft-changes:<id>:<seq>:<lengthBefore>:<lengthAfter>:<json>" the changes of the
//     transactions of the last moment (sent at the page's first idle moment from 30 ms after
//     the first, when the frame that shows it is normally on screen; 45 ms after it at the
//     latest), [from, to, inserted, ...] ascending, positions in UTF-16 units of the text
//     before, of the page's own transactions (typing, an undo, a paste, a replace);
//   "draft-base:<id>:<seq>:<text>" the whole text the page shows after it took a text from
//     the vault or another view (another editor's save, a merge): the copy's base moves there,
//     and the page holds nothing unsaved;
//   "draft:<id>:<seq>:<text>" the whole text: after an open that shows the page's own text of
//     the node instead of the view's, and in answer to "draft-resend:<id>", which the view
//     sends once when a message is missing (seq not the next) or does not fit the copy
//     (lengths, ranges, form). The copy stays as it was until then.
//   A save ("body:") flushes the changes before it; the copy holds unsaved text only if the
//   page changed it after that save. The copy keeps the text it grew from (its base: the open,
//   the last save or store, a text taken from elsewhere), and stores into the node unless
//   another editor holds the node or saved it after that base.
//
// Lock states of the current node, per editor (the registry holds them):
//   free -> owned ("lock:" granted: the page has unsaved text) -> free ("body:" saved,
//   "unlock:" when the text is the stored one again, or the editor left the node); or locked-by-other (told "node-locked:") -> free ("node-unlocked:").
//   Text typed while locked by another, or not yet weighed against the text another editor
//   saved meanwhile, is never stored over that text: the page answers a save request with
//   "locked" after handing its copy ("draft:"); a quit keeps that copy as a note beside the
//   node ("「<name>」の競合した編集内容") and goes on, anyone else hears the conflict.
//
// Threads: UI thread only; every registry call and notification happens there.
#pragma once

#include "views/editor/IKolvaEditorBehavior.h"
#include "views/editor/KolvaEditorDraft.h"
#include "webview/KolvaWebViewBase.h"

#include "model/outline/KolvaOutlineNode.h"
#include "platform/KolvaGuid.h"
#include "store/session/IKolvaNodeEditor.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class KolvaEditorView : public KolvaWebViewBase, public IKolvaNodeEditor {
    Q_OBJECT

public:
    // The node waiting to be shown: set by openNode, consumed once the page is ready and
    // holds no unsaved text.
    struct PendingOpen {
        bool active = false;
        uint32_t nodeIndex = kNoNodeIndex;
        GUID nodeId{};
        bool useGivenBody = false; // false: read the body from the session when opening
        std::string body;          // UTF-8
        bool editable = true;
        // Run once the node is open (a search hit or a proofreading finding to show).
        std::function<void()> afterOpen;
    };

    static std::unique_ptr<KolvaEditorView> createInstance(KolvaApp* app, IKolvaEditorBehavior* behavior,
                                                           QWidget* parent, int x, int y, int width, int height);
    ~KolvaEditorView() override;

    intptr_t handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam) override;

    // The kinds whose document the editor page may change.
    static bool s_isEditableKind(uint32_t kind);

    void applyTheme();
    // Posts the body font when a family is set.
    void applyEditorSettings();
    void postTheme();

    // Shows the node (its stored body given by the pane); while this editor holds the lock
    // of its current node, asks the page to save first and opens after "save-ok:".
    void openNode(uint32_t nodeIndex, const GUID& nodeId, const std::string* bodyUtf8, bool editable);
    void openPendingNode();
    // Moves the registry registration (kNoNodeIndex: none).
    void setCurrentNode(uint32_t nodeIndex);
    // The workspace closes (or another vault replaces it): the registration is given back
    // and the node and any pending open are forgotten, so that the next vault's open
    // registers afresh even for the same index.
    void leaveWorkspace();
    // The node, or the node its link finally points to. Raises for an unknown or deleted one.
    uint32_t nodeIndexFromId(const GUID& nodeId) const;
    // Asks the page to save what it holds; the answer goes to notify as
    // WM_KOLVA_SAVE_IF_DIRTY_RESULT, however long the page takes while its renderer runs.
    // False when the page is not ready (nothing to save). A page that stays silent for the
    // page limit is answered unanswered, naming the page (or, when the view knows of no unsaved
    // text, as saved: pages on one renderer fall silent together); one whose renderer has ended
    // (now or meanwhile) is answered with the outcome of storing the view's copy of its text.
    bool saveIfDirty(uint64_t requestId, KolvaWindowHandle notify);
    // Stores this view's copy of the text the user typed and the page has not saved: into the
    // node when this editor holds it, or when nobody holds it and the node still holds the text
    // the copy grew from (the editor claims it again); else (another editor holds it, or saved
    // it after that text) as a note beside it. "" when stored or nothing to store, else the
    // failure.
    std::string storeDraft();
    void sendDictionaries(uint32_t nodeIndex);
    void showSearchQuery(uint32_t nodeIndex, const std::string& query);
    void jumpToProofreadingDiagnostic(uint32_t line, uint32_t endLine, uint32_t focusLine, uint32_t focusColumn,
                                      uint32_t focusEndLine, uint32_t focusEndColumn);
    void restorePosition(uint32_t line, uint32_t column);
    void postEditable(bool editable);
    void postSystemPreview(bool enabled);
    void postPasteText(const std::string& text);
    // "vertical-preview:enabled:<bool>" and "vertical-preview:snapshot-request", posted by the
    // side pane to the main editor page; both raise without a web view.
    void postVerticalPreviewEnabled(bool enabled);
    void requestVerticalPreviewSnapshot();

    // ---- IKolvaNodeEditor ----
    void onNodeLocked(uint32_t nodeIndex) override;
    void onNodeUpdated(uint32_t nodeIndex, const std::string& bodyUtf8) override;
    void onNodeUnlocked(uint32_t nodeIndex) override;

    IKolvaEditorBehavior* behavior() const { return m_behavior; }
    bool pageConfigured() const { return m_pageReady; }
    const PendingOpen& pendingOpen() const { return m_pendingOpen; }
    // The action runs when the waiting open of nodeIndex is done (after the page saved the
    // text it held); false, and nothing kept, when no open of that node waits.
    bool runAfterPendingOpen(uint32_t nodeIndex, std::function<void()> action);
    uint32_t currentNodeIndex() const { return m_currentNodeIndex; }
    const GUID& currentNodeId() const { return m_currentNodeId; }
    uint32_t currentLine() const { return m_currentLine; }
    uint32_t currentColumn() const { return m_currentColumn; }

    // The pane's body font (CSS family list and size), applied by applyEditorSettings.
    std::string m_fontFamily;
    uint32_t m_fontSizePx = 16;
    // Whether the side pane shows its vertical preview now.
    bool m_verticalPreviewEnabled = false;

    // The image types the editor stores: raster images only.
    static bool s_isStorableImageType(std::string_view mimeType);

protected:
    // pageName: the page folder in the resources ("editor"; tests give a scripted one).
    KolvaEditorView(KolvaApp* app, IKolvaEditorBehavior* behavior, QWidget* parent, std::string pageName);

    bool onWebResourceRequested(QWebEngineUrlRequestJob* job) override;
    void onWebMessageReceived(const std::string& text) override;
    bool onAcceleratorKeyPressed(QKeyEvent* event) override;
    bool acceptOwnNavigation(const QUrl& url, bool isMainFrame) const override;
    void onRendererGone() override;
    void onPageReloading() override;
    void onPageSilent() override;
    void focusInEvent(QFocusEvent* event) override;

private:
    void _post(const std::string& text);
    void _postRequired(const std::string& text);
    void _postJsonRequired(const nlohmann::json& payload);
    bool _holdsLock() const;
    void _onConfigReady();
    void _onEditorPosition(const std::string& text);
    void _onVerticalPreviewSnapshot(const std::string& json);
    void _onLock(const std::string& text);
    void _onUnlock(const std::string& text);
    void _onBody(const std::string& text);
    void _afterSave(uint32_t nodeIndex);
    void _onSaveIfDirtyResult(const std::string& text);
    void _onDraft(const std::string& text);
    void _onAside(const std::string& text);
    // The text as a note beside the node; "" when kept (or nothing to keep), else the failure.
    // Nothing for the text the node holds. One conflict keeps one note: the same text of the
    // same node again is kept already, and a later text of the copy that grew from the same
    // text as the last one kept (grewFrom; none for a text the page let go of) goes into that
    // note while the note still holds what was kept.
    std::string _keepAside(uint32_t nodeIndex, const std::string& text, uint64_t charCount,
                           const std::u16string* grewFrom);
    bool _keepInLastNote(const std::string& text, uint64_t charCount, const std::u16string* grewFrom);
    // Whether the view knows of text its page has not saved (the lock held, or a copy).
    bool _holdsUnsavedText() const;
    void _answerAllSaveRequests(bool succeeded, const std::string& message, bool unanswered);
    void _onGetUuid(const std::string& text);
    void _onMediaSave(const std::string& text, bool pending);
    void _onMediaRead(const std::string& text);
    void _onMenu(const std::string& json);
    // Every failure of the view is found in a page's message: told once that is over.
    void _showError(const std::string& text);
    // A save of the node failed with text: told unless the same failure of the same node was
    // told since its last stored save (the page's status line keeps saying 保存失敗 meanwhile).
    void _tellSaveFailure(const GUID& nodeId, const std::string& text);
    // fetchMedia, then the pending attachment files; found false when neither has it.
    struct FoundMedia;
    FoundMedia _findMenuImage(const nlohmann::json& message);
    void _openImageInDefaultApp(const nlohmann::json& message);

    IKolvaEditorBehavior* m_behavior;
    bool m_pageReady = false;
    PendingOpen m_pendingOpen;
    // The open the page shows now (without its body and action): a page loaded again after
    // its renderer ended opens it again.
    PendingOpen m_shownOpen;
    std::unordered_map<uint64_t, KolvaWindowHandle> m_saveIfDirtyRequests;
    // The copy of the text the page shows, kept as it is typed: a renderer that ends (a
    // logout's signal, a crash) loses only what had not reached the view yet.
    KolvaEditorDraft m_draft;
    // The text last kept beside its node, its note, and the text the copy had grown from: the
    // page may hand it again (the node reopened after the note changed the tree), and one note
    // holds it and what the same conflict adds later.
    struct KeptAside {
        GUID nodeId{};
        GUID noteId{};
        std::string text;
        std::optional<std::u16string> grewFrom;
    };
    std::optional<KeptAside> m_keptAside;
    // The save failure last told, until a save of its node is stored.
    struct ToldSaveFailure {
        GUID nodeId{};
        std::string text;
    };
    std::optional<ToldSaveFailure> m_toldSaveFailure;
    uint32_t m_currentNodeIndex = kNoNodeIndex;
    GUID m_currentNodeId{};
    uint32_t m_currentLine = 1;
    uint32_t m_currentColumn = 1;
};
