// The tree's context menu and its commands: focusing, the link target, copying the node
// structure, status marks, conversions, adding and publishing nodes (some through the
// application's dialogs, whose replies arrive here), deleting behind the registrations
// confirm dialog, and the review-state changes and Narou merge behind the save gate. The
// long ones hand over to the background jobs (KolvaMainTreeViewJobs.cpp). Every command
// runs on the UI thread; a failure is shown in the error box, after which the tree repaints.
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
#include "webview/KolvaModalRecords.h"
#include "core/KolvaFailureCause.h"

#include <QClipboard>
#include <QGuiApplication>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace {

namespace C = KolvaTreeCommand;
namespace K = KolvaNodeKind;

// Thrown by the commands below whenever the session or the outline is missing; the error box shows
// it.
const char* const kNoVault = "保管庫が開かれていません。";

// 100-ns units since 1601-01-01 UTC, the stored form of review times.
int64_t s_fileTimeNow()
{
    // The offset between the 1601 and 1970 epochs in 100-ns ticks. Adding the Unix-epoch time in
    // the same ticks gives the stored form, so a clock at the Unix epoch returns exactly this
    // constant.
    constexpr int64_t kEpochDifference = 116444736000000000LL;
    // The time is cast to nanoseconds first, so dividing by 100 gives whole 100-ns ticks whatever
    // the system clock's own period is.
    const auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return kEpochDifference + since1970.count() / 100;
}

// Gives the label for a status key, used in the bulk confirmation question. Any value other than
// ready or reviewed, including an empty string, gets the writing label.
std::string s_reviewLabel(const std::string& status)
{
    if (status == "ready")
        return "推敲待ち";
    if (status == "reviewed")
        return "推敲済み";
    return "執筆中";
}

} // namespace

// Reads a fresh copy of the row's node. The fixed trash node gets the trash menu. Every other node
// gets the main menu, which also depends on whether the view state has a focus root. Without a
// view state or outline, or for a row past the end, the result is empty.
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
    // A row outside the visible rows (for example a click below the last row) drops any secondary
    // highlight, so none lingers from an earlier menu.
    if (row < 0 || static_cast<size_t>(row) >= _rowCount()) {
        m_viewState->clearSelectedRow();
        update();
        return;
    }
    std::vector<KolvaTreeMenuItem> items;
    uint32_t nodeIndex = kNoNodeIndex;
    // The node index and the menu model are read before anything is shown. If either read throws,
    // the failure goes to the error box and no menu opens.
    try {
        nodeIndex = m_viewState->row(static_cast<size_t>(row)).nodeIndex;
        items = contextMenuModel(static_cast<uint32_t>(row));
    } catch (const std::exception& e) {
        _showError(s_failureText("メニューを表示できませんでした。", e));
        return;
    }
    if (items.empty())
        return;
    // The secondary highlight shows while the menu is open.
    m_viewState->setSelectedRow(static_cast<uint32_t>(row));
    // This paints at once instead of queuing a paint, so the highlighted row shows before the menu
    // is tracked.
    repaint();
    // The flag is cleared on both the normal and the throwing path, so a chooser or menu that
    // raises cannot leave hover tooltips switched off.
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
    // Only the low byte names the command; higher bits carry flags such as the sibling flag of the
    // add commands. A result whose low byte falls outside FocusNode..AddLast runs nothing, and
    // that includes a dismissed menu.
    const uint32_t low = chosen & 0xFFu;
    if (low < C::FocusNode || low > C::AddLast)
        return;
    // The node index was read before the menu opened. runContextCommand reads the node again, so
    // the command acts on its current state.
    runContextCommand(nodeIndex, chosen);
}

// Takes a fresh node copy from the outline and dispatches on the command. Any exception, including
// the missing-vault one, is shown through kOperationFailedText. The repaint is queued on success
// and on failure alike.
void KolvaMainTreeView::runContextCommand(uint32_t nodeIndex, uint32_t command)
{
    try {
        KolvaOutlineState* outline = _outline();
        if (!outline)
            throw std::runtime_error(kNoVault);
        _runCommand(outline->getNode(nodeIndex), command);
    } catch (const std::exception& e) {
        _showError(s_withoutForeignText(kOperationFailedText, e));
    }
    update();
}

