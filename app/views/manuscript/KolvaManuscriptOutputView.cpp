// The manuscript output view: context payload, run checks, the editors' save wait, the
// job's start and end, and the two open actions.
#include "views/manuscript/KolvaManuscriptOutputView.h"

#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "KolvaThemePalette.h"
#include "KolvaWindowMessages.h"
#include "platform/KolvaDialogs.h"

#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaDebugOutput.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "core/KolvaFailureCause.h"

#include <QWebEngineView>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Prefix passed to s_failureText both for failures inside the worker thread and for exceptions
// thrown while handling window messages.
constexpr const char* kOutputFailedText = "原稿出力に失敗しました。";
// These limits are sent to the page in the context payload and are also used to clamp
// softSceneChangeLines in onRunRequest, so the page and the view apply the same range.
constexpr uint32_t kSoftSceneChangeLinesMin = 0;
constexpr uint32_t kSoftSceneChangeLinesDefault = 2;
constexpr uint32_t kSoftSceneChangeLinesMax = 20;

const char* s_outputTargetKindName(uint32_t kind)
{
    switch (kind) {
    case KolvaNodeKind::ManuscriptsRoot: return "manuscriptsRoot";
    case KolvaNodeKind::ManuscriptsFolder: return "manuscriptsFolder";
    case KolvaNodeKind::Manuscript: return "manuscripts";
    default: return "other";
    }
}

// The member as a 32-bit node index when it is a non-negative integer, else none.
uint32_t s_readJsonNodeIndex(const nlohmann::json& object, const char* key)
{
    // A non-negative JSON integer passes is_number_unsigned; negatives, floats and strings do not.
    // A value at or above kNoNodeIndex is also treated as none rather than truncated.
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned())
        return kNoNodeIndex;
    const uint64_t value = it->get<uint64_t>();
    return value < kNoNodeIndex ? static_cast<uint32_t>(value) : kNoNodeIndex;
}

bool s_readJsonBool(const nlohmann::json& object, const char* key, bool fallback)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// An integer member raised to min and cut to max; a float, a string or nothing gives the
// fallback as it is.
uint32_t s_readJsonIntInRange(const nlohmann::json& object, const char* key, uint32_t fallback, uint32_t min,
                              uint32_t max)
{
    // A negative integer gives min, and an unsigned value is clamped. For pageCharacters, -5 gives
    // 20, 100 gives 80, 50 stays 50, and 3.5 gives the fallback 42. The fallback itself is never
    // clamped.
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return fallback;
    if (!it->is_number_unsigned())
        return min;
    return static_cast<uint32_t>(std::clamp<uint64_t>(it->get<uint64_t>(), min, max));
}

std::string s_readJsonString(const nlohmann::json& object, const char* key, const std::string& fallback)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::string s_readOutputFormat(const nlohmann::json& message)
{
    // Any format other than odt or epub becomes empty, which onRunRequest rejects.
    const std::string format = s_readJsonString(message, "format", {});
    return format == "odt" || format == "epub" ? format : std::string();
}

bool s_isAlive(const KolvaOutlineState& outline, uint32_t index)
{
    // The index is range-checked before isAlive is called, so isAlive only ever sees an index
    // inside the outline.
    return index != kNoNodeIndex && index < outline.nodeCount() && outline.isAlive(index);
}

} // namespace

KolvaManuscriptOutputView::KolvaManuscriptOutputView(KolvaApp* app, QWidget* parent)
    : KolvaSideToolViewBase(app, parent,
                            {.name = "manuscript-output",
                             .label = "MANUSCRIPT OUTPUT",
                             .sendFailedText = "原稿出力ページへ送信できませんでした。",
                             .invalidText = "invalid manuscript output message.",
                             .failureReply = "原稿出力UIメッセージを処理できませんでした。"},
                            {
                                {"manuscript-output:run", [this](const nlohmann::json& message) { onRunRequest(message); }},
                                {"manuscript-output:open-file",
                                 [this](const nlohmann::json& message) { openOutputFile(message); }},
                                {"manuscript-output:open-folder",
                                 [this](const nlohmann::json& message) { openOutputFolder(message); }},
                            })
{
}

std::unique_ptr<KolvaManuscriptOutputView> KolvaManuscriptOutputView::createInstance(KolvaApp* app, QWidget* parent)
{
    std::unique_ptr<KolvaManuscriptOutputView> view(new KolvaManuscriptOutputView(app, parent));
    view->setUpView();
    return view;
}

