// The metrics tab's view: requests collapse into one worker and one queued re-run, the
// progress modal follows the requests the user made, and saves post a delta when no
// worker runs.
#include "views/metrics/KolvaManuscrptsMetricsView.h"

#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "KolvaWindowMessages.h"
#include "platform/KolvaClipboard.h"
#include "webview/KolvaModalView.h"

#include "io/metrics/KolvaManuscriptsMetricsPayload.h"
#include "model/outline/IProgress.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaDebugOutput.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "core/KolvaFailureCause.h"

#include <QWebEngineView>

#include <stdexcept>
#include <utility>

namespace {

constexpr const char* kProgressTitle = "原稿メトリクス";
constexpr const char* kProgressText = "構造分析を更新しています。";
// Also the fallback text given to s_failureText for a failed start and for failures while handling
// a result.
constexpr const char* kMetricsFailedText = "構造分析を更新できませんでした。";

// The worker's progress sink: everything it hears goes to the view's window as posts.
class ManuscriptsMetricsProgress : public IProgress {
public:
    explicit ManuscriptsMetricsProgress(KolvaWindowHandle target) : m_target(target) {}

    // The maximum is kept so each later setProgress post carries it; this post also resets the
    // current value to 0.
    void setMaximum(uint64_t maximum) override
    {
        m_maximum = maximum;
        KolvaWindowBase::s_postMessage(m_target, WM_KOLVA_METRICS_PROGRESS, 0,
                                       KolvaMessageParam::make<KolvaProgressUpdate>(KolvaProgressUpdate{0, maximum}));
    }
    void setDescription(const std::string& description) override
    {
        KolvaWindowBase::s_postMessage(m_target, WM_KOLVA_METRICS_PROGRESS_TEXT, 0,
                                       KolvaMessageParam::make<std::string>(description));
    }
    // Every call becomes a post; the UI thread drops it unless the progress modal is still this
    // view's.
    void setProgress(uint64_t current) override
    {
        KolvaWindowBase::s_postMessage(
            m_target, WM_KOLVA_METRICS_PROGRESS, 0,
            KolvaMessageParam::make<KolvaProgressUpdate>(KolvaProgressUpdate{current, m_maximum}));
    }

private:
    KolvaWindowHandle m_target;
    uint64_t m_maximum = 0;
};

// Runs on the worker and ends with exactly one done or failed message whose wParam is runId, so
// the view can drop results of runs it no longer waits for. A non-std exception posts a failure
// with no text, and _onMetricsFailed then uses its generic message.
void s_runMetricsWorker(KolvaWindowHandle target, KolvaWorkspaceSession* session, uint32_t root, uint64_t runId)
{
    ManuscriptsMetricsProgress progress(target);
    try {
        nlohmann::json document = buildManuscriptsMetricsPayload(session, root, &progress);
        KolvaWindowBase::s_postMessage(target, WM_KOLVA_METRICS_DONE, runId,
                                       KolvaMessageParam::make<nlohmann::json>(std::move(document)));
    } catch (const std::exception& e) {
        KolvaWindowBase::s_postMessage(target, WM_KOLVA_METRICS_FAILED, runId,
                                       KolvaMessageParam::make<std::string>(s_failureText(kMetricsFailedText, e)));
    } catch (...) {
        KolvaWindowBase::s_postMessage(target, WM_KOLVA_METRICS_FAILED, runId);
    }
}

} // namespace

const char* const KolvaManuscrptsMetricsView::kOutsideRevisionMessage = "リビジョンの外では計測できません。";

