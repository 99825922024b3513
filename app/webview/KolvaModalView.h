// The modal view: one web page that draws every dialog and progress window of the
// program over a still, blurred picture of the main frame. It keeps one pending token
// per kind and answers a page message only when its token is that kind's pending token,
// so a stale answer, an answer after close or one for another kind changes nothing.
// Answers go to the window that asked, as the kinds' reply messages.
//
// "Hidden" here means parked outside its parent's area rather than QWidget-hidden: the
// browser keeps painting and running animation frames there, which the page needs to
// report that a dialog is ready to be seen, and a dialog appears without a blank frame.
// A progress window must show at once, but a job that ends within 300 ms must never
// flash a dialog: for those first 300 ms (and until the page reports its panel drawn)
// the view covers the page with the frame's sharp picture, the same picture the page
// itself shows then, so even a busy machine never flashes a half-drawn page.
//
// Threads: UI thread only.
#pragma once

#include "webview/KolvaModalRecords.h"
#include "webview/KolvaWebViewBase.h"

#include <QImage>
#include <QRect>

class KolvaWorkspaceSession;

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The kinds in the fixed order that currentToken walks.
enum class KolvaModalKind : int {
    Progress,
    RegisterWord,
    ChooseLinkedUniverse,
    ChooseGraphAliasTarget,
    CloneNodeOptions,
    ChoosePublishedRevision,
    MarkdownExportOptions,
    MarkdownImportOptions,
    ConfirmDialog,
    EditorSettings,
    WorkSettings,
    ImageCrop,
    About,
};
inline constexpr int KOLVA_MODAL_KIND_COUNT = 13;

// "progress", "register-word", … as the page names them.
const char* s_modalKindName(KolvaModalKind kind);

// A work's deadline between FILETIME ticks and the page's UTC text. The first gives ""
// for 0 or less, else "YYYY-MM-DDTHH:MM:SSZ". The second reads six integers
// "%d-%d-%dT%d:%d:%d" (anything after the seconds is ignored; fewer: "日時の形式が不正です。")
// and refuses a field out of range as the system's calendar conversion does.
std::string s_fileTimeToIso8601(int64_t ticks);
int64_t s_iso8601ToFileTime(const std::string& text);

class KolvaModalView : public KolvaWebViewBase {
    Q_OBJECT

public:
    static constexpr const char* kCopyright = "© 2026 Sorvandel の開発者";

    KolvaModalView(KolvaApp* app, QWidget* parent);
    ~KolvaModalView() override;

    // The frame's picture for the next open (a BMP file; empty when it could not be
    // taken, and the dialog then shows without it). Raises the picture's version.
    void setBackgroundBitmap(QByteArray bmp);
    const QByteArray& backgroundBitmap() const { return m_backgroundBitmap; }
    uint64_t backgroundVersion() const { return m_backgroundVersion; }

    // Where the view lies while a modal is up (the frame's client area). With show the
    // view appears at once (progress); otherwise it waits for the page's report.
    void placeOver(const QRect& area, bool show);
    // The frame's client area changed: the view follows it, shown or not.
    void setArea(const QRect& area);
    // Whether a modal is on screen now.
    bool isShownToUser() const { return m_shown; }

    // Open operations; each does nothing while the browser does not exist.
    void openProgress(uint64_t token, const std::string& title, const std::string& text, KolvaWindowHandle notify);
    void openCloneNodeOptions(uint64_t token, uint32_t revisionIndex, KolvaWindowHandle notify);
    void openMarkdownExportOptions(uint64_t token, bool createTimestampRoot, bool syncFolder, bool skipSyncBackup,
                                   const std::string& previousSyncTargetPath, KolvaWindowHandle notify);
    void openMarkdownImportOptions(uint64_t token, KolvaWindowHandle notify);
    void openConfirmDialog(uint64_t token, const KolvaConfirmDialogRequest& request, KolvaWindowHandle notify);
    void openAbout(uint64_t token, KolvaWindowHandle notify);
    // The selection kinds (KolvaModalViewSelection.cpp); each raises its refusal.
    void openRegisterWord(uint64_t token, uint32_t nodeIndex, KolvaWindowHandle notify, const std::string& initialWord);
    void openChooseLinkedUniverse(uint64_t token, uint32_t contextIndex, uint32_t linkedUniverseRoot, uint32_t position,
                                  KolvaWindowHandle notify);
    void openChoosePublishedRevision(uint64_t token, uint32_t publishedIndex, uint32_t position,
                                     KolvaWindowHandle notify, uint32_t publishedRevisionIndex);
    // The ledger tree and graph-alias target (KolvaModalViewGraphAlias.cpp).
    void openChooseGraphAliasTarget(uint64_t token, uint32_t settingIndex, uint32_t aliasParent, uint32_t position,
                                    KolvaWindowHandle notify, uint32_t aliasIndex);
    // Settings (KolvaModalViewSettings.cpp). Texts are UTF-8.
    void openEditorSettings(uint64_t token, const KolvaEditorSettingsValues& values, KolvaWindowHandle notify);
    void openWorkSettings(uint64_t token, uint32_t workIndex, const std::string& workTitle,
                          const KolvaWorkSettings& settings, KolvaWindowHandle notify);
    // The image tool (KolvaModalViewImageCrop.cpp).
    void openImageCrop(uint64_t token, KolvaWindowHandle notify);
    void openImageCropWithSource(uint64_t token, const GUID& mediaId, KolvaWindowHandle notify);