void KolvaManuscriptOutputView::showContext(uint32_t nodeIndex, const std::string& format)
{
    try {
        // m_format is set before the payload is built, because buildContextPayload copies it into
        // the payload. The payload is built here only to learn the root and target; postContext
        // builds it again from the stored target.
        if (format != "odt" && format != "epub")
            throw std::runtime_error("原稿出力形式が不正です。");
        m_format = format;
        const nlohmann::json payload = buildContextPayload(nodeIndex);
        // The target can differ from nodeIndex. When the selected node is not the root, a folder
        // or a manuscript, the target falls back to the root.
        m_rootNodeIndex = payload["rootNodeIndex"].get<uint32_t>();
        m_targetNodeIndex = payload["targetNodeIndex"].get<uint32_t>();
    } catch (const std::exception& e) {
        s_debugOutput(std::string("\nMANUSCRIPT OUTPUT CONTEXT ERROR!!\n") + e.what() + "\n");
        postEmpty("原稿出力対象を更新できませんでした。");
        return;
    }
    postContext();
}

void KolvaManuscriptOutputView::postContext()
{
    if (!webView())
        return;
    try {
        // Both indices must be known. They stay kNoNodeIndex until a showContext call succeeds.
        if (m_rootNodeIndex == kNoNodeIndex || m_targetNodeIndex == kNoNodeIndex) {
            postEmpty("原稿出力対象のノードが選択されていません。");
            return;
        }
        // The payload is rebuilt on every post rather than cached, so titles, rows and owner
        // settings reflect the tree and settings as they are at posting time.
        _post(buildContextPayload(m_targetNodeIndex));
    } catch (const std::exception& e) {
        s_debugOutput(std::string("\nMANUSCRIPT OUTPUT CONTEXT POST ERROR!!\n") + e.what() + "\n");
        postEmpty("原稿出力対象を更新できませんでした。");
    }
}

nlohmann::json KolvaManuscriptOutputView::buildContextPayload(uint32_t nodeIndex)
{
    KolvaWorkspaceSession* session = m_app->session();
    if (!session)
        throw std::runtime_error("保管庫が開かれていません。");
    KolvaOutlineState* outline = session->outlineState();
    if (!outline || !s_isAlive(*outline, nodeIndex))
        throw std::runtime_error("原稿出力対象のノードが見つかりません。");
    const uint32_t root = outline->manuscriptsRootOf(nodeIndex);
    if (!s_isAlive(*outline, root))
        throw std::runtime_error("原稿出力対象の原稿ルートが見つかりません。");

    struct Row {
        uint32_t nodeIndex;
        uint32_t depth;
        std::string title;
        uint32_t kind;
    };
    // The target starts at the root and becomes the selected node only for the three manuscript
    // kinds.
    uint32_t target = root;
    std::vector<std::string> segments;
    std::vector<Row> rows;
    // One consistent view of the tree for the path and the rows.
    outline->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        const uint32_t kind = nodes[nodeIndex].m_data.m_kind;
        if (kind == KolvaNodeKind::ManuscriptsRoot || kind == KolvaNodeKind::Manuscript ||
            kind == KolvaNodeKind::ManuscriptsFolder)
            target = nodeIndex;
        // Walks parent links from the target, collecting names until it reaches the root, a dead
        // node, an out-of-range index or kNoNodeIndex. For root R, folder F and manuscript M, it
        // collects M, F, R, which the reverse turns into R, F, M.
        for (uint32_t i = target; i != kNoNodeIndex && i < nodes.size() && nodes[i].m_alive;
             i = nodes[i].m_data.m_parent) {
            segments.push_back(nodes[i].m_data.m_name);
            if (i == root)
                break;
        }
        std::reverse(segments.begin(), segments.end());
        // An explicit stack gives a depth-first pre-order walk. Children are pushed in reverse so
        // they pop in their stored order. Every live descendant is visited, but only the root and
        // folder kinds become rows.
        std::vector<std::pair<uint32_t, uint32_t>> stack{{root, 0}};
        while (!stack.empty()) {
            const auto [index, depth] = stack.back();
            stack.pop_back();
            const KolvaOutlineNodeData& node = nodes[index].m_data;
            if (node.m_kind == KolvaNodeKind::ManuscriptsRoot || node.m_kind == KolvaNodeKind::ManuscriptsFolder)
                rows.push_back({index, depth, node.m_name, node.m_kind});
            for (auto it = node.m_children.rbegin(); it != node.m_children.rend(); ++it) {
                if (*it < nodes.size() && nodes[*it].m_alive)
                    stack.push_back({*it, depth + 1});
            }
        }
    });

    nlohmann::json targetRows = nlohmann::json::array();
    for (const Row& row : rows) {
        targetRows.push_back({{"nodeIndex", row.nodeIndex},
                              {"depth", row.depth},
                              {"title", row.title},
                              {"kind", s_outputTargetKindName(row.kind)},
                              {"selected", row.nodeIndex == target}});
    }
    const KolvaOwnerSettings owner = session->loadOwnerSettings();
    // With no vault folder, the publish path is sent as an empty string.
    const std::string publishPath =
        session->vaultFolder().empty() ? std::string() : s_publishFolderPath(session->vaultFolder()).string();
    return {{"type", "manuscript-output:context"},
            {"rootNodeIndex", root},
            {"rootTitle", outline->getNode(root).name()},
            {"targetNodeIndex", target},
            {"targetTitle", outline->getNode(target).name()},
            {"targetPathSegments", segments},
            {"publishPath", publishPath},
            {"format", m_format},
            {"defaultAuthorName", owner.author},
            {"sceneChangeMarker", owner.sceneChangeMarker},
            {"softSceneChangeLines", owner.softSceneChangeLines},
            {"softSceneChangeLinesMin", kSoftSceneChangeLinesMin},
            {"softSceneChangeLinesDefault", kSoftSceneChangeLinesDefault},
            {"softSceneChangeLinesMax", kSoftSceneChangeLinesMax},
            {"targetRows", std::move(targetRows)}};
}