// Goes through the application's message box when there is one. Otherwise it opens the platform
// dialog directly, owned by this window and titled with the application title.
void KolvaMainTreeView::_showInformation(const std::string& text)
{
    if (m_app) {
        m_app->messageBox(text, KolvaMessageBoxStyle::Information);
        return;
    }
    s_dialogs().messageBox(window(), text, KolvaApp::appTitle(), KolvaMessageBoxStyle::Information);
}

// Switches on the low byte, but passes the full command on to _addNode so the sibling flag
// survives. Most cases return; only the add range falls through to the end.
void KolvaMainTreeView::_runCommand(const KolvaOutlineNode& node, uint32_t command)
{
    const uint32_t index = node.m_data.m_index;
    const uint32_t low = command & 0xFFu;
    KolvaWorkspaceSession* session = _session();
    KolvaOutlineState* outline = _outline();
    switch (low) {
    case C::FocusNode:
        // The focus root is set first and then the current node, so the current node is one of the
        // new rows. The scroll goes to the top before clamping, because old row offsets no longer
        // match the narrowed rows.
        m_viewState->setFocusRoot(index);
        m_viewState->setCurrentNode(index);
        m_scrollRow = 0;
        clampScroll();
        scrollCurrentRowIntoView();
        return;
    case C::ClearFocus:
        // The scroll row is kept but clamped to the full rows again, and then the current row is
        // brought into view.
        m_viewState->clearFocusRoot();
        clampScroll();
        scrollCurrentRowIntoView();
        return;
    case C::CopyStructure:
        // copyNodeStructureJson throws on failure, so the information box only shows after a copy
        // that succeeded.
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
        // The node is a copy taken before the menu closed, so the link is checked for none, range
        // and life before the application selects it. This tree is passed as the source.
        if (target == kNoNodeIndex || target >= outline->nodeCount() || !outline->isAlive(target))
            throw std::runtime_error("リンク先ノードが見つかりません。");
        if (m_app)
            m_app->selectNode(target, this);
        return;
    }
    case C::PublishRevision:
        _publishRevision(node);
        return;
    case C::WorkSettings:
        if (m_app)
            m_app->showWorkSettingsModal(index, handle());
        return;
    case C::ChangePublishedRevision:
        _openPublishedRevisionChoice(node);
        return;
    case C::ChangeAliasTarget:
        _openGraphAliasChoice(node);
        return;
    case C::MergeNarou:
        _requestNarouTextMerge(index);
        return;
    case C::Duplicate:
        _duplicate(node);
        return;
    case C::Delete:
        requestDeleteNode(index);
        return;
    case C::Purge:
        _purge(node);
        return;
    case C::EmptyTrash:
        startCleanTrash();
        return;
    case C::ReviewWriting:
    case C::ReviewReady:
    case C::ReviewReviewed: {
        // The index is low - ReviewWriting, from 0 to 2. The three command values must stay
        // consecutive and in this order, or the wrong key (or one past the table) is read.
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
        // The index is low - MemoActive, so the five memo commands must stay consecutive in this
        // order.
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
        // Not started is stored as an empty status string, not as a key of its own.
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
        // The index is low - ConvertNote, so the four conversion commands must stay consecutive in
        // this order.
        static const uint32_t kinds[] = {K::Note, K::Manuscript, K::ManuscriptsFolder, K::Generic};
        session->convertKind(index, kinds[low - C::ConvertNote]);
        return;
    }
    default:
        break;
    }
    // The add commands span a range of low bytes, not single cases, and reach this point through
    // the default branch.
    if (low >= C::AddFirst && low <= C::AddLast)
        _addNode(node, command);
}

// Gives the yes/no warning answer, from the application's box or from the platform dialog when
// there is no application.
KolvaMessageBoxAnswer KolvaMainTreeView::_ask(const std::string& question)
{
    if (m_app)
        return m_app->messageBox(question, KolvaMessageBoxStyle::WarningYesNo);
    return s_dialogs().messageBox(window(), question, KolvaApp::appTitle(), KolvaMessageBoxStyle::WarningYesNo);
}

