// The tree's background jobs: cloning a node or a graph alias, merging Narou-notation text
// into a posting site, emptying the trash and purging one trashed subtree. Each starts once the
// editors have saved and the form pages stored what was typed (the application's save gate),
// then runs on a worker thread started by KolvaApp::startThread while the session is busy and a
// progress window covers the frame; the worker touches only the session and posts its progress
// and its end to the tree's window, where the job is finished on the UI thread.
//
// Threads: everything here on the UI thread except the workers' bodies and the progress
// sinks, which run on the worker and reach the tree only by posting to its handle (a tree
// that is gone makes the post fail and free its payload).
#include "views/tree/KolvaMainTreeView.h"

#include "KolvaApp.h"
#include "KolvaJobProgress.h"
#include "KolvaMainFrame.h"
#include "KolvaWindowMessages.h"
#include "io/import/KolvaNarouTextImporter.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaDebugOutput.h"
#include "platform/KolvaKeepAwake.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "webview/KolvaModalRecords.h"
#include "webview/KolvaModalView.h"
#include "core/KolvaFailureCause.h"

#include <QPointer>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace {

const char* const kNoVault = "保管庫が開かれていません。";

const char* const kCloneTitle = "ノード複製";
const char* const kCloneRunning = "ノード複製処理を実行中です。";
const char* const kCloneFailed = "ノード複製処理に失敗しました。";
const char* const kMergeRunning = "なろう形式マージ処理を実行中です。";
const char* const kMergeFailed = "なろう形式マージ処理に失敗しました。";
const char* const kTrashRunning = "ゴミ箱の完全削除処理を実行中です。";
const char* const kTrashFailed = "ゴミ箱の完全削除処理に失敗しました。";

void s_postFailure(KolvaWindowHandle window, uint32_t message, const char* head, const std::exception& e)
{
    KolvaWindowBase::s_postMessage(window, message, 0, KolvaMessageParam::make<std::string>(s_failureText(head, e)));
}

} // namespace

// ---- Idle checks ----

void KolvaMainTreeView::_ensureIdle(JobSlot& slot, const char* refusal)
{
    if (!slot.thread)
        return;
    // A thread that ended but whose end was not finished here yet still holds the slot:
    // its done message is on its way and will clear the busy flag and the window.
    throw std::runtime_error(refusal);
}

void KolvaMainTreeView::_ensureCloneIdle()
{
    _ensureIdle(m_cloneJob, kCloneRunning);
}

void KolvaMainTreeView::_ensureNarouTextMergeIdle()
{
    _ensureIdle(m_mergeJob, kMergeRunning);
}

void KolvaMainTreeView::_ensureTrashJobIdle()
{
    _ensureIdle(m_trashJob, kTrashRunning);
}

bool KolvaMainTreeView::hasRunningJob() const
{
    return m_cloneJob.thread || m_mergeJob.thread || m_trashJob.thread;
}

// ---- Starting ----

void KolvaMainTreeView::_startJob(JobSlot& slot, const char* running, const char* title, const char* text,
                                  uint64_t givenToken, const char* startFailure, std::function<void()> worker)
{
    _ensureIdle(slot, running);
    if (!_session())
        throw std::runtime_error(kNoVault);
    // The job holds the vault until it ends: what the editors and the form pages hold is stored
    // first, so that nothing typed waits behind it (a quit meanwhile has nothing left to store).
    QPointer<KolvaMainTreeView> self(this);
    auto start = [self, &slot, running, title, text, givenToken, startFailure, worker] {
        if (!self)
            return;
        _ensureIdle(slot, running);
        self->_runJob(slot, title, text, givenToken, startFailure, worker);
    };
    if (!m_app || !slot.savesFirst) {
        start();
        return;
    }
    m_app->runJobAfterEditorsSaved(std::move(start), givenToken);
}

