/*
 * Builds the tree's context menus as a plain tree of KolvaTreeMenuItem values (commands,
 * separators and submenus), choosing entries from the node's kind, its stored review or AI state
 * and what the outline allows, and turns that tree into a QMenu only inside exec, which returns
 * the chosen command id. All "add" commands come from the single kAddEntries table, which ties a
 * node kind to a command id and a default name; addItem, kindOfAddCommand and defaultNodeName each
 * read it in the matching direction. Sibling variants OR a flag into the id, and kindOfAddCommand
 * masks it back off. find and findText search the built tree depth-first so a caller can map a
 * returned id or a text back to its item.
 */
#include "views/tree/KolvaTreeContextMenu.h"

#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineNode.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <QAction>
#include <QMenu>

namespace {

using Item = KolvaTreeMenuItem;
namespace C = KolvaTreeCommand;
namespace K = KolvaNodeKind;

// Commands default to enabled and unchecked. Id 0 marks placeholders: find never matches it, and
// exec also returns 0 when nothing is chosen.
Item s_command(uint32_t id, std::string text, bool enabled = true, bool checked = false)
{
    Item item;
    item.id = id;
    item.text = std::move(text);
    item.enabled = enabled;
    item.checked = checked;
    return item;
}

Item s_separator()
{
    Item item;
    item.type = Item::Type::Separator;
    return item;
}

// Disabling a submenu also disables each direct child, so a child stays enabled only when both it
// and the submenu are. Grandchildren are not touched.
Item s_submenu(std::string text, bool enabled, std::vector<Item> children)
{
    Item item;
    item.type = Item::Type::Submenu;
    item.text = std::move(text);
    item.enabled = enabled;
    for (Item& child : children)
        child.enabled = child.enabled && enabled;
    item.children = std::move(children);
    return item;
}

struct AddEntry {
    uint32_t kind;
    uint32_t id;
    const char* text;
    const char* name; // empty: a dialog or a numbered name
};

// Each kind and each id appears once, so the first-match lookups below are unambiguous. The ids 38
// to 53 all fit in the low byte that kindOfAddCommand compares.
const AddEntry kAddEntries[] = {
    {K::Generic, 38, "ノードを追加", "新規ノード"},
    {K::Note, 39, "メモを追加", "新規メモ"},
    {K::Works, 40, "新規作品を追加", "新規作品"},
    {K::Universe, 41, "新規ユニバースを追加", "新規ユニバース"},
    {K::LedgerCategory, 42, "新規カテゴリーを追加", "新規カテゴリー"},
    {K::LedgerEntity, 43, "新規原本を追加", "新規原本"},
    {K::GraphContext, 44, "新規文脈を追加", "新規文脈"},
    {K::GraphAlias, 45, "新規リンクノードを追加", ""},
    {K::LinkedUniverse, 46, "新規採用世界観を追加", ""},
    {K::Revision, 47, "新規リビジョンを追加", "新しいリビジョン"},
    {K::ManuscriptsFolder, 48, "新規フォルダを追加", "新規フォルダ"},
    {K::Manuscript, 49, "新規原稿を追加", ""},
    {K::PublishedRevision, 50, "新規公開原稿を追加", ""},
    {K::PostingSite, 51, "新規投稿先を追加", "新規投稿先"},
    {K::Kobo, 52, "新規公募を追加", "新規公募"},
    {K::AgentsOrder, 53, "AIオーダーメモを追加", "新規AIオーダー"},
};

bool s_isAgentMemoKind(uint32_t kind)
{
    return kind == K::AgentsNote || kind == K::AgentsTask || kind == K::AgentsOrder;
}

// The flags pass unchanged to addItem, which ORs them into each command id.
void s_appendAddItems(std::vector<Item>& menu, const std::vector<uint32_t>& kinds, uint32_t flags)
{
    for (const uint32_t kind : kinds)
        menu.push_back(KolvaTreeContextMenu::addItem(kind, flags));
}

// Submenus recurse, and a disabled submenu is disabled as a whole. Only checked commands are made
// checkable; unchecked ones stay plain actions.
void s_fill(QMenu* menu, const std::vector<Item>& items)
{
    for (const Item& item : items) {
        switch (item.type) {
        case Item::Type::Separator:
            menu->addSeparator();
            break;
        case Item::Type::Submenu: {
            QMenu* sub = menu->addMenu(QString::fromStdString(item.text));
            sub->setEnabled(item.enabled);
            s_fill(sub, item.children);
            break;
        }
        case Item::Type::Command: {
            QAction* action = menu->addAction(QString::fromStdString(item.text));
            action->setEnabled(item.enabled);
            if (item.checked) {
                action->setCheckable(true);
                action->setChecked(true);
            }
            // The full id, flag included, travels with the action.
            action->setData(QVariant::fromValue<quint32>(item.id));
            break;
        }
        }
    }
}

} // namespace