// ---- run ----

void KolvaManuscriptOutputView::onRunRequest(const nlohmann::json& message)
{
    // A busy view rejects a new run before any state changes.
    if (isBusy()) {
        _postError("原稿出力処理を実行中です。");
        return;
    }
    const uint32_t root = s_readJsonNodeIndex(message, "rootNodeIndex");
    const uint32_t target = s_readJsonNodeIndex(message, "targetNodeIndex");
    if (root == kNoNodeIndex || target == kNoNodeIndex) {
        _postError("原稿出力対象が不正です。");
        return;
    }
    // The root must match the one from the last posted context. A page showing an older context is
    // asked to run again instead of writing from a different tree.
    if (root != m_rootNodeIndex) {
        _postError("原稿出力対象が更新されています。もう一度実行してください。");
        return;
    }
    KolvaWorkspaceSession* session = m_app->session();
    KolvaOutlineState* outline = session ? session->outlineState() : nullptr;
    if (!outline || !s_isAlive(*outline, target)) {
        _postError("原稿出力対象が見つかりません。");
        return;
    }
    // The target must sit under the same manuscripts root that the page was shown.
    if (outline->manuscriptsRootOf(target) != root) {
        _postError("原稿出力対象が原稿本文ツリーの外にあります。");
        return;
    }
    m_targetNodeIndex = target;
    const auto found = message.find("options");
    const nlohmann::json options = found != message.end() && found->is_object() ? *found : nlohmann::json::object();
    // The pending request is reset first, so no option from an earlier run survives. Missing or
    // mistyped options take the defaults of a default-constructed request, or the owner settings
    // for the author, marker and soft lines.
    m_pendingRequest = PendingOutputRequest{};
    m_pendingRequest.rootNodeIndex = root;
    m_pendingRequest.targetNodeIndex = target;

    const std::string format = s_readOutputFormat(message);
    if (format.empty()) {
        _postError("原稿出力形式が不正です。");
        return;
    }
    const KolvaOwnerSettings owner = session->loadOwnerSettings();
    PendingOutputRequest& r = m_pendingRequest;
    const PendingOutputRequest defaults;
    r.format = format;
    r.writeHeadings = s_readJsonBool(options, "writeHeadings", defaults.writeHeadings);
    r.groupManuscriptsByFolder = s_readJsonBool(options, "groupManuscriptsByFolder", defaults.groupManuscriptsByFolder);
    r.pageCharacters = s_readJsonIntInRange(options, "pageCharacters", 42, 20, 80);
    r.pageLines = s_readJsonIntInRange(options, "pageLines", 34, 10, 60);
    r.synopsisPlacement = s_readJsonString(options, "synopsisPlacement", defaults.synopsisPlacement);
    r.manuscriptSeparator = s_readJsonString(options, "manuscriptSeparator", defaults.manuscriptSeparator);
    r.mergeDialogueLines = s_readJsonBool(options, "mergeDialogueLines", defaults.mergeDialogueLines);
    r.preserveBlankLines = s_readJsonBool(options, "preserveBlankLines", defaults.preserveBlankLines);
    r.epubVerticalWriting = s_readJsonBool(options, "epubVerticalWriting", defaults.epubVerticalWriting);
    r.rubyPolicy = s_readJsonString(options, "rubyPolicy", defaults.rubyPolicy);
    // An empty author or marker from the page is kept as it is: it is the user's choice.
    r.author = s_readJsonString(options, "author", owner.author);
    r.sceneChangeMarker = s_readJsonString(options, "sceneChangeMarker", owner.sceneChangeMarker);
    r.softSceneChangeLines = s_readJsonIntInRange(options, "softSceneChangeLines", owner.softSceneChangeLines,
                                                  kSoftSceneChangeLinesMin, kSoftSceneChangeLinesMax);

    try {
        // A new request id makes results from earlier save rounds fail the id check in
        // onSaveIfDirtyResult. The call returns how many saves are outstanding; zero starts the
        // output at once.
        ++m_saveRequestId;
        m_pendingSaveCount = m_app->saveEditorsIfDirty(m_saveRequestId, handle());
        if (m_pendingSaveCount == 0)
            _startManuscriptOutput();
    } catch (...) {
        // If saving or starting throws, the pending state is cleared before the exception is
        // rethrown, so no later save result can start a half-set-up run.
        m_pendingSaveCount = 0;
        m_pendingRequest = PendingOutputRequest{};
        throw;
    }
}

