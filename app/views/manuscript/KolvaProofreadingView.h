// The native side of the proofreading tab of the side pane: it tells the page which
// manuscripts it may check (a revision's ManuscriptsRoot and the main pane's current node),
// runs the checker over the chosen subtree on a worker, hands the findings to the page and
// forwards a clicked finding to the main pane, which opens the node in its editor at the
// finding.
//
// Page protocol (JSON texts with a "type", except the plain "ready"):
//   page -> view: "ready", "proofreading:run" {rootNodeIndex, targetNodeIndex, options
//     {mergeDialogueLines}}, "proofreading:open-diagnostic" {nodeIndex, line, endLine,
//     focusLine, focusColumn, focusEndLine, focusEndColumn}, "menu:request" / "menu:action"
//   view -> page: "proofreading:context" {rootNodeIndex, rootTitle, currentNodeIndex,
//     currentTitle, currentInManuscriptsRoot}, "proofreading:empty" {message},
//     "proofreading:error" {message}, "proofreading:update" (KolvaProofreadingRun),
//     "ui:font", "ui:theme"
//
// One run at a time: idle -> running (m_workerThread held) -> (done or failed message:
// thread joined) -> idle; a request while running is refused.
//
// Threads: UI thread only; the worker reaches the view only by its two posted messages.
#pragma once

#include "views/manuscript/KolvaSideToolViewBase.h"

#include "model/outline/KolvaOutlineNode.h"
#include "model/text/KolvaProofreadingChecker.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class KolvaProofreadingView : public KolvaSideToolViewBase {
    Q_OBJECT

public:
    // nodeIndex, line, endLine, focusLine, focusColumn, focusEndLine, focusEndColumn.
    using OpenDiagnostic = std::function<void(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)>;
    // How a worker is started; tests replace it to see a start that fails.
    using ThreadStarter = std::function<KolvaThreadHandle(std::function<void()>)>;

    static std::unique_ptr<KolvaProofreadingView> createInstance(KolvaApp* app, QWidget* parent);

    intptr_t handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam) override;

    void postContext();

    // The context, set from outside (the side pane and the frame).
    uint32_t m_rootNodeIndex = kNoNodeIndex;
    uint32_t m_currentNodeIndex = kNoNodeIndex;
    OpenDiagnostic m_onOpenDiagnostic;
    ThreadStarter m_startThread;

    bool isRunning() const { return static_cast<bool>(m_workerThread); }

protected:
    KolvaProofreadingView(KolvaApp* app, QWidget* parent);
    void onPageReady() override;

private:
    void onRunRequest(const nlohmann::json& message);
    void _startProofreading(uint32_t rootNodeIndex, uint32_t targetNodeIndex, const KolvaProofreadingOptions& options);
    void _openDiagnostic(const nlohmann::json& message);
    void onProofreadingDone(KolvaMessageParam& lParam);
    void onProofreadingFailed(KolvaMessageParam& lParam);
};