// A node that is not a revision is copied at once: default options, token 0 for a new progress
// window, and no destination parent, so the copy goes next to the source.
void KolvaMainTreeView::_duplicate(const KolvaOutlineNode& node)
{
    if (!_session())
        throw std::runtime_error(kNoVault);
    const uint32_t index = node.m_data.m_index;
    if (node.kind() != K::Revision) {
        startCloneNode(index, KolvaOutlineCloneOptions{}, 0, kNoNodeIndex, 0);
        return;
    }
    // A revision asks what to take along; the dialog's answer starts the copy.
    _ensureCloneIdle();
    if (m_app)
        m_app->showCloneNodeOptionsModal(index, handle());
}

void KolvaMainTreeView::_purge(const KolvaOutlineNode& node)
{
    if (!_session())
        throw std::runtime_error(kNoVault);
    // Any answer other than Yes, including a closed box, cancels the purge with nothing changed.
    if (_ask("このノードと子孫を完全に削除します。元に戻せません。よろしいですか？") != KolvaMessageBoxAnswer::Yes)
        return;
    // The refusal comes before the current row moves, so a refused purge changes nothing.
    _ensureTrashJobIdle();
    selectNeighbourBeforeRemoval(node.m_data.m_index);
    startDeleteTrashedNode(node.m_data.m_index);
}

// The dialog opens on the published root of the enclosing works, at position 0, with this node as
// the one to change. Its reply comes back to _onPublishedRevisionSubmit with
// publishedRevisionIndex set.
void KolvaMainTreeView::_openPublishedRevisionChoice(const KolvaOutlineNode& node)
{
    KolvaOutlineState* outline = _outline();
    if (!_session() || !outline)
        throw std::runtime_error(kNoVault);
    const uint32_t works = outline->findAncestorOfKind(node.m_data.m_index, K::Works);
    if (works == kNoNodeIndex)
        throw std::runtime_error("作品内の公開原稿だけが公開対象を変更できます。");
    if (m_app)
        m_app->showChoosePublishedRevisionModal(outline->publishedRootOf(works), 0, handle(), node.m_data.m_index);
}

void KolvaMainTreeView::_openGraphAliasChoice(const KolvaOutlineNode& node)
{
    KolvaOutlineState* outline = _outline();
    if (!outline)
        throw std::runtime_error(kNoVault);
    // An alias outside any setting, or a tree without an application, does nothing, and no error
    // is shown.
    const uint32_t setting = outline->findAncestorOfKind(node.m_data.m_index, K::Setting);
    if (setting == kNoNodeIndex || !m_app)
        return;
    // The alias keeps its place; the dialog changes its link.
    const uint32_t parent = node.m_data.m_parent;
    uint32_t place = 0;
    // If the parent is missing or the child is not found in it, position 0 is passed.
    if (parent == kNoNodeIndex || !childPositionInParent(parent, node.m_data.m_index, &place))
        place = 0;
    m_app->showChooseGraphAliasTargetModal(setting, parent, place, handle(), node.m_data.m_index);
}

void KolvaMainTreeView::copyNodeStructureJson(uint32_t nodeIndex)
{
    // The whole text exists before the clipboard is touched: a refused copy leaves it as it was.
    const std::string text = s_nodeStructureText(_outline(), nodeIndex);
    QClipboard* clipboard = QGuiApplication::clipboard();
    // A null clipboard is reported as a failure instead of being dereferenced.
    if (!clipboard)
        throw std::runtime_error("クリップボードを開けません。");
    clipboard->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

// By default the new node is appended as the last child of the node. With the sibling flag it goes
// right after the node in its parent; for example, a node at place 2 gives position 3.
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
    // Three kinds are made by their dialogs, which create the node themselves.
    switch (kind) {
    // Without an enclosing setting, or without an application, the alias add does nothing.
    case K::GraphAlias: {
        const uint32_t setting = outline->findAncestorOfKind(node.m_data.m_index, K::Setting);
        if (setting != kNoNodeIndex && m_app)
            m_app->showChooseGraphAliasTargetModal(setting, parent, position, handle(), kNoNodeIndex);
        return;
    }
    case K::LinkedUniverse:
        if (m_app)
            m_app->showChooseLinkedUniverseModal(node.m_data.m_index, parent, position, handle());
        return;
    case K::PublishedRevision:
        if (m_app)
            m_app->showChoosePublishedRevisionModal(parent, position, handle(), kNoNodeIndex);
        return;
    default:
        break;
    }
    // Manuscripts get a name computed from the parent and position. An empty name, from either
    // source, cancels the add without an error.
    std::string name = KolvaTreeContextMenu::defaultNodeName(kind);
    if (kind == K::Manuscript)
        name = s_newManuscriptName(outline, parent, position);
    if (name.empty())
        return;
    const KolvaOutlineNodeData record(KolvaNodeType::User, kind, s_newGuid(), false, name);
    const uint32_t added = session->insertChild(parent, record, position);
    // The new node becomes current, and the node-selected handler is told.
    selectNodeAndNotify(added);
}

