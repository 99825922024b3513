// The proofreading view: context, run requests, the worker, its results and the jump to a
// finding.
#include "views/manuscript/KolvaProofreadingView.h"

#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "KolvaThemePalette.h"
#include "KolvaWindowMessages.h"
#include "platform/KolvaDialogs.h"

#include "core/KolvaFailureCause.h"
#include "io/KolvaProofreadingRun.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaDebugOutput.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "platform/KolvaUnicode.h"

#include <QWebEngineView>

#include <algorithm>
#include <stdexcept>

namespace {

// The fallback text handed to s_failureText with the caught exception, both by the worker when a
// run throws and by handleMessage when handling a worker message throws.
constexpr const char* kProofreadingFailedText = "校正を実行できませんでした。";

// Gives kNoNodeIndex for a missing member, for a negative or non-integer value and for any value
// at or above kNoNodeIndex, so callers test a single sentinel instead of checking the JSON type
// themselves.
uint32_t s_readNodeIndex(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned())
        return kNoNodeIndex;
    const uint64_t value = it->get<uint64_t>();
    // The comparison is done in 64 bits before narrowing, so a value such as 4294967301 becomes
    // kNoNodeIndex instead of wrapping to 5 and naming a real node.
    return value < kNoNodeIndex ? static_cast<uint32_t>(value) : kNoNodeIndex;
}

// An integer member of 1 or more; 0 when missing or smaller.
uint32_t s_readPosition(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned())
        return 0;
    const uint64_t value = it->get<uint64_t>();
    // A value above UINT32_MAX becomes 0 instead of wrapping, so the caller's "0 means absent"
    // test rejects it along with a missing member.
    return value <= UINT32_MAX ? static_cast<uint32_t>(value) : 0;
}

bool s_isAlive(const KolvaOutlineState& outline, uint32_t index)
{
    // The sentinel and range checks come before isAlive, so isAlive is only asked about an index
    // inside the outline.
    return index != kNoNodeIndex && index < outline.nodeCount() && outline.isAlive(index);
}

} // namespace

// The view registers only its own two page messages; the base adds "ready", the menu messages and
// the page-error traces. An empty failureReply means a handler that throws gets no
// "proofreading:error" answer from the message table.
KolvaProofreadingView::KolvaProofreadingView(KolvaApp* app, QWidget* parent)
    : KolvaSideToolViewBase(app, parent,
                            {.name = "proofreading",
                             .label = "PROOFREADING VIEW",
                             .sendFailedText = "校正ページへ送信できませんでした。",
                             .invalidText = "校正ビューのメッセージ形式が不正です。",
                             .failureReply = {}},
                            {
                                {"proofreading:run", [this](const nlohmann::json& message) { onRunRequest(message); }},
                                {"proofreading:open-diagnostic",
                                 [this](const nlohmann::json& message) { _openDiagnostic(message); }},
                            })
    , m_startThread(&KolvaApp::startThread)
{
}

std::unique_ptr<KolvaProofreadingView> KolvaProofreadingView::createInstance(KolvaApp* app, QWidget* parent)
{
    // The constructor is protected, so this is the way to get a view, and setUpView (background,
    // cursor, browser) always runs on the fully built object.
    std::unique_ptr<KolvaProofreadingView> view(new KolvaProofreadingView(app, parent));
    view->setUpView();
    return view;
}

