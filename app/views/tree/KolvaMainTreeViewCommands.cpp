// The tree's context menu and the commands that finish within the menu call: focusing,
// the link target, copying the node structure, status marks, conversions, adding and
// publishing nodes, deleting, purging, and review-state changes behind the save gate.
// Every command runs on the UI thread; a failure is shown in the error box, after which
// the tree repaints.
#include "views/tree/KolvaMainTreeView.h"

#include "KolvaApp.h"
#include "KolvaWindowMessages.h"
#include "platform/KolvaGuid.h"
#include "model/outline/KolvaFixedNodeId.h"
#include "model/outline/KolvaNameNumber.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaDialogs.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "store/view/KolvaNodeStructureJson.h"
#include "store/view/KolvaTreeRowText.h"

#include <QClipboard>
#include <QGuiApplication>

#include <chrono>
#include <stdexcept>

namespace {

namespace C = KolvaTreeCommand;
namespace K = KolvaNodeKind;

const char* const kNoVault = "保管庫が開かれていません。";

// 100-ns units since 1601-01-01 UTC, the stored form of review times.
int64_t s_fileTimeNow()
{
    constexpr int64_t kEpochDifference = 116444736000000000LL;
    const auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return kEpochDifference + since1970.count() / 100;
}

std::string s_reviewLabel(const std::string& status)
{
    if (status == "ready")
        return "推敲待ち";
    if (status == "reviewed")
        return "推敲済み";
    return "執筆中";
}

} // namespace

std::vector<KolvaTreeMenuItem> KolvaMainTreeView::contextMenuModel(uint32_t row) const
{
    KolvaOutlineState* outline = _outline();
    if (!m_viewState || !outline || row >= _rowCount())
        return {};
    const KolvaOutlineNode node = outline->getNode(m_viewState->row(row).nodeIndex);
    if (node.m_data.m_nodeId == KolvaFixedNodeId::Trash)
        return KolvaTreeContextMenu::buildTrashMenu(node);
    return KolvaTreeContextMenu::buildMainMenu(*outline, _session(), node, m_viewState->hasFocusRoot());
}

void KolvaMainTreeView::showContextMenu(int row, const QPoint& globalPoint)
{
    hideTooltip();
    if (!m_viewState)
        return;
    if (row < 0 || static_cast<size_t>(row) >= _rowCount()) {
        m_viewState->clearSelectedRow();
        update();
        return;
    }
    std::vector<KolvaTreeMenuItem> items;
    uint32_t nodeIndex = kNoNodeIndex;
    try {
        nodeIndex = m_viewState->row(static_cast<size_t>(row)).nodeIndex;
        items = contextMenuModel(static_cast<uint32_t>(row));
    } catch (const std::exception& e) {
        _showError(e.what());
        return;
    }
    if (items.empty())
        return;
    // The secondary highlight shows while the menu is open.
    m_viewState->setSelectedRow(static_cast<uint32_t>(row));
    repaint();
    m_contextMenuOpen = true;
    uint32_t chosen = 0;
    try {
        chosen = m_contextMenuChooser ? m_contextMenuChooser(items, globalPoint)
                                      : KolvaTreeContextMenu::exec(items, globalPoint, this);
    } catch (...) {
        m_contextMenuOpen = false;
        throw;
    }
    m_contextMenuOpen = false;
    const uint32_t low = chosen & 0xFFu;
    if (low < C::FocusNode || low > C::AddLast)
        return;
    runContextCommand(nodeIndex, chosen);
}

void KolvaMainTreeView::runContextCommand(uint32_t nodeIndex, uint32_t command)
{
    try {
        KolvaOutlineState* outline = _outline();
        if (!outline)
            throw std::runtime_error(kNoVault);
        _runCommand(outline->getNode(nodeIndex), command);
    } catch (const std::exception& e) {
        _showError(e.what());
    }
    update();
}

void KolvaMainTreeView::_showInformation(const std::string& text)
{
    if (m_app) {
        m_app->messageBox(text, KolvaMessageBoxStyle::Information);
        return;
    }
    s_dialogs().messageBox(window(), text, KolvaApp::appTitle(), KolvaMessageBoxStyle::Information);
}