KolvaManuscrptsMetricsView::KolvaManuscrptsMetricsView(KolvaApp* app, QWidget* parent)
    : KolvaWebViewBase(app, parent, "metrics", "metrics")
{
    const KolvaThemePalette* palette = app->currentThemePalette();
    // The background shown until the page paints; this view has no error answer in its table, so a
    // failing handler gets no page reply.
    setBackgroundColor(palette ? palette->color(30) : 0xFFFFFF);
    setMessageTable({
        .label = "METRICS VIEW",
        .invalidText = "invalid metrics message.",
        .ready = [this] { _onReady(); },
        .handlers =
            {
                {"menu:request", nullptr},
                {"menu:action", nullptr},
                {"clipboard:write-text", [this](const nlohmann::json& message) { _onClipboardWrite(message); }},
            },
    });
}

KolvaManuscrptsMetricsView::~KolvaManuscrptsMetricsView()
{
    // The worker reads the session and posts here: it ends before the view does.
    if (m_worker)
        m_worker.join();
}

std::unique_ptr<KolvaManuscrptsMetricsView> KolvaManuscrptsMetricsView::createInstance(KolvaApp* app,
                                                                                       QWidget* parent)
{
    std::unique_ptr<KolvaManuscrptsMetricsView> view(new KolvaManuscrptsMetricsView(app, parent));
    // The view is shown before the browser is set up.
    view->show();
    view->setupWebView();
    return view;
}

// ---- page ----

void KolvaManuscrptsMetricsView::_onReady()
{
    applyPaletteTheme(0xFFFFFF);
    postFont();
    showPageReady();
    // std::exchange reads and clears the flag in one step, so a re-measure asked for by
    // onPageReloading runs once. Its failures are reported as unasked, in the page instead of a
    // box.
    if (!std::exchange(m_measureOnReady, false))
        return;
    try {
        _requestMetricsUpdate(m_shownRoot, false);
    } catch (const std::exception& e) {
        _reportFailure(s_failureText(kMetricsFailedText, e), false);
    }
}

void KolvaManuscrptsMetricsView::onPageReloading()
{
    // A reload loses the figures on the page; when something had been shown, the next ready
    // measures the shown root again.
    m_measureOnReady = m_hasShown;
}

void KolvaManuscrptsMetricsView::_onClipboardWrite(const nlohmann::json& message)
{
    const auto id = message.find("requestId");
    const auto text = message.find("text");
    // A malformed request throws to the message table. A clipboard failure is still answered, with
    // ok false and a message, and requestId is echoed so the page can match the answer to its
    // request.
    if (id == message.end() || !id->is_number_integer() || text == message.end() || !text->is_string())
        throw std::runtime_error("invalid metrics message.");
    nlohmann::json answer = {{"type", "clipboard:write-result"}, {"requestId", *id}, {"ok", true}, {"message", ""}};
    try {
        KolvaClipboard::writeText(this, text->get_ref<const std::string&>());
    } catch (const std::exception& e) {
        answer["ok"] = false;
        answer["message"] = s_failureText("クリップボードにコピーできませんでした。", e);
    }
    _post(answer);
}

void KolvaManuscrptsMetricsView::_post(const nlohmann::json& payload)
{
    // There is no browser check here, unlike the base views; a failed post always throws.
    if (!postReportedJson(payload))
        throw std::runtime_error("原稿メトリクス画面にメッセージを送れませんでした。");
}

void KolvaManuscrptsMetricsView::postFont()
{
    if (!webView() || m_fontFamily.empty() || m_fixedFontFamily.empty())
        return;
    _post({{"type", "ui:font"}, {"fontFamily", m_fontFamily}, {"fixedFontFamily", m_fixedFontFamily}});
}

void KolvaManuscrptsMetricsView::postEmpty()
{
    _postEmptyWith(kOutsideRevisionMessage);
}

void KolvaManuscrptsMetricsView::_postEmptyWith(const std::string& message)
{
    _post({{"type", "metrics:empty"}, {"message", message}});
}

// ---- requests ----