// The revision is registered as the last child of the published root of its works, and the new
// published node becomes current.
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
    // Only one deletion can wait for the confirm dialog at a time; a second request throws instead
    // of replacing the first.
    if (m_pendingDeleteNode != kNoNodeIndex)
        throw std::runtime_error("投稿登録を含むノードの削除確認中です。");
    KolvaConfirmDialogRequest request;
    // A subtree without posting registrations goes straight to the trash, and the result tells
    // whether the current node moved.
    if (!_buildDeleteConfirmation(nodeIndex, request))
        return _moveNodeToTrash(nodeIndex);
    // Registrations at posting sites go with the subtree: the dialog asks first.
    m_pendingDeleteNode = nodeIndex;
    try {
        if (m_app)
            m_app->showConfirmDialog(request, handle());
    } catch (...) {
        m_pendingDeleteNode = kNoNodeIndex;
        throw;
    }
    // False, because the current node does not move until the dialog is confirmed.
    return false;
}

// Returns false when the live subtree holds no posting-site publications. Otherwise it fills the
// request with a summary, details for the first five registrations and a count of the rest, and
// returns true.
bool KolvaMainTreeView::_buildDeleteConfirmation(uint32_t nodeIndex, KolvaConfirmDialogRequest& request)
{
    KolvaWorkspaceSession* session = _session();
    KolvaOutlineState* outline = _outline();
    if (!session || !outline)
        throw std::runtime_error(kNoVault);
    if (nodeIndex >= outline->nodeCount() || !outline->isAlive(nodeIndex))
        throw std::runtime_error("削除対象ノードが見つかりません。");
    // Depth first with later children first: the rows follow this order.
    std::vector<uint32_t> registrations;
    // Children are appended in order and taken from the back, so children A, B, C are visited C
    // first. Dead nodes are skipped together with their children.
    std::vector<uint32_t> stack{nodeIndex};
    while (!stack.empty()) {
        const uint32_t index = stack.back();
        stack.pop_back();
        if (!outline->isAlive(index))
            continue;
        const KolvaOutlineNode node = outline->getNode(index);
        if (node.kind() == K::PostingSitePublication)
            registrations.push_back(index);
        stack.insert(stack.end(), node.children().begin(), node.children().end());
    }
    if (registrations.empty())
        return false;
    request.confirmKind = "delete-posting-site-publication";
    request.title = "投稿登録を含むノードを削除します";
    request.message = "この削除で、投稿サイト側の登録情報も削除されます。よろしいですか？";
    request.primaryButtonLabel = "削除する";
    request.secondaryButtonLabel = "キャンセル";
    request.danger = true;
    request.continueWithProgress = false;
    request.details.push_back({"削除対象", outline->getNode(nodeIndex).name()});
    request.details.push_back({"投稿登録", s_formatThousands(registrations.size()) + " 件"});
    // For example, 7 registrations give 5 detailed entries and an "other" line counting 2. Each
    // detailed entry may add management and reader URL lines.
    constexpr size_t kShown = 5;
    for (size_t i = 0; i < registrations.size() && i < kShown; ++i) {
        const KolvaOutlineNode registration = outline->getNode(registrations[i]);
        const uint32_t site = outline->findAncestorOfKind(registration.m_data.m_index, K::PostingSite);
        const bool siteFound = site != kNoNodeIndex && outline->isAlive(site);
        const uint32_t target = registration.m_data.m_linkTo;
        const bool targetFound = target != kNoNodeIndex && target < outline->nodeCount() && outline->isAlive(target);
        KolvaPostingSitePublication record;
        // The publication record is fetched only when both the site and the linked target are
        // found. Otherwise the default record's state is labelled and no URL lines are added.
        if (siteFound && targetFound)
            record = session->fetchPostingSitePublication(outline->getNode(site).m_data.m_nodeId,
                                                          outline->getNode(target).m_data.m_nodeId);
        const std::string number = s_formatThousands(i + 1);
        request.details.push_back({"登録" + number,
                                   (siteFound ? outline->getNode(site).name().str() : std::string("(投稿サイト不明)")) +
                                       " / " +
                                       (targetFound ? outline->getNode(target).name().str() : std::string("(公開原稿不明)")) +
                                       " / " + s_publicationStateLabel(record.publicationState)});
        if (!record.managementUrl.empty())
            request.details.push_back({"管理URL" + number, record.managementUrl});
        if (!record.readerUrl.empty())
            request.details.push_back({"読者URL" + number, record.readerUrl});
    }
    if (registrations.size() > kShown)
        request.details.push_back(
            {"その他", "ほか " + s_formatThousands(registrations.size() - kShown) + " 件の投稿登録があります。"});
    return true;
}