void KolvaProofreadingView::postContext()
{
    // With no browser yet nothing is posted; onPageReady posts the context once the page reports
    // ready.
    if (!webView())
        return;
    // Each missing piece gets its own "proofreading:empty" text, in order: no root, no vault, then
    // a root or current node that is not alive. Any exception, including a failed _post, is traced
    // and turned into one more empty message; if that post fails too, the exception escapes.
    try {
        if (m_rootNodeIndex == kNoNodeIndex) {
            postEmpty("校正対象の原稿ルートが見つかりません。");
            return;
        }
        KolvaWorkspaceSession* session = m_app->session();
        if (!session) {
            postEmpty("保管庫が開かれていません。");
            return;
        }
        KolvaOutlineState* outline = session->outlineState();
        if (!outline || !s_isAlive(*outline, m_rootNodeIndex) || !s_isAlive(*outline, m_currentNodeIndex)) {
            postEmpty("校正対象のノードが見つかりません。");
            return;
        }
        // A current node outside the root is still sent, with currentInManuscriptsRoot false, so
        // the page can show it but tell the user it cannot be checked there.
        const bool inside = outline->findAncestorOfKind(m_currentNodeIndex, KolvaNodeKind::ManuscriptsRoot) == m_rootNodeIndex;
        _post({{"type", "proofreading:context"},
               {"rootNodeIndex", m_rootNodeIndex},
               {"rootTitle", outline->getNode(m_rootNodeIndex).name()},
               {"currentNodeIndex", m_currentNodeIndex},
               {"currentTitle", outline->getNode(m_currentNodeIndex).name()},
               {"currentInManuscriptsRoot", inside}});
    } catch (const std::exception& e) {
        s_debugOutput(std::string("\nPROOFREADING CONTEXT ERROR!!\n") + e.what() + "\n");
        postEmpty("校正対象を更新できませんでした。");
    }
}

void KolvaProofreadingView::onRunRequest(const nlohmann::json& message)
{
    if (m_rootNodeIndex == kNoNodeIndex) {
        postEmpty("校正対象のノードが選択されていません。");
        return;
    }
    KolvaWorkspaceSession* session = m_app->session();
    if (!session) {
        postEmpty("保管庫が開かれていません。");
        return;
    }
    // A handle that is set but finished belongs to a worker whose result message is still queued;
    // joining it frees m_workerThread for the new run.
    if (m_workerThread) {
        if (!m_workerThread.isFinished()) {
            _postError("校正処理を実行中です。");
            return;
        }
        m_workerThread.join();
    }
    const uint32_t root = s_readNodeIndex(message, "rootNodeIndex");
    const uint32_t target = s_readNodeIndex(message, "targetNodeIndex");
    if (root == kNoNodeIndex || target == kNoNodeIndex) {
        _postError("校正対象が不正です。");
        return;
    }
    // The page may have sent its run before a context change reached it; running against the
    // view's newer root would check a tree the user did not pick, so the user is asked to run
    // again.
    if (root != m_rootNodeIndex) {
        _postError("校正対象が更新されています。もう一度実行してください。");
        return;
    }
    KolvaOutlineState* outline = session->outlineState();
    // The target must be alive and lie under the same ManuscriptsRoot as the request, so a node
    // from another revision or outside the manuscripts tree is refused.
    if (!outline || !s_isAlive(*outline, target) ||
        outline->findAncestorOfKind(target, KolvaNodeKind::ManuscriptsRoot) != root) {
        _postError("校正対象が原稿本文ツリーの外にあります。");
        return;
    }
    KolvaProofreadingOptions options;
    // The vault's scene rules, read through the session under its persistence lock.
    const KolvaOwnerSettings owner = session->loadOwnerSettings();
    // The scene rules always come from the vault's settings. From the page only mergeDialogueLines
    // is taken, and only when it is a boolean; otherwise the default in KolvaProofreadingOptions
    // stays.
    options.sceneChangeMarker = s_u8ToWString(owner.sceneChangeMarker);
    options.softSceneChangeLines = owner.softSceneChangeLines;
    const auto found = message.find("options");
    if (found != message.end() && found->is_object()) {
        const auto merge = found->find("mergeDialogueLines");
        if (merge != found->end() && merge->is_boolean())
            options.mergeDialogueLines = merge->get<bool>();
    }
    _startProofreading(root, target, options);
}