void KolvaMainTreeView::_runCommand(const KolvaOutlineNode& node, uint32_t command)
{
    const uint32_t index = node.m_data.m_index;
    const uint32_t low = command & 0xFFu;
    KolvaWorkspaceSession* session = _session();
    KolvaOutlineState* outline = _outline();
    switch (low) {
    case C::FocusNode:
        m_viewState->setFocusRoot(index);
        m_viewState->setCurrentNode(index);
        m_scrollRow = 0;
        clampScroll();
        scrollCurrentRowIntoView();
        return;
    case C::ClearFocus:
        m_viewState->clearFocusRoot();
        clampScroll();
        scrollCurrentRowIntoView();
        return;
    case C::CopyStructure:
        copyNodeStructureJson(index);
        _showInformation("ノード構造JSONをクリップボードへコピーしました。");
        return;
    case C::OutputOdt:
    case C::OutputEpub:
        if (m_app)
            m_app->showManuscriptOutput(index, low == C::OutputOdt ? "odt" : "epub");
        return;
    case C::ExportMarkdown:
        if (m_app)
            m_app->exportNodeAsMarkdown(index);
        return;
    case C::ExportOpml:
        if (m_app)
            m_app->exportNodeAsOpml(index);
        return;
    case C::ExportOpmlWithoutBody:
        if (m_app)
            m_app->exportNodeAsOpmlWithoutBody(index);
        return;
    case C::ShowLinkTarget: {
        // Checked again: the target may have gone while the menu was open.
        const uint32_t target = node.m_data.m_linkTo;
        if (target == kNoNodeIndex || target >= outline->nodeCount() || !outline->isAlive(target))
            throw std::runtime_error("リンク先ノードが見つかりません。");
        if (m_app)
            m_app->selectNode(target, this);
        return;
    }
    case C::PublishRevision:
        _publishRevision(node);
        return;
    case C::Duplicate: {
        if (!session)
            throw std::runtime_error(kNoVault);
        const uint32_t copy = session->duplicateNode(index, KolvaOutlineCloneOptions{}, nullptr);
        selectNodeAndNotify(copy);
        return;
    }
    case C::Delete:
        requestDeleteNode(index);
        return;
    case C::Purge: {
        if (!session)
            throw std::runtime_error(kNoVault);
        KolvaMessageBoxAnswer answer = KolvaMessageBoxAnswer::No;
        const std::string question = "このノードと子孫を完全に削除します。元に戻せません。よろしいですか？";
        answer = m_app ? m_app->messageBox(question, KolvaMessageBoxStyle::WarningYesNo)
                       : s_dialogs().messageBox(window(), question, KolvaApp::appTitle(),
                                                KolvaMessageBoxStyle::WarningYesNo);
        if (answer != KolvaMessageBoxAnswer::Yes)
            return;
        selectNeighbourBeforeRemoval(index);
        session->purge(index);
        scrollCurrentRowIntoView();
        clampScroll();
        return;
    }
    case C::EmptyTrash: {
        if (!session)
            throw std::runtime_error(kNoVault);
        // One bulk: a child that cannot go (an alias outside links into it) keeps them all.
        auto bulk = session->beginBulk();
        for (const uint32_t child : node.children())
            session->purge(child);
        bulk.commit();
        clampScroll();
        return;
    }
    case C::ReviewWriting:
    case C::ReviewReady:
    case C::ReviewReviewed: {
        static const char* const states[] = {"writing", "ready", "reviewed"};
        _requestReviewStatusChange({index}, states[low - C::ReviewWriting]);
        return;
    }
    case C::BulkReviewWriting:
    case C::BulkReviewReady:
    case C::BulkReviewReviewed: {
        static const char* const states[] = {"writing", "ready", "reviewed"};
        _requestBulkReviewStatus(node, states[low - C::BulkReviewWriting]);
        return;
    }
    case C::MemoActive:
    case C::MemoDone:
    case C::MemoRejected:
    case C::MemoCorrected:
    case C::MemoHidden: {
        if (!session)
            throw std::runtime_error(kNoVault);
        static const char* const states[] = {"active", "done", "rejected", "corrected", "hiddenFromAi"};
        KolvaAgentMemoAttribute attribute;
        attribute.status = states[low - C::MemoActive];
        session->setAgentMemoAttribute(index, attribute);
        return;
    }
    case C::AiNotStarted:
    case C::AiStarted:
    case C::AiAnalyzed: {
        if (!session)
            throw std::runtime_error(kNoVault);
        static const char* const states[] = {"", "started", "analyzed"};
        KolvaNodeAiWorkStatus status;
        status.status = states[low - C::AiNotStarted];
        session->setNodeAiWorkStatus(index, status);
        return;
    }
    case C::ConvertNote:
    case C::ConvertManuscript:
    case C::ConvertManuscriptsFolder:
    case C::ConvertGeneric: {
        if (!session)
            throw std::runtime_error(kNoVault);
        static const uint32_t kinds[] = {K::Note, K::Manuscript, K::ManuscriptsFolder, K::Generic};
        session->convertKind(index, kinds[low - C::ConvertNote]);
        return;
    }
    default:
        break;
    }
    if (low >= C::AddFirst && low <= C::AddLast) {
        _addNode(node, command);
        return;
    }
    // The dialogs of the remaining commands (work settings, the published-revision and
    // graph-alias choices, the Narou merge's folder) are opened by the application.
    throw std::runtime_error("この操作はまだ利用できません。");
}