// Replies of any other confirm kind are ignored. The pending node is cleared before the move, so a
// failed move leaves nothing pending. The progress window for the answer's token is ended on both
// paths.
void KolvaMainTreeView::_onConfirmDialogSubmit(const KolvaConfirmDialogAnswer& answer)
{
    if (answer.confirmKind != "delete-posting-site-publication")
        return;
    const uint32_t node = m_pendingDeleteNode;
    m_pendingDeleteNode = kNoNodeIndex;
    try {
        if (node != kNoNodeIndex)
            _moveNodeToTrash(node);
    } catch (...) {
        if (m_app)
            m_app->endProgressModal(answer.token);
        throw;
    }
    if (m_app)
        m_app->endProgressModal(answer.token);
}

// Checks the session, range, life and whether the trash accepts the node, then selects a neighbour
// before the node leaves the rows. Returns whether the current node moved.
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
    // The current row is scrolled into view first, and then the offset is clamped to the shrunken
    // row count.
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
    // Only Yes goes on to the save gate; any other answer leaves everything as it was.
    if (answer == KolvaMessageBoxAnswer::Yes)
        _requestReviewStatusChange(manuscripts, status);
}

// One change can wait at a time, and only the three status keys are accepted. A new request id
// tells this change's save replies apart from older ones. If no editors need saving, the count is
// 0 and the change is applied at once; if the save request throws, nothing stays pending.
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
    // The pending data is moved out and cleared first, so any throw below leaves no change
    // waiting.
    const std::vector<uint32_t> nodes = std::move(m_pendingReviewNodes);
    const std::string status = std::move(m_pendingReviewStatus);
    _clearPendingReviewStatus();
    KolvaWorkspaceSession* session = _session();
    KolvaOutlineState* outline = _outline();
    if (!session || !outline)
        throw std::runtime_error(kNoVault);
    // Every node is checked before anything is written, so one dead or out-of-range node rejects
    // the whole batch.
    for (const uint32_t node : nodes) {
        if (node >= outline->nodeCount())
            throw std::out_of_range("node index is out of range.");
        if (!outline->isAlive(node))
            throw std::runtime_error("原稿レビュー状態の変更対象が見つかりません。");
    }
    KolvaManuscriptReviewStatus record;
    record.status = status;
    // Only the reviewed status stamps a time; writing and ready store 0.
    record.reviewedAt = status == "reviewed" ? s_fileTimeNow() : 0;
    session->setManuscriptReviewStatus(nodes, record);
    update();
}

// ---- Narou merge behind the save gate ----