void KolvaManuscriptOutputView::onSaveIfDirtyResult(const KolvaSaveIfDirtyResult* result)
{
    if (!result || result->requestId != m_saveRequestId)
        return;
    if (result->succeeded) {
        // Each success counts down, and the last one starts the output. With two dirty editors,
        // the first result leaves 1 and the second reaches 0 and starts.
        if (m_pendingSaveCount > 0 && --m_pendingSaveCount == 0)
            _startManuscriptOutput();
        return;
    }
    // One failed save cancels the whole run. Later successes with the same id then find the count
    // at 0 and start nothing.
    m_pendingSaveCount = 0;
    m_pendingRequest = PendingOutputRequest{};
    _postError(result->message.empty() ? "原稿出力前の保存に失敗しました。" : result->message);
}

void KolvaManuscriptOutputView::_startManuscriptOutput()
{
    // std::exchange takes the request and leaves a default one in its place, so the same request
    // cannot be started twice.
    const PendingOutputRequest request = std::exchange(m_pendingRequest, PendingOutputRequest{});
    m_pendingSaveCount = 0;
    // Any earlier worker is joined before m_workerThread is replaced.
    _joinWorker();
    KolvaWorkspaceSession* session = m_app->session();
    if (!session)
        throw std::runtime_error("保管庫が開かれていません。");
    const KolvaWindowHandle notify = handle();
    // The worker gets copies of the window handle and the request, plus the session pointer. It
    // reports only by posting a window message, and handleMessage receives that message on the UI
    // thread.
    m_workerThread = KolvaApp::startThread([notify, session, request] {
        try {
            auto done = std::make_unique<KolvaManuscriptOutputDone>();
            done->filePath = KolvaManuscriptOutputJob::run(*session, request);
            KolvaWindowBase::s_postMessage(notify, WM_KOLVA_MANUSCRIPT_OUTPUT_DONE, 0,
                                           KolvaMessageParam::fromPayload(std::move(done)));
        } catch (const std::exception& e) {
            KolvaWindowBase::s_postMessage(notify, WM_KOLVA_MANUSCRIPT_OUTPUT_FAILED, 0,
                                           KolvaMessageParam::make<std::string>(s_failureText(kOutputFailedText, e)));
        }
    });
    if (!m_workerThread)
        throw std::runtime_error("原稿出力処理の開始に失敗しました。");
}

void KolvaManuscriptOutputView::waitForJob()
{
    _joinWorker();
    m_pendingSaveCount = 0;
    m_pendingRequest = PendingOutputRequest{};
}