// A kind with no table entry yields a disabled placeholder with id 0.
KolvaTreeMenuItem KolvaTreeContextMenu::addItem(uint32_t kind, uint32_t idFlags)
{
    for (const AddEntry& entry : kAddEntries)
        if (entry.kind == kind)
            return s_command(entry.id | idFlags, entry.text);
    return s_command(0, "???を追加", false);
}

uint32_t KolvaTreeContextMenu::kindOfAddCommand(uint32_t command)
{
    // Only the low 8 bits are compared, so any bits above them, such as a sibling flag, do not
    // change the result. An id with no entry yields K::Null.
    const uint32_t id = command & 0xFFu;
    for (const AddEntry& entry : kAddEntries)
        if (entry.id == id)
            return entry.kind;
    return K::Null;
}

// An entry's name may be empty, and an unknown kind also gives an empty string.
std::string KolvaTreeContextMenu::defaultNodeName(uint32_t kind)
{
    for (const AddEntry& entry : kAddEntries)
        if (entry.kind == kind)
            return entry.name;
    return {};
}

std::vector<KolvaTreeMenuItem> KolvaTreeContextMenu::buildTrashMenu(const KolvaOutlineNode& trash)
{
    // Emptying the trash is disabled while the trash has no children.
    return {s_command(C::EmptyTrash, "ゴミ箱を空にする", !trash.children().empty())};
}

