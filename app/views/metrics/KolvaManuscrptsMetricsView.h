// The native side of the side pane's manuscript-metrics tab: it measures the revision that
// holds the main pane's current node on a worker thread and posts the picture to its page,
// and after an editor save of one of that revision's manuscripts posts just that
// manuscript's change, which the page merges.
//
// The class name keeps the spelling every caller uses ("Manuscrpts"); do not correct it.
//
// Worker states (at most one worker per view; requests never wait for it):
//   Idle      no worker handle
//   Running   computingRoot set, run id current
//   Queued    Running with pending set: the newest request replaces an older queued one
//   Idle --request--> Running --request--> Queued
//   Running --DONE--> Idle (result posted, modal closed)
//   Queued --DONE--> Running (result dropped, the queued root measured) or Idle (empty state)
//   Running|Queued --FAILED--> Idle (queue dropped, modal closed, error shown)
// The progress modal belongs to the view from the first request made with reportErrors
// until a result or the empty state is posted, a failure arrives or the start fails; a
// re-run keeps it.
//
// Page protocol (JSON unless noted):
//   page -> view: "ready" (plain), {"type":"clipboard:write-text","requestId","text"},
//     {"type":"menu:request"|"menu:action"} (ignored)
//   view -> page: "ui:theme", "ui:font", "metrics:update", "metrics:manuscript-updated",
//     "metrics:empty" {message}, "clipboard:write-result" {requestId, ok, message}
//
// Threads: UI thread only, except the worker, which touches only its progress object, the
// session through the payload builder, and posts to this view's window.
#pragma once

#include "webview/KolvaWebViewBase.h"

#include "platform/KolvaThreadHandle.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

class KolvaManuscrptsMetricsView : public KolvaWebViewBase {
    Q_OBJECT

public:
    static constexpr uint32_t kNoRoot = 0xFFFFFFFFu;

    static std::unique_ptr<KolvaManuscrptsMetricsView> createInstance(KolvaApp* app, QWidget* parent);
    ~KolvaManuscrptsMetricsView() override;

    intptr_t handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam) override;

    // Shows the metrics of the revision holding the node (kNoRoot outside every revision:
    // the empty state). Nothing when force is false and that revision is already shown.
    // Failures go to a message box when reportErrors, else to the page's empty state.
    void showNode(uint32_t nodeIndex, bool reportErrors, bool force);
    // The editor saved the node's body: posts the manuscript's change when it belongs to the
    // shown revision, or queues a full run while one is under way.
    void onManuscriptSaved(uint32_t nodeIndex);
    // The change of one manuscript of the shown revision, read through the app's session.
    nlohmann::json buildManuscriptUpdatedPayload(uint32_t manuscriptIndex);
    // The vault is closing: waits for a running worker, closes the modal and forgets what
    // was shown, so no job holds the session and no old result reaches the page.
    void closeWorkspace();

    // Posts both families when both are set and a page exists.
    void postFont();
    // "リビジョンの外では計測できません。"
    void postEmpty();

    // The page's font families, set by the side pane before postFont.
    std::string m_fontFamily;
    std::string m_fixedFontFamily;

    // State, for the side pane and tests.
    bool isWorkerRunning() const { return static_cast<bool>(m_worker); }
    bool hasQueuedRun() const { return m_pending; }
    uint64_t workerStartCount() const { return m_workerStarts; }
    uint64_t progressToken() const { return m_progressToken; }
    uint32_t shownRoot() const { return m_shownRoot; }

    // The empty state's text.
    static const char* const kOutsideRevisionMessage;

protected:
    KolvaManuscrptsMetricsView(KolvaApp* app, QWidget* parent);

    void onPageReloading() override;

private:
    void _onReady();
    void _post(const nlohmann::json& payload);
    void _postEmptyWith(const std::string& message);
    void _reapWorker();
    void _requestMetricsUpdate(uint32_t root, bool reportErrors);
    void _beginMetricsUpdateThread(uint32_t root, bool reportErrors);
    void _openProgressModal();
    void _endProgressModal();
    void _onMetricsDone(uint64_t runId, KolvaMessageParam& lParam);
    void _onMetricsFailed(uint64_t runId, KolvaMessageParam& lParam);
    void _joinWorker();
    // A failure the user asked to hear of goes to a box; any other is traced and shown
    // as the page's empty state.
    void _reportFailure(const std::string& text, bool asked);
    void _onClipboardWrite(const nlohmann::json& message);

    KolvaThreadHandle m_worker;
    uint64_t m_progressToken = 0;
    uint32_t m_computingRoot = kNoRoot;
    uint32_t m_pendingRoot = kNoRoot;
    uint32_t m_shownRoot = kNoRoot;
    bool m_pending = false;
    bool m_pendingReportErrors = false;
    bool m_hasShown = false;
    // The page was loaded again after showing a revision: it is measured again on "ready".
    bool m_measureOnReady = false;
    // Whether the running worker was asked for with reportErrors.
    bool m_computingReportErrors = false;
    // Numbers the runs: a DONE or FAILED of a run that is no longer the current one (it was
    // reaped before its message arrived, or the vault closed) is dropped.
    uint64_t m_runId = 0;
    uint64_t m_currentRunId = 0;
    uint64_t m_workerStarts = 0;
};