void KolvaManuscrptsMetricsView::showNode(uint32_t nodeIndex, bool reportErrors, bool force)
{
    // Without a vault this throws and is reported like any failure. A kNoRoot root goes through
    // _requestMetricsUpdate, which posts the empty state or queues behind a running worker; a real
    // root goes to _beginMetricsUpdateThread, which queues itself when a worker runs.
    try {
        KolvaWorkspaceSession* session = m_app->session();
        if (!session || !session->outlineState())
            throw std::runtime_error("保管庫が開かれていません。");
        const uint32_t root = session->outlineState()->manuscriptsRootOf(nodeIndex);
        // Selecting another manuscript under the same root does nothing; force re-measures the
        // same root.
        if (!force && m_hasShown && root == m_shownRoot)
            return;
        m_hasShown = true;
        m_shownRoot = root;
        if (root == kNoRoot)
            _requestMetricsUpdate(kNoRoot, reportErrors);
        else
            _beginMetricsUpdateThread(root, reportErrors);
    } catch (const std::exception& e) {
        _reportFailure(s_failureText(kMetricsFailedText, e), reportErrors);
    }
}

void KolvaManuscrptsMetricsView::_reapWorker()
{
    // This joins a worker that has ended even though its result may still be queued;
    // m_currentRunId stays set, so that result is still accepted.
    if (m_worker && m_worker.isFinished()) {
        m_worker.join();
        m_computingRoot = kNoRoot;
    }
}

void KolvaManuscrptsMetricsView::_requestMetricsUpdate(uint32_t root, bool reportErrors)
{
    _reapWorker();
    // While a worker runs, the request is queued and replaces any earlier queued one: at most one
    // re-run is kept, for the latest root. An asked request opens the modal now, so the running
    // worker's progress shows in it.
    if (m_worker) {
        if (reportErrors && m_progressToken == 0)
            _openProgressModal();
        m_pending = true;
        m_pendingRoot = root;
        m_pendingReportErrors = reportErrors;
        return;
    }
    // With no root and no worker, the empty state answers; m_currentRunId is zeroed so any result
    // still queued is dropped.
    if (root == kNoRoot) {
        // Whatever was queued is answered by the empty state too.
        m_pending = false;
        m_pendingRoot = kNoRoot;
        m_pendingReportErrors = false;
        m_currentRunId = 0;
        postEmpty();
        _endProgressModal();
        return;
    }
    _beginMetricsUpdateThread(root, reportErrors);
}

void KolvaManuscrptsMetricsView::_beginMetricsUpdateThread(uint32_t root, bool reportErrors)
{
    _reapWorker();
    if (m_worker) {
        // A worker still running means this request is queued by _requestMetricsUpdate instead.
        _requestMetricsUpdate(root, reportErrors);
        return;
    }
    KolvaWorkspaceSession* session = m_app->session();
    if (!session)
        throw std::runtime_error("保管庫が開かれていません。");
    // A request still queued from a run whose end was reaped early is served by this run.
    reportErrors = reportErrors || (m_pending && m_pendingReportErrors);
    m_pending = false;
    m_pendingRoot = kNoRoot;
    m_pendingReportErrors = false;
    if (reportErrors && m_progressToken == 0)
        _openProgressModal();
    m_computingRoot = root;
    m_computingReportErrors = reportErrors;
    // Each start gets a new id; only the result carrying m_currentRunId is used.
    const uint64_t runId = ++m_runId;
    const KolvaWindowHandle target = handle();
    m_worker = KolvaApp::startThread([target, session, root, runId] { s_runMetricsWorker(target, session, root, runId); });
    // A start that fails closes the modal, clears the run state and throws to the caller's failure
    // report.
    if (!m_worker) {
        m_app->endProgressModal(m_progressToken);
        m_progressToken = 0;
        m_computingRoot = kNoRoot;
        m_currentRunId = 0;
        throw std::runtime_error("原稿メトリクス更新処理の開始に失敗しました。");
    }
    m_currentRunId = runId;
    ++m_workerStarts;
}

void KolvaManuscrptsMetricsView::_openProgressModal()
{
    // The token names this view's modal to the app; progress and closing are done by token.
    m_progressToken = m_app->beginProgressModal(kProgressTitle, kProgressText, handle());
}