void KolvaMainTreeView::_runJob(JobSlot& slot, const char* title, const char* text, uint64_t givenToken,
                                const char* startFailure, std::function<void()> worker)
{
    KolvaWorkspaceSession* session = _session();
    if (!session)
        throw std::runtime_error(kNoVault);
    // The last picture is what shows while the job runs.
    repaint();
    session->setBusy(true);
    uint64_t token = givenToken;
    if (token == 0 && m_app) {
        try {
            token = m_app->beginProgressModal(title, text, handle());
        } catch (...) {
            session->setBusy(false);
            throw;
        }
    }
    slot.progressToken = token;
    slot.thread = KolvaApp::startThread(std::move(worker));
    if (slot.thread)
        return;
    session->setBusy(false);
    if (m_app)
        m_app->endProgressModal(token);
    slot.progressToken = 0;
    throw std::runtime_error(startFailure);
}

void KolvaMainTreeView::startCloneNode(uint32_t nodeIndex, const KolvaOutlineCloneOptions& options,
                                       uint64_t progressToken, uint32_t destParentIndex, uint32_t position)
{
    _ensureCloneIdle();
    KolvaWorkspaceSession* session = _session();
    const KolvaWindowHandle window = handle();
    _startJob(m_cloneJob, kCloneRunning, kCloneTitle, "選択ノードと子孫を複製しています。", progressToken,
              "ノード複製処理の開始に失敗しました。",
              [session, window, nodeIndex, options, destParentIndex, position] {
                  KolvaJobProgress progress(window, WM_KOLVA_CLONE_PROGRESS, WM_KOLVA_CLONE_PROGRESS_TEXT);
                  try {
                      uint32_t copy = kNoNodeIndex;
                      {
                          auto bulk = session->beginBulk();
                          if (destParentIndex == kNoNodeIndex) {
                              copy = session->duplicateNode(nodeIndex, options, &progress);
                          } else {
                              copy = session->cloneNode(nodeIndex, destParentIndex, position, options, &progress);
                              session->setExpanded(destParentIndex, true);
                          }
                          bulk.commit();
                      }
                      KolvaWindowBase::s_postMessage(window, WM_KOLVA_CLONE_DONE, 0,
                                                     KolvaMessageParam::make<uint32_t>(copy));
                  } catch (const std::exception& e) {
                      s_postFailure(window, WM_KOLVA_CLONE_FAILED, kCloneFailed, e);
                  }
              });
}

void KolvaMainTreeView::startCloneGraphAliasIntoAutoContext(uint32_t aliasIndex, uint32_t destParentIndex,
                                                            uint32_t position, const KolvaOutlineCloneOptions& options)
{
    _ensureCloneIdle();
    KolvaWorkspaceSession* session = _session();
    const KolvaWindowHandle window = handle();
    _startJob(m_cloneJob, kCloneRunning, kCloneTitle, "文脈ノードを作成してリンクノードを複製しています。", 0,
              "リンクノード複製処理の開始に失敗しました。",
              [session, window, aliasIndex, destParentIndex, position, options] {
                  KolvaJobProgress progress(window, WM_KOLVA_CLONE_PROGRESS, WM_KOLVA_CLONE_PROGRESS_TEXT);
                  try {
                      KolvaGraphAutoContextResult result;
                      {
                          auto bulk = session->beginBulk();
                          result = session->cloneGraphAliasIntoAutoContext(aliasIndex, destParentIndex, position,
                                                                           options, &progress);
                          session->setExpanded(destParentIndex, true);
                          session->setExpanded(result.contextIndex, true);
                          bulk.commit();
                      }
                      KolvaWindowBase::s_postMessage(window, WM_KOLVA_CLONE_DONE, 0,
                                                     KolvaMessageParam::make<uint32_t>(result.aliasIndex));
                  } catch (const std::exception& e) {
                      s_postFailure(window, WM_KOLVA_CLONE_FAILED, kCloneFailed, e);
                  }
              });
}