std::vector<KolvaTreeMenuItem> KolvaTreeContextMenu::buildMainMenu(const KolvaOutlineState& outline,
                                                                  KolvaWorkspaceSession* session,
                                                                  const KolvaOutlineNode& node, bool hasFocusRoot)
{
    const uint32_t index = node.m_data.m_index;
    const uint32_t kind = node.kind();
    const uint32_t parent = node.m_data.m_parent;
    // editable means children can be added to this node; parentEditable is false for a node
    // without a parent.
    const bool editable = outline.canAddChild(index);
    const bool parentEditable = parent != kNoNodeIndex && outline.canAddChild(parent);
    const bool clonable = outline.canClone(index);

    std::vector<Item> menu;
    menu.push_back(s_command(C::FocusNode, "このノードにフォーカス"));
    if (hasFocusRoot)
        menu.push_back(s_command(C::ClearFocus, "フォーカスを解除"));
    if (kind == K::GraphAlias)
        menu.push_back(s_command(C::ChangeAliasTarget, "リンク先原本を変更"));
    if (kind == K::PublishedRevision)
        menu.push_back(s_command(C::ChangePublishedRevision, "公開対象リビジョンを変更"));
    const uint32_t target = node.m_data.m_linkTo;
    // Showing the link target is offered only when the target index is in range and still alive.
    // The label depends on the node's kind.
    if (target != kNoNodeIndex && target < outline.nodeCount() && outline.isAlive(target)) {
        const char* text = kind == K::PublishedRevision ? "原稿を表示"
                           : kind == K::GraphAlias      ? "原本を表示"
                                                        : "リンク先を表示";
        menu.push_back(s_command(C::ShowLinkTarget, text));
    }
    menu.push_back(s_separator());
    if (kind == K::Works)
        menu.push_back(s_command(C::WorkSettings, "作品設定"));
    if (kind == K::Revision)
        menu.push_back(s_command(C::PublishRevision, "このリビジョンを公開する"));
    if (kind == K::PostingSite)
        menu.push_back(s_command(C::MergeNarou, "なろう形式のテキストファイルをマージする", editable));

    menu.push_back(s_submenu("エクスポート", true,
                             {s_command(C::ExportMarkdown, "Markdownでこのノードをエクスポート"),
                              s_command(C::ExportOpml, "Scrivener OPMLでこのノードをエクスポート"),
                              s_command(C::ExportOpmlWithoutBody, "本文なしOPMLでこのノードをエクスポート"),
                              s_separator(), s_command(C::CopyStructure, "ノード構造をJSONでコピー")}));

    // Both output commands are always listed. They are enabled, with their normal labels, only for
    // manuscript kinds that lie inside a manuscripts root.
    const bool outputKind = kind == K::ManuscriptsRoot || kind == K::Manuscript || kind == K::ManuscriptsFolder;
    const bool canOutput = outputKind && outline.manuscriptsRootOf(index) != kNoNodeIndex;
    menu.push_back(s_submenu(
        "原稿出力", true,
        {s_command(C::OutputOdt, canOutput ? "ODTで原稿出力" : "ODTで原稿出力（原稿ツリー内で使用）", canOutput),
         s_command(C::OutputEpub, canOutput ? "ePubで原稿出力" : "ePubで原稿出力（原稿ツリー内で使用）", canOutput)}));
    menu.push_back(s_separator());

    // Check marks mirror the stored review status. Without a session the status is empty and no
    // entry is checked. The submenu, and through s_submenu its children, follow editable.
    if (kind == K::Manuscript) {
        std::string status;
        if (session)
            status = session->fetchManuscriptReviewStatus(node.m_data.m_nodeId).status;
        menu.push_back(s_submenu("原稿レビュー状態", editable,
                                 {s_command(C::ReviewWriting, "執筆中", true, status == "writing"),
                                  s_command(C::ReviewReady, "推敲待ち", true, status == "ready"),
                                  s_command(C::ReviewReviewed, "推敲済み", true, status == "reviewed")}));
    }
    if (kind == K::ManuscriptsRoot || kind == K::ManuscriptsFolder) {
        // Bulk review changes are enabled only when the node's metrics count at least one
        // manuscript below it.
        const bool any = outline.nodeMetrics(index).manuscriptCount > 0;
        menu.push_back(s_submenu("配下の原稿レビュー状態を一括変更", any,
                                 {s_command(C::BulkReviewWriting, "執筆中にする"),
                                  s_command(C::BulkReviewReady, "推敲待ちにする"),
                                  s_command(C::BulkReviewReviewed, "推敲済みにする")}));
    }
    if (s_isAgentMemoKind(kind)) {
        std::string status;
        if (session)
            status = session->fetchAgentMemoAttribute(node.m_data.m_nodeId).status;
        menu.push_back(s_submenu("AIメモ状態", editable,
                                 {s_command(C::MemoActive, "未処理", true, status == "active"),
                                  s_command(C::MemoDone, "完了", true, status == "done"),
                                  s_command(C::MemoRejected, "廃案", true, status == "rejected"),
                                  s_command(C::MemoCorrected, "訂正", true, status == "corrected"),
                                  s_command(C::MemoHidden, "AI不可視", true, status == "hiddenFromAi")}));
    } else if (node.m_data.m_type == KolvaNodeType::User) {
        KolvaNodeAiWorkStatus work;
        if (session)
            work = session->fetchNodeAiWorkStatus(node.m_data.m_nodeId);
        const bool none = !work.exists || work.status.empty();
        menu.push_back(s_submenu("AI着手状態", editable,
                                 {s_command(C::AiNotStarted, "未着手", true, session && none),
                                  s_command(C::AiStarted, "AI着手済み", true, !none && work.status == "started"),
                                  s_command(C::AiAnalyzed, "AI分析済み", true, !none && work.status == "analyzed")}));
    }

    std::vector<Item> conversions;
    if (editable) {
        // Only four target kinds map to commands; any other target kind returned is skipped.
        for (const uint32_t target : outline.conversionTargetKinds(index)) {
            switch (target) {
            case K::Note:
                conversions.push_back(s_command(C::ConvertNote, "メモに変換"));
                break;
            case K::Manuscript:
                conversions.push_back(s_command(C::ConvertManuscript, "原稿に変換"));
                break;
            case K::ManuscriptsFolder:
                conversions.push_back(s_command(C::ConvertManuscriptsFolder, "原稿フォルダに変換"));
                break;
            case K::Generic:
                conversions.push_back(s_command(C::ConvertGeneric, "汎用ノードに変換"));
                break;
            default:
                break;
            }
        }
    }
    // Without editing rights or conversion targets, a disabled id-0 entry stands in place of the
    // submenu.
    if (editable && !outline.conversionTargetKinds(index).empty())
        menu.push_back(s_submenu("ノード変換", true, std::move(conversions)));
    else
        menu.push_back(s_command(0, "ノード変換", false));
    menu.push_back(s_command(C::Duplicate, "複製", clonable));
    menu.push_back(s_separator());

    // Child "add" commands go straight into the menu; sibling ones go into a submenu with
    // kSiblingFlag in their ids. A separator follows only when either group was added.
    bool added = false;
    if (editable) {
        const std::vector<uint32_t> kinds = outline.allowedChildKinds(index);
        if (!kinds.empty()) {
            s_appendAddItems(menu, kinds, 0);
            added = true;
        }
    }
    // A top-level node's parent is the hidden root, which is never editable.
    if (parentEditable) {
        const std::vector<uint32_t> kinds = outline.allowedChildKinds(parent);
        if (!kinds.empty()) {
            std::vector<Item> siblings;
            s_appendAddItems(siblings, kinds, KolvaTreeCommand::kSiblingFlag);
            menu.push_back(s_submenu("兄弟ノードを追加", true, std::move(siblings)));
            added = true;
        }
    }
    if (added)
        menu.push_back(s_separator());
    // Where purging is allowed it replaces delete. Delete is otherwise listed, enabled only when
    // the node can move to the trash.
    if (outline.canPurge(index))
        menu.push_back(s_command(C::Purge, "完全に削除"));
    else
        menu.push_back(s_command(C::Delete, "ノードを削除", outline.canMoveToTrash(index)));
    return menu;
}