void KolvaManuscrptsMetricsView::_endProgressModal()
{
    // Only a modal still ours is closed: one opened since for something else stays.
    if (m_progressToken != 0)
        m_app->endProgressModal(m_progressToken);
    m_progressToken = 0;
}

void KolvaManuscrptsMetricsView::_reportFailure(const std::string& text, bool asked)
{
    // Asked for from a hot key, a tab's click or a page's message: told once that is over.
    if (asked) {
        // An asked-for failure is told with tellAfterEvent, once the current event is over.
        m_app->tellAfterEvent(text, KolvaMessageBoxStyle::Error);
        return;
    }
    // Nobody asked for this run (a save or another view's notice started it): a box after
    // every save would be a nuisance, so the page shows the failure in place of the figures.
    s_debugOutput("\nMETRICS UPDATE ERROR!!\n" + text + "\n");
    // Posting the failure text as the empty state can itself fail; that is only traced, so
    // reporting never throws.
    try {
        if (webView())
            _postEmptyWith(text);
    } catch (const std::exception& e) {
        s_debugOutput(std::string("metrics failure not shown: ") + e.what() + "\n");
    }
}

// ---- saves ----

void KolvaManuscrptsMetricsView::onManuscriptSaved(uint32_t nodeIndex)
{
    // Nothing has been measured, or the shown node lies outside any revision: a save changes
    // nothing on the page.
    if (!m_hasShown || m_shownRoot == kNoRoot)
        return;
    _reapWorker();
    // A run under way, or one whose result is still on its way here, may have read the
    // manuscript before the save: its result would overwrite the delta, so it is measured again.
    if (m_worker || m_currentRunId != 0) {
        // The root is queued again but m_pendingReportErrors is left as it is, so a re-run caused
        // by a save does not open a modal by itself.
        m_pending = true;
        m_pendingRoot = m_shownRoot;
        return;
    }
    try {
        KolvaWorkspaceSession* session = m_app->session();
        KolvaOutlineState* outline = session ? session->outlineState() : nullptr;
        // The index is range-checked before isAlive and getNode are used.
        if (!outline || nodeIndex == kNoNodeIndex || nodeIndex >= outline->nodeCount())
            return;
        // Only an alive Manuscript under the shown root changes the figures; any other saved node
        // is ignored.
        if (!outline->isAlive(nodeIndex) || outline->manuscriptsRootOf(nodeIndex) != m_shownRoot ||
            outline->getNode(nodeIndex).kind() != KolvaNodeKind::Manuscript)
            return;
        // Only the saved manuscript's delta is posted, not a full run. Failures are only traced,
        // since a save should not raise a box.
        _post(buildManuscriptUpdatedPayload(nodeIndex));
    } catch (const std::exception& e) {
        s_debugOutput(std::string("\nMETRICS SAVED DOCUMENT UPDATE ERROR!!\n") + e.what() + "\n");
    }
}

nlohmann::json KolvaManuscrptsMetricsView::buildManuscriptUpdatedPayload(uint32_t manuscriptIndex)
{
    // The :: prefix calls the free function of the same name, not this member.
    return ::buildManuscriptUpdatedPayload(m_app->session(), manuscriptIndex);
}

// ---- worker messages ----

intptr_t KolvaManuscrptsMetricsView::handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam)
{
    switch (message) {
    case WM_KOLVA_METRICS_PROGRESS:
    case WM_KOLVA_METRICS_PROGRESS_TEXT: {
        KolvaMainFrame* frame = m_app->mainFrame();
        // Progress is shown only while the frame's current modal carries this view's token; a late
        // update after the modal closed, or while another modal is up, is dropped.
        if (m_progressToken == 0 || !frame || frame->currentModalToken() != m_progressToken || !frame->modalView())
            return 0;
        // The payload's type tells a numeric update from a description.
        if (const auto* update = lParam.payload<KolvaProgressUpdate>())
            frame->modalView()->setProgress(m_progressToken, update->current, update->maximum);
        else if (const auto* text = lParam.payload<std::string>())
            frame->modalView()->setProgressDescription(m_progressToken, *text);
        return 0;
    }
    case WM_KOLVA_METRICS_DONE:
        _onMetricsDone(wParam, lParam);
        return 0;
    case WM_KOLVA_METRICS_FAILED:
        _onMetricsFailed(wParam, lParam);
        return 0;
    default:
        return KolvaWebViewBase::handleMessage(message, wParam, lParam);
    }
}