void KolvaMainTreeView::startNarouTextMerge(uint32_t postingSiteIndex, const std::filesystem::path& folder)
{
    _ensureNarouTextMergeIdle();
    KolvaWorkspaceSession* session = _session();
    const KolvaWindowHandle window = handle();
    _startJob(m_mergeJob, kMergeRunning, "小説家になろう形式マージ", "小説家になろう形式のテキストファイルをマージしています。", 0,
              "なろう形式マージ処理の開始に失敗しました。", [session, window, postingSiteIndex, folder] {
                  // A long merge of many files must not be cut short by the machine going to sleep.
                  KolvaKeepAwake awake;
                  KolvaJobProgress progress(window, WM_KOLVA_NAROU_MERGE_PROGRESS,
                                                WM_KOLVA_NAROU_MERGE_PROGRESS_TEXT);
                  try {
                      const auto started = std::chrono::steady_clock::now();
                      std::vector<uint32_t> rewritten =
                          KolvaNarouTextImporter::mergeIntoPostingSite(session, postingSiteIndex, folder, &progress);
                      const double ms =
                          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
                      char line[64];
                      std::snprintf(line, sizeof line, "小説家になろう形式マージ時間：%.3f\n", ms);
                      s_debugOutput(line);
                      // The episodes it rewrote go with the end, so the editors showing them
                      // take the merged text.
                      KolvaWindowBase::s_postMessage(
                          window, WM_KOLVA_NAROU_MERGE_DONE, 0,
                          KolvaMessageParam::make<std::vector<uint32_t>>(std::move(rewritten)));
                  } catch (const std::exception& e) {
                      s_postFailure(window, WM_KOLVA_NAROU_MERGE_FAILED, kMergeFailed, e);
                  }
              });
}

void KolvaMainTreeView::startCleanTrash()
{
    _ensureTrashJobIdle();
    KolvaWorkspaceSession* session = _session();
    const KolvaWindowHandle window = handle();
    _startJob(m_trashJob, kTrashRunning, "ゴミ箱を空にする", "削除済みノードを完全に削除しています。", 0,
              "ゴミ箱を空にする処理の開始に失敗しました。", [session, window] {
                  try {
                      session->emptyTrash();
                      KolvaWindowBase::s_postMessage(window, WM_KOLVA_TRASH_OPERATION_DONE);
                  } catch (const std::exception& e) {
                      s_postFailure(window, WM_KOLVA_TRASH_OPERATION_FAILED, kTrashFailed, e);
                  }
              });
}

void KolvaMainTreeView::startDeleteTrashedNode(uint32_t nodeIndex)
{
    _ensureTrashJobIdle();
    KolvaWorkspaceSession* session = _session();
    const KolvaWindowHandle window = handle();
    _startJob(m_trashJob, kTrashRunning, "完全に削除", "ゴミ箱内のノードを完全に削除しています。", 0,
              "ゴミ箱内ノードの完全削除処理の開始に失敗しました。", [session, window, nodeIndex] {
                  try {
                      session->purge(nodeIndex);
                      KolvaWindowBase::s_postMessage(window, WM_KOLVA_TRASH_OPERATION_DONE);
                  } catch (const std::exception& e) {
                      s_postFailure(window, WM_KOLVA_TRASH_OPERATION_FAILED, kTrashFailed, e);
                  }
              });
}

// ---- Progress and ends ----

void KolvaMainTreeView::_forwardProgress(const JobSlot& slot, const KolvaMessageParam& lParam, bool text)
{
    // Only the job's own window shows it; a window that is no longer current drops it.
    KolvaMainFrame* frame = m_app ? m_app->mainFrame() : nullptr;
    if (slot.progressToken == 0 || !frame || !frame->modalView() || frame->currentModalToken() != slot.progressToken)
        return;
    if (text) {
        if (const auto* description = lParam.payload<std::string>())
            frame->modalView()->setProgressDescription(slot.progressToken, *description);
        return;
    }
    if (const auto* update = lParam.payload<KolvaProgressUpdate>())
        frame->modalView()->setProgress(slot.progressToken, update->current, update->maximum);
}

void KolvaMainTreeView::_finishJob(JobSlot& slot)
{
    // The worker has posted its last message; only its return is left to wait for.
    if (slot.thread)
        slot.thread.join();
    if (KolvaWorkspaceSession* session = _session())
        session->setBusy(false);
    if (m_app)
        m_app->endProgressModal(slot.progressToken);
    slot.progressToken = 0;
}

void KolvaMainTreeView::_finishClone(uint32_t newIndex)
{
    _finishJob(m_cloneJob);
    if (newIndex != kNoNodeIndex && m_viewState)
        selectNodeAndNotify(newIndex);
    update();
}