void KolvaMainTreeView::_requestNarouTextMerge(uint32_t postingSiteIndex)
{
    // The merge is refused while another merge waits for its saves, while a review change waits,
    // or while any of the three job slots runs.
    if (m_pendingMergeNode != kNoNodeIndex)
        throw std::runtime_error("なろう形式マージの保存待ちです。");
    if (!m_pendingReviewNodes.empty())
        throw std::runtime_error("本文保存待ちの操作が進行中です。");
    _ensureCloneIdle();
    _ensureTrashJobIdle();
    _ensureNarouTextMergeIdle();
    KolvaWorkspaceSession* session = _session();
    KolvaOutlineState* outline = _outline();
    if (!session || !outline)
        throw std::runtime_error(kNoVault);
    if (outline->getNode(postingSiteIndex).kind() != K::PostingSite)
        throw std::runtime_error("なろう形式マージは投稿サイトエンティティから実行してください。");
    std::filesystem::path start = session->importDefaultPath();
    std::error_code ec;
    // The error_code overload is used so a bad stored path does not throw. A path that is not a
    // directory is cleared, so the picker opens without a start folder.
    if (!std::filesystem::is_directory(start, ec))
        start.clear();
    const std::optional<std::filesystem::path> folder = s_dialogs().pickFolder(window(), start);
    // A cancelled picker leaves nothing pending and does not touch the stored default path.
    if (!folder)
        return;
    // The chosen folder becomes the next default before the saves run, so it is kept even if the
    // merge later fails.
    session->setImportDefaultPath(*folder);
    m_pendingMergeNode = postingSiteIndex;
    m_pendingMergeFolder = *folder;
    ++m_mergeRequestId;
    try {
        m_mergeAwaitedSaves = m_app ? m_app->saveEditorsIfDirty(m_mergeRequestId, handle()) : 0;
    } catch (...) {
        _clearPendingNarouTextMerge();
        throw;
    }
    if (m_mergeAwaitedSaves == 0)
        _startPendingNarouTextMerge();
}

void KolvaMainTreeView::_clearPendingNarouTextMerge()
{
    m_pendingMergeNode = kNoNodeIndex;
    m_pendingMergeFolder.clear();
    m_mergeAwaitedSaves = 0;
}

void KolvaMainTreeView::_startPendingNarouTextMerge()
{
    // The node and folder are moved out and cleared before the start, so a refused or failed start
    // leaves no merge pending.
    const uint32_t node = m_pendingMergeNode;
    const std::filesystem::path folder = std::move(m_pendingMergeFolder);
    _clearPendingNarouTextMerge();
    startNarouTextMerge(node, folder);
}

// ---- Dialog replies ----

void KolvaMainTreeView::_onPublishedRevisionSubmit(const KolvaPublishedRevisionAnswer& answer)
{
    KolvaWorkspaceSession* session = _session();
    KolvaOutlineState* outline = _outline();
    if (!session || !outline)
        throw std::runtime_error(kNoVault);
    if (answer.publishedRevisionIndex == kNoNodeIndex) {
        selectNodeAndNotify(
            session->addPublishedRevision(answer.publishedRootIndex, answer.revisionIndex, answer.position));
        return;
    }
    if (outline->getNode(answer.publishedRevisionIndex).kind() != K::PublishedRevision)
        throw std::runtime_error("投稿サイトへ登録する公開原稿を選択してください。");
    session->changePublishedRevision(answer.publishedRevisionIndex, answer.revisionIndex);
    if (m_viewState) {
        m_viewState->setCurrentNode(answer.publishedRevisionIndex);
        scrollCurrentRowIntoView();
    }
}

void KolvaMainTreeView::_onWorkSettingsSubmit(const KolvaWorkSettingsAnswer& answer)
{
    KolvaWorkspaceSession* session = _session();
    if (!session)
        throw std::runtime_error(kNoVault);
    session->saveWorkSettings(answer.workNodeIndex, answer.settings);
}

void KolvaMainTreeView::_onSaveIfDirtyResult(const KolvaSaveIfDirtyResult& result)
{
    // A reply is offered to the merge first; the two gates keep separate ids.
    if (result.requestId == m_mergeRequestId && m_pendingMergeNode != kNoNodeIndex) {
        if (!result.succeeded) {
            _clearPendingNarouTextMerge();
            throw std::runtime_error(result.message.empty() ? "なろう形式マージ前の本文保存に失敗しました。"
                                                            : result.message);
        }
        // Each successful reply counts down one awaited save; with two awaited, the second reply
        // starts the merge. A failed reply drops the pending merge and throws its message, or a
        // default text when the message is empty.
        if (m_mergeAwaitedSaves > 0)
            --m_mergeAwaitedSaves;
        if (m_mergeAwaitedSaves == 0)
            _startPendingNarouTextMerge();
        return;
    }
    // Replies with another request id, or arriving with no review change pending, are ignored.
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