void KolvaMainTreeView::copyNodeStructureJson(uint32_t nodeIndex)
{
    // The whole text exists before the clipboard is touched: a refused copy leaves it as it was.
    const std::string text = s_nodeStructureText(_outline(), nodeIndex);
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        throw std::runtime_error("クリップボードを開けません。");
    clipboard->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void KolvaMainTreeView::_addNode(const KolvaOutlineNode& node, uint32_t command)
{
    KolvaWorkspaceSession* session = _session();
    KolvaOutlineState* outline = _outline();
    if (!session || !outline)
        throw std::runtime_error(kNoVault);
    const uint32_t kind = KolvaTreeContextMenu::kindOfAddCommand(command);
    uint32_t parent = node.m_data.m_index;
    uint32_t position = static_cast<uint32_t>(node.children().size());
    if (command & KolvaTreeCommand::kSiblingFlag) {
        parent = node.m_data.m_parent;
        uint32_t place = 0;
        if (parent == kNoNodeIndex || !childPositionInParent(parent, node.m_data.m_index, &place))
            throw std::runtime_error("このノードには兄弟ノードを追加できません。");
        position = place + 1;
    }
    std::string name = KolvaTreeContextMenu::defaultNodeName(kind);
    if (kind == K::Manuscript)
        name = s_newManuscriptName(outline, parent, position);
    if (name.empty())
        throw std::runtime_error("この操作はまだ利用できません。");
    const KolvaOutlineNodeData record(KolvaNodeType::User, kind, s_newGuid(), false, name);
    const uint32_t added = session->insertChild(parent, record, position);
    selectNodeAndNotify(added);
}

void KolvaMainTreeView::_publishRevision(const KolvaOutlineNode& node)
{
    KolvaWorkspaceSession* session = _session();
    KolvaOutlineState* outline = _outline();
    if (!session || !outline)
        throw std::runtime_error(kNoVault);
    const uint32_t works = outline->findAncestorOfKind(node.m_data.m_index, K::Works);
    if (works == kNoNodeIndex)
        throw std::runtime_error("作品内のリビジョンだけを公開原稿に登録できます。");
    const uint32_t publishedRoot = outline->publishedRootOf(works);
    const uint32_t end = static_cast<uint32_t>(outline->getNode(publishedRoot).children().size());
    selectNodeAndNotify(session->addPublishedRevision(publishedRoot, node.m_data.m_index, end));
}

// ---- Deletion ----

bool KolvaMainTreeView::requestDeleteNode(uint32_t nodeIndex)
{
    KolvaOutlineState* outline = _outline();
    if (!_session() || !outline)
        throw std::runtime_error(kNoVault);
    if (nodeIndex >= outline->nodeCount() || !outline->isAlive(nodeIndex))
        throw std::runtime_error("削除対象ノードが見つかりません。");
    // Registrations at posting sites go with the subtree: ask first.
    size_t registrations = 0;
    std::vector<uint32_t> stack{nodeIndex};
    while (!stack.empty()) {
        const uint32_t index = stack.back();
        stack.pop_back();
        if (!outline->isAlive(index))
            continue;
        const KolvaOutlineNode node = outline->getNode(index);
        if (node.kind() == K::PostingSitePublication)
            ++registrations;
        stack.insert(stack.end(), node.children().begin(), node.children().end());
    }
    if (registrations > 0) {
        const std::string question = "「" + outline->getNode(nodeIndex).name() + "」の投稿登録 " +
                                     s_formatThousands(registrations) +
                                     " 件も削除されます。\n\nこの削除で、投稿サイト側の登録情報も削除されます。よろしいですか？";
        const KolvaMessageBoxAnswer answer =
            m_app ? m_app->messageBox(question, KolvaMessageBoxStyle::WarningYesNo)
                  : s_dialogs().messageBox(window(), question, KolvaApp::appTitle(), KolvaMessageBoxStyle::WarningYesNo);
        if (answer != KolvaMessageBoxAnswer::Yes)
            return false;
    }
    return _moveNodeToTrash(nodeIndex);
}

bool KolvaMainTreeView::_moveNodeToTrash(uint32_t nodeIndex)
{
    KolvaWorkspaceSession* session = _session();
    KolvaOutlineState* outline = _outline();
    if (!session || !outline)
        throw std::runtime_error(kNoVault);
    if (nodeIndex >= outline->nodeCount() || !outline->isAlive(nodeIndex))
        throw std::runtime_error("削除対象ノードが見つかりません。");
    if (!outline->canMoveToTrash(nodeIndex))
        throw std::runtime_error("このノードは削除できません。");
    const bool moved = selectNeighbourBeforeRemoval(nodeIndex);
    session->moveToTrash(nodeIndex);
    scrollCurrentRowIntoView();
    clampScroll();
    update();
    return moved;
}

// ---- Review states and the save gate ----

void KolvaMainTreeView::_requestBulkReviewStatus(const KolvaOutlineNode& node, const std::string& status)
{
    KolvaWorkspaceSession* session = _session();
    KolvaOutlineState* outline = _outline();
    if (!session || !outline)
        throw std::runtime_error(kNoVault);
    const std::vector<uint32_t> manuscripts = outline->listManuscripts(node.m_data.m_index);
    if (manuscripts.empty()) {
        _showInformation("配下に変更対象の原稿がありません。");
        return;
    }
    uint64_t writing = 0, ready = 0, reviewed = 0;
    for (const uint32_t m : manuscripts) {
        const std::string s = session->fetchManuscriptReviewStatus(outline->getNode(m).m_data.m_nodeId).status;
        (s == "ready" ? ready : s == "reviewed" ? reviewed : writing) += 1;
    }
    const std::string question = "「" + node.name() + "」配下の原稿 " + s_formatThousands(manuscripts.size()) +
                                 " 件を「" + s_reviewLabel(status) + "」へ変更します。\n\n現在: 執筆中 " +
                                 s_formatThousands(writing) + " 件 / 推敲待ち " + s_formatThousands(ready) +
                                 " 件 / 推敲済み " + s_formatThousands(reviewed) + " 件\n\nよろしいですか？";
    const KolvaMessageBoxAnswer answer =
        m_app ? m_app->messageBox(question, KolvaMessageBoxStyle::WarningYesNo)
              : s_dialogs().messageBox(window(), question, KolvaApp::appTitle(), KolvaMessageBoxStyle::WarningYesNo);
    if (answer == KolvaMessageBoxAnswer::Yes)
        _requestReviewStatusChange(manuscripts, status);
}

void KolvaMainTreeView::_requestReviewStatusChange(const std::vector<uint32_t>& manuscripts,
                                                   const std::string& status)
{
    if (!m_pendingReviewNodes.empty())
        throw std::runtime_error("原稿レビュー状態の変更準備中です。");
    if (manuscripts.empty())
        throw std::runtime_error("原稿レビュー状態の変更対象がありません。");
    if (status != "writing" && status != "ready" && status != "reviewed")
        throw std::runtime_error("原稿レビュー状態が不正です。");
    m_pendingReviewNodes = manuscripts;
    m_pendingReviewStatus = status;
    ++m_reviewRequestId;
    try {
        m_reviewAwaitedSaves = m_app ? m_app->saveEditorsIfDirty(m_reviewRequestId, handle()) : 0;
    } catch (...) {
        _clearPendingReviewStatus();
        throw;
    }
    if (m_reviewAwaitedSaves == 0)
        _applyPendingReviewStatus();
}

void KolvaMainTreeView::_clearPendingReviewStatus()
{
    m_pendingReviewNodes.clear();
    m_pendingReviewStatus.clear();
    m_reviewAwaitedSaves = 0;
}

void KolvaMainTreeView::_applyPendingReviewStatus()
{
    const std::vector<uint32_t> nodes = std::move(m_pendingReviewNodes);
    const std::string status = std::move(m_pendingReviewStatus);
    _clearPendingReviewStatus();
    KolvaWorkspaceSession* session = _session();
    KolvaOutlineState* outline = _outline();
    if (!session || !outline)
        throw std::runtime_error(kNoVault);
    for (const uint32_t node : nodes) {
        if (node >= outline->nodeCount())
            throw std::out_of_range("node index is out of range.");
        if (!outline->isAlive(node))
            throw std::runtime_error("原稿レビュー状態の変更対象が見つかりません。");
    }
    KolvaManuscriptReviewStatus record;
    record.status = status;
    record.reviewedAt = status == "reviewed" ? s_fileTimeNow() : 0;
    session->setManuscriptReviewStatus(nodes, record);
    update();
}

void KolvaMainTreeView::_onSaveIfDirtyResult(const KolvaSaveIfDirtyResult& result)
{
    if (result.requestId != m_reviewRequestId || m_pendingReviewNodes.empty())
        return;
    if (!result.succeeded) {
        _clearPendingReviewStatus();
        throw std::runtime_error(result.message.empty() ? "原稿レビュー状態を変更する前の本文保存に失敗しました。"
                                                        : result.message);
    }
    if (m_reviewAwaitedSaves > 0)
        --m_reviewAwaitedSaves;
    if (m_reviewAwaitedSaves == 0)
        _applyPendingReviewStatus();
}