void KolvaMainTreeView::_finishNarouTextMerge(const std::vector<uint32_t>* rewritten)
{
    _finishJob(m_mergeJob);
    KolvaWorkspaceSession* session = _session();
    if (session && rewritten) {
        // Editors showing a rewritten episode take the merged body (a clean page shows it, a
        // page with unsaved text its conflict bar), so no later save brings the old text back.
        KolvaOutlineState* outline = session->outlineState();
        for (const uint32_t episode : *rewritten) {
            if (!outline || episode >= outline->nodeCount() || !outline->isAlive(episode))
                continue;
            session->nodeEditRegistry().publishBody(episode, session->loadDocument(episode).body);
        }
    }
    if (m_viewState)
        clampScroll();
    update();
}

void KolvaMainTreeView::_finishTrashJob()
{
    _finishJob(m_trashJob);
    if (m_viewState)
        clampScroll();
    update();
}

void KolvaMainTreeView::_onJobFailed(JobSlot& slot, const std::string* text, const char* defaultText)
{
    _finishJob(slot);
    update();
    _showError(text && !text->empty() ? *text : std::string(defaultText));
}

void KolvaMainTreeView::_onCloneOptionsSubmit(const KolvaCloneNodeRequest* request)
{
    if (!request)
        throw std::runtime_error("ノード複製オプションが不正です。");
    KolvaOutlineCloneOptions options;
    options.cloneManuscripts = request->options.cloneManuscripts;
    options.cloneBinder = request->options.cloneBinder;
    options.cloneDescendants = request->options.cloneSetting;
    try {
        startCloneNode(request->nodeIndex, options, request->progressToken, kNoNodeIndex, 0);
    } catch (...) {
        // The options dialog had already become this job's progress window.
        if (m_app)
            m_app->endProgressModal(request->progressToken);
        throw;
    }
}

void KolvaMainTreeView::_joinJobsForDestruction()
{
    // No session is destroyed under a job: a tree that goes while one runs waits for it and
    // gives back what the job held, as its finish would have.
    for (JobSlot* slot : {&m_cloneJob, &m_mergeJob, &m_trashJob}) {
        if (!slot->thread)
            continue;
        slot->thread.join();
        if (KolvaWorkspaceSession* session = _session())
            session->setBusy(false);
        if (m_app)
            m_app->endProgressModal(slot->progressToken);
        slot->progressToken = 0;
    }
}

bool KolvaMainTreeView::_handleJobMessage(uint32_t message, KolvaMessageParam& lParam)
{
    switch (message) {
    case WM_KOLVA_CLONE_PROGRESS:
    case WM_KOLVA_CLONE_PROGRESS_TEXT:
        _forwardProgress(m_cloneJob, lParam, message == WM_KOLVA_CLONE_PROGRESS_TEXT);
        return true;
    case WM_KOLVA_NAROU_MERGE_PROGRESS:
    case WM_KOLVA_NAROU_MERGE_PROGRESS_TEXT:
        _forwardProgress(m_mergeJob, lParam, message == WM_KOLVA_NAROU_MERGE_PROGRESS_TEXT);
        return true;
    case WM_KOLVA_CLONE_DONE: {
        const uint32_t* copy = lParam.payload<uint32_t>();
        _finishClone(copy ? *copy : kNoNodeIndex);
        return true;
    }
    case WM_KOLVA_CLONE_FAILED:
        _onJobFailed(m_cloneJob, lParam.payload<std::string>(), kCloneFailed);
        return true;
    case WM_KOLVA_NAROU_MERGE_DONE:
        _finishNarouTextMerge(lParam.payload<std::vector<uint32_t>>());
        return true;
    case WM_KOLVA_NAROU_MERGE_FAILED:
        _onJobFailed(m_mergeJob, lParam.payload<std::string>(), kMergeFailed);
        return true;
    case WM_KOLVA_TRASH_OPERATION_DONE:
        _finishTrashJob();
        return true;
    case WM_KOLVA_TRASH_OPERATION_FAILED:
        _onJobFailed(m_trashJob, lParam.payload<std::string>(), kTrashFailed);
        return true;
    case WM_KOLVA_MODAL_CLONE_OPTIONS_SUBMIT:
        _onCloneOptionsSubmit(lParam.payload<KolvaCloneNodeRequest>());
        return true;
    default:
        return false;
    }
}