    // Closes whatever is open (no token).
    void close();
    // A quit from outside: the dialog open (any kind but a progress window, which stays with
    // its job) is cancelled as its cancel button would, the window that asked hearing the kind's
    // cancel message, and the view closes. False when no such dialog was open.
    bool cancelDialogs();
    // The first non-zero pending token in kind order; 0 when nothing is open.
    uint64_t currentToken() const;
    uint64_t pendingToken(KolvaModalKind kind) const { return m_tokens[static_cast<int>(kind)]; }
    uint64_t progressToken() const { return pendingToken(KolvaModalKind::Progress); }
    KolvaWindowHandle notifyWindow() const { return m_notifyWindow; }

    // Forwarded progress; callers check that their token is the frame's current one.
    void setProgress(uint64_t token, uint64_t current, uint64_t maximum);
    void setProgressDescription(uint64_t token, const std::string& text);
    // A line of its own under the progress window's text ("modal:progress-notice"), kept
    // while the job reports; the window's next opening starts without one.
    void setProgressNotice(uint64_t token, const std::string& text);
    // Posts the current palette's theme name to the page.
    void applyTheme();

    // Called by close with the token it closed, so the frame can clear its own.
    void setClosedHandler(std::function<void(uint64_t token)> handler) { m_closedHandler = std::move(handler); }

    // The window's area as a BMP file, as it is drawn now (child browsers included);
    // empty when it cannot be had.
    static QByteArray s_captureClientAreaBmp(QWidget* window);


protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool onWebResourceRequested(QWebEngineUrlRequestJob* job) override;
    void onWebMessageReceived(const std::string& text) override;
    bool onAcceleratorKeyPressed(QKeyEvent* event) override;
    // The image tool's "画像を保存": saved where the user picks; any other download is refused.
    bool onDownloadRequested(QWebEngineDownloadRequest* download) override;
    void onRendererGone() override;

private:
    nlohmann::json _openMessage(KolvaModalKind kind, uint64_t token) const;
    void _post(const nlohmann::json& message);
    // The cancel messages of the open kinds that have one, to the window that asked.
    void _postCancels();
    void _clearAllKinds();
    // Tells the asker of each open dialog that has a cancel answer, then closes.
    void _cancelPending();
    void _reveal();
    void _park();
    void _coverPage(bool cover);
    void _onInteractiveReady(uint64_t token);
    bool _handleKindMessage(const std::string& type, const nlohmann::json& message);
    void _submitCloneOptions(const nlohmann::json& message);
    void _submitMarkdownExportOptions(const nlohmann::json& message);
    void _submitMarkdownImportOptions(const nlohmann::json& message);
    void _submitConfirm();
    void _cancelConfirm();
    void _reportKindFailure(KolvaModalKind kind, const std::string& text);
    // Runs action for a message of the kind carrying its pending token; a refusal goes to
    // _reportKindFailure. Anything else is ignored.
    void _guarded(KolvaModalKind kind, uint64_t token, const std::function<void()>& action);
    bool _handleSelectionMessage(const std::string& type, const nlohmann::json& message, uint64_t token);
    void _submitRegisterWord(const nlohmann::json& message);
    void _submitLinkedUniverse(const nlohmann::json& message);
    void _submitPublishedRevision(const nlohmann::json& message);
    bool _handleGraphAliasMessage(const std::string& type, const nlohmann::json& message, uint64_t token);
    void _submitGraphAliasTarget(const nlohmann::json& message);
    bool _handleSettingsMessage(const std::string& type, const nlohmann::json& message, uint64_t token);
    void _submitEditorSettings(const nlohmann::json& message);
    void _sendFontList();
    void _submitWorkSettings(const nlohmann::json& message);
    bool _handleImageCropMessage(const std::string& type, const nlohmann::json& message, uint64_t token);
    bool _serveImageCropSource(QWebEngineUrlRequestJob* job, const std::string& url);
    KolvaWorkspaceSession& _session() const;

    QByteArray m_backgroundBitmap;
    QImage m_backgroundImage;
    // While a progress window waits for its page to draw, the view shows the frame's
    // picture itself, so the first moments are never a blank page.
    bool m_pageCovered = false;
    uint64_t m_backgroundVersion = 0;
    std::array<uint64_t, KOLVA_MODAL_KIND_COUNT> m_tokens{};
    uint32_t m_cloneRevisionIndex = KOLVA_NO_NODE;
    std::string m_confirmKind;
    std::string m_progressTitle;
    std::string m_progressText;
    // The open message of the progress window now up (null when none was opened).
    nlohmann::json m_progressOpen;
    bool m_continueWithProgress = false;
    // Register word: the node the dialog is for and the dictionaries it offered.
    uint32_t m_registerWordNode = KOLVA_NO_NODE;
    std::vector<uint32_t> m_offeredDictionaries;
    // Choose linked universe.
    uint32_t m_currentUniverse = KOLVA_NO_NODE;
    uint32_t m_linkedUniverseRoot = KOLVA_NO_NODE;
    uint32_t m_linkedUniversePosition = 0;
    // Choose published revision.
    uint32_t m_publishedRoot = KOLVA_NO_NODE;
    uint32_t m_publishedRevision = KOLVA_NO_NODE;
    uint32_t m_publishedPosition = 0;
    // Graph-alias target.
    uint32_t m_graphSetting = KOLVA_NO_NODE;
    uint32_t m_graphAliasParent = KOLVA_NO_NODE;
    uint32_t m_graphAlias = KOLVA_NO_NODE;
    uint32_t m_graphPosition = 0;
    // Work settings.
    uint32_t m_workIndex = KOLVA_NO_NODE;
    // Image crop: the vault image served while its token is pending (zero: none).
    GUID m_cropSource;
    KolvaWindowHandle m_notifyWindow = 0;
    QRect m_area;
    bool m_shown = false;
    std::function<void(uint64_t)> m_closedHandler;
};