void KolvaManuscriptOutputView::onOutputComplete(KolvaMessageParam& lParam)
{
    // The worker is joined before its result is read, so the thread has finished when the view
    // acts on its outcome.
    _joinWorker();
    const KolvaManuscriptOutputDone* done = lParam.payload<KolvaManuscriptOutputDone>();
    if (!done)
        throw std::runtime_error("原稿出力結果が不正です。");
    // When the written path has no parent folder, the vault's publish folder is used instead.
    fs::path folder = done->filePath.parent_path();
    if (folder.empty() && m_app->session() && !m_app->session()->vaultFolder().empty())
        folder = s_publishFolderPath(m_app->session()->vaultFolder());
    const std::string file = done->filePath.string();
    // The suffix comparison is case-sensitive. Any path not ending in exactly ".epub" gets the ODT
    // message.
    const bool epub = file.size() >= 5 && file.compare(file.size() - 5, 5, ".epub") == 0;
    // These two paths are the only ones the open actions will accept.
    m_lastOutputFile = done->filePath;
    m_lastOutputFolder = folder;
    _post({{"type", "manuscript-output:complete"},
           {"message", epub ? "EPUB出力が完了しました。" : "ODT出力が完了しました。"},
           {"path", file},
           {"filePath", file},
           {"folderPath", folder.string()}});
}

void KolvaManuscriptOutputView::onOutputFailed(KolvaMessageParam& lParam)
{
    _joinWorker();
    const std::string* text = lParam.payload<std::string>();
    _postError(text ? *text : std::string("原稿出力処理に失敗しました。"));
}

// ---- opening what was written ----

// Only the file this view wrote last, and its folder, are opened: the page names which of
// the two it means, never a path of its own choosing.
void KolvaManuscriptOutputView::openOutputFile(const nlohmann::json& message)
{
    const std::string path = s_readJsonString(message, "filePath", {});
    // The requested path must equal the stored path string exactly. An empty path, no earlier
    // output, a different path or a failed open all give the same error.
    if (path.empty() || m_lastOutputFile.empty() || path != m_lastOutputFile.string() ||
        !s_dialogs().openLocalFile(m_lastOutputFile))
        _postError("出力ファイルを開けませんでした。");
}

void KolvaManuscriptOutputView::openOutputFolder(const nlohmann::json& message)
{
    const std::string path = s_readJsonString(message, "folderPath", {});
    if (path.empty() || m_lastOutputFolder.empty() || path != m_lastOutputFolder.string() ||
        !s_dialogs().openLocalFolder(m_lastOutputFolder))
        _postError("出力先フォルダを開けませんでした。");
}

// ---- page and window messages ----

void KolvaManuscriptOutputView::onPageReady()
{
    // With no known target the page is left as it is. A context is posted only after showContext
    // or a run has set the target.
    if (m_targetNodeIndex != kNoNodeIndex)
        postContext();
}

void KolvaManuscriptOutputView::_showErrorBox(const std::string& text)
{
    s_dialogs().messageBox(m_app->mainFrame(), text, KolvaApp::appTitle(), KolvaMessageBoxStyle::Error);
}

intptr_t KolvaManuscriptOutputView::handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam)
{
    // Save results and worker results share one error path. Any exception shows an error box and
    // is also sent to the page. A failure while sending to the page is swallowed so the message
    // still returns 0.
    switch (message) {
    case WM_KOLVA_SAVE_IF_DIRTY_RESULT:
    case WM_KOLVA_MANUSCRIPT_OUTPUT_DONE:
    case WM_KOLVA_MANUSCRIPT_OUTPUT_FAILED:
        try {
            if (message == WM_KOLVA_SAVE_IF_DIRTY_RESULT)
                onSaveIfDirtyResult(lParam.payload<KolvaSaveIfDirtyResult>());
            else if (message == WM_KOLVA_MANUSCRIPT_OUTPUT_DONE)
                onOutputComplete(lParam);
            else
                onOutputFailed(lParam);
        } catch (const std::exception& e) {
            const std::string text = s_failureText(kOutputFailedText, e);
            _showErrorBox(text);
            // The page would otherwise stay busy until the next context.
            try {
                _postError(text);
            } catch (const std::exception&) {
            }
        }
        return 0;
    default:
        return KolvaWebViewBase::handleMessage(message, wParam, lParam);
    }
}