uint32_t KolvaTreeContextMenu::exec(const std::vector<KolvaTreeMenuItem>& items, const QPoint& globalPoint,
                                    QWidget* parent)
{
    // The menu lives on the stack and runs modally; the chosen action's stored id is read before
    // it is destroyed. A dismissed menu returns 0.
    QMenu menu(parent);
    s_fill(&menu, items);
    const QAction* chosen = menu.exec(globalPoint);
    return chosen ? chosen->data().value<quint32>() : 0;
}

const KolvaTreeMenuItem* KolvaTreeContextMenu::find(const std::vector<KolvaTreeMenuItem>& items, uint32_t id)
{
    // The search is depth-first and returns the first command with that id. The pointer points
    // into items, so it is valid only while that vector is unchanged.
    for (const Item& item : items) {
        if (item.type == Item::Type::Command && item.id == id && id != 0)
            return &item;
        if (const Item* inner = find(item.children, id))
            return inner;
    }
    return nullptr;
}

const KolvaTreeMenuItem* KolvaTreeContextMenu::findText(const std::vector<KolvaTreeMenuItem>& items,
                                                        const std::string& text)
{
    // Matches commands and submenus by exact text, never separators, and returns the first match
    // in depth-first order.
    for (const Item& item : items) {
        if (item.type != Item::Type::Separator && item.text == text)
            return &item;
        if (const Item* inner = findText(item.children, text))
            return inner;
    }
    return nullptr;
}