void KolvaManuscrptsMetricsView::_joinWorker()
{
    if (m_worker)
        m_worker.join();
    // m_computingRoot is cleared even when there was no worker to join.
    m_computingRoot = kNoRoot;
}

void KolvaManuscrptsMetricsView::_onMetricsDone(uint64_t runId, KolvaMessageParam& lParam)
{
    // A result whose id is not m_currentRunId is dropped: for example after closeWorkspace or an
    // empty-state request zeroed it, or after a newer run took its place.
    if (runId != m_currentRunId) {
        s_debugOutput("metrics result of an earlier run dropped\n");
        return;
    }
    try {
        _joinWorker();
        m_currentRunId = 0;
        // The queued request is copied and cleared before it is served, because
        // _requestMetricsUpdate may queue again. When one was queued, this result is discarded
        // without being posted.
        const bool pending = m_pending;
        const uint32_t pendingRoot = m_pendingRoot;
        const bool pendingReportErrors = m_pendingReportErrors;
        m_pending = false;
        m_pendingRoot = kNoRoot;
        m_pendingReportErrors = false;
        if (pending) {
            // A newer request came while this ran: its result is measured afresh and the
            // modal, when open, stays until that one is posted.
            _requestMetricsUpdate(pendingRoot, pendingReportErrors || m_computingReportErrors);
            return;
        }
        // A missing payload closes the modal and throws into the catch below, which shows a box.
        const nlohmann::json* document = lParam.payload<nlohmann::json>();
        if (!document) {
            _endProgressModal();
            throw std::runtime_error("原稿メトリクス更新結果が不正です。");
        }
        _post(*document);
        _endProgressModal();
    } catch (const std::exception& e) {
        _endProgressModal();
        // Failures here always show a box, whether or not the run was asked for.
        m_app->messageBox(s_failureText(kMetricsFailedText, e), KolvaMessageBoxStyle::Error);
    }
}

void KolvaManuscrptsMetricsView::_onMetricsFailed(uint64_t runId, KolvaMessageParam& lParam)
{
    if (runId != m_currentRunId) {
        s_debugOutput("metrics failure of an earlier run dropped\n");
        return;
    }
    // The failure counts as asked when the run was asked for, a queued request was, or a modal is
    // open. The queued request is then dropped, not retried.
    const bool asked = m_computingReportErrors || (m_pending && m_pendingReportErrors) || m_progressToken != 0;
    _joinWorker();
    m_currentRunId = 0;
    m_pending = false;
    m_pendingRoot = kNoRoot;
    m_pendingReportErrors = false;
    _endProgressModal();
    const std::string* text = lParam.payload<std::string>();
    // A failure with no payload or an empty text falls back to a generic message.
    _reportFailure(text && !text->empty() ? *text : std::string("原稿メトリクス更新処理に失敗しました。"), asked);
}

void KolvaManuscrptsMetricsView::closeWorkspace()
{
    // The join happens before the state is reset, so no worker still reads the closed vault. With
    // m_hasShown cleared, the next showNode measures anew even for the same root.
    _joinWorker();
    // A result still queued for this view belongs to the closed vault.
    m_currentRunId = 0;
    m_pending = false;
    m_pendingRoot = kNoRoot;
    m_pendingReportErrors = false;
    m_computingReportErrors = false;
    m_hasShown = false;
    m_shownRoot = kNoRoot;
    _endProgressModal();
}