void KolvaProofreadingView::_startProofreading(uint32_t rootNodeIndex, uint32_t targetNodeIndex,
                                               const KolvaProofreadingOptions& options)
{
    KolvaWorkspaceSession* session = m_app->session();
    const KolvaWindowHandle notify = handle();
    // The lambda captures copies of the indices and options and the raw session pointer; the
    // worker reads the session, which is why waitForJob and the base destructor join the thread.
    // It reaches the view only through the window handle, posting a done message with the JSON or
    // a failed message with a text.
    m_workerThread = m_startThread([notify, session, rootNodeIndex, targetNodeIndex, options] {
        try {
            // The result is heap-allocated and moved into the message parameter, so ownership
            // travels with the post to the UI thread.
            auto result = std::make_unique<nlohmann::json>(
                KolvaProofreadingRun::run(session, rootNodeIndex, targetNodeIndex, options));
            KolvaWindowBase::s_postMessage(notify, WM_KOLVA_PROOFREADING_DONE, 0,
                                           KolvaMessageParam::fromPayload(std::move(result)));
        } catch (const std::exception& e) {
            KolvaWindowBase::s_postMessage(notify, WM_KOLVA_PROOFREADING_FAILED, 0,
                                           KolvaMessageParam::make<std::string>(s_failureText(kProofreadingFailedText, e)));
        }
    });
    // The page waits for an answer to its run: a thread that cannot start is one.
    if (!m_workerThread)
        _postError("校正処理の開始に失敗しました。");
}

void KolvaProofreadingView::onProofreadingDone(KolvaMessageParam& lParam)
{
    // The worker has already posted its one message, so this join only waits for the thread to
    // return. A missing payload throws to handleMessage, which shows an error box.
    _joinWorker();
    const nlohmann::json* result = lParam.payload<nlohmann::json>();
    if (!result)
        throw std::runtime_error("校正結果が不正です。");
    _post(*result);
}

void KolvaProofreadingView::onProofreadingFailed(KolvaMessageParam& lParam)
{
    _joinWorker();
    const std::string* text = lParam.payload<std::string>();
    // An empty or missing text falls back to a generic message, so the page's pending run always
    // gets an answer.
    _postError(text && !text->empty() ? *text : std::string("校正処理に失敗しました。"));
}

void KolvaProofreadingView::_openDiagnostic(const nlohmann::json& message)
{
    // Any malformed request is dropped silently: a bad node, a line of 0, any focus coordinate of
    // 0, or no callback set.
    const uint32_t node = s_readNodeIndex(message, "nodeIndex");
    if (node == kNoNodeIndex)
        return;
    const uint32_t line = s_readPosition(message, "line");
    if (line == 0)
        return;
    uint32_t endLine = s_readPosition(message, "endLine");
    if (endLine == 0)
        endLine = line;
    const uint32_t focusLine = s_readPosition(message, "focusLine");
    const uint32_t focusColumn = s_readPosition(message, "focusColumn");
    const uint32_t focusEndLine = s_readPosition(message, "focusEndLine");
    const uint32_t focusEndColumn = s_readPosition(message, "focusEndColumn");
    if (focusLine == 0 || focusColumn == 0 || focusEndLine == 0 || focusEndColumn == 0)
        return;
    if (!m_onOpenDiagnostic)
        return;
    try {
        m_onOpenDiagnostic(node, line, std::max(line, endLine), focusLine, focusColumn, focusEndLine, focusEndColumn);
    } catch (const std::exception& e) {
        // The finding could not be shown: say so where the user clicked.
        if (!_postWebJsonMessage(
                {{"type", "proofreading:error"}, {"message", s_failureText("指摘箇所を表示できませんでした。", e)}}))
            throw;
    }
}

void KolvaProofreadingView::onPageReady()
{
    postContext();
}

intptr_t KolvaProofreadingView::handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam)
{
    // All other messages skip this class and go to KolvaWebViewBase. An exception from either
    // worker-message handler becomes an error box on the main frame, and 0 is still returned.
    if (message != WM_KOLVA_PROOFREADING_DONE && message != WM_KOLVA_PROOFREADING_FAILED)
        return KolvaWebViewBase::handleMessage(message, wParam, lParam);
    try {
        if (message == WM_KOLVA_PROOFREADING_DONE)
            onProofreadingDone(lParam);
        else
            onProofreadingFailed(lParam);
    } catch (const std::exception& e) {
        s_dialogs().messageBox(m_app->mainFrame(), s_failureText(kProofreadingFailedText, e), KolvaApp::appTitle(),
                               KolvaMessageBoxStyle::Error);
    }
    return 0;
}
