// The outline tree's context menu as a model apart from its display: the items for one
// node, built anew at every opening from the outline's rules and the node's stored states,
// and shown with a QMenu that returns the chosen id. Tests read the model unopened.
//
// Ids: the low eight bits name the command; the add items of the sibling submenu carry
// kSiblingFlag on top of the child items' ids. Id 0 is never a command.
//
// UI thread only.
#pragma once

#include <QPoint>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class KolvaOutlineNode;
class KolvaOutlineState;
class KolvaWorkspaceSession;
class QWidget;

namespace KolvaTreeCommand {
enum Value : uint32_t {
    None = 0,
    FocusNode = 2,
    ClearFocus = 3,
    CopyStructure = 4,
    OutputOdt = 5,
    OutputEpub = 6,
    ExportMarkdown = 7,
    ExportOpml = 8,
    ExportOpmlWithoutBody = 9,
    WorkSettings = 10,
    PublishRevision = 11,
    ChangePublishedRevision = 12,
    ChangeAliasTarget = 13,
    ShowLinkTarget = 14,
    Duplicate = 15,
    Delete = 16,
    Purge = 17,
    EmptyTrash = 18,
    ReviewWriting = 19,
    ReviewReady = 20,
    ReviewReviewed = 21,
    BulkReviewWriting = 22,
    BulkReviewReady = 23,
    BulkReviewReviewed = 24,
    MemoActive = 25,
    MemoDone = 26,
    MemoRejected = 27,
    MemoCorrected = 28,
    MemoHidden = 29,
    AiNotStarted = 30,
    AiStarted = 31,
    AiAnalyzed = 32,
    MergeNarou = 33,
    ConvertNote = 34,
    ConvertManuscript = 35,
    ConvertManuscriptsFolder = 36,
    ConvertGeneric = 37,
    AddFirst = 38,
    AddLast = 53,
};
inline constexpr uint32_t kSiblingFlag = 0x80000000u;
} // namespace KolvaTreeCommand

struct KolvaTreeMenuItem {
    enum class Type { Command, Separator, Submenu };
    Type type = Type::Command;
    uint32_t id = 0;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::vector<KolvaTreeMenuItem> children;
};

class KolvaTreeContextMenu {
public:
    // The main menu for a node (not the trash node). The session may be null: the status
    // submenus then check nothing. Throws what the outline's reads throw.
    static std::vector<KolvaTreeMenuItem> buildMainMenu(const KolvaOutlineState& outline,
                                                        KolvaWorkspaceSession* session,
                                                        const KolvaOutlineNode& node, bool hasFocusRoot);
    // The trash node's menu: "ゴミ箱を空にする" alone, disabled while the trash is empty.
    static std::vector<KolvaTreeMenuItem> buildTrashMenu(const KolvaOutlineNode& trash);
    // The add item of a kind (id 38-53 with idFlags on top), or the disabled "???を追加".
    static KolvaTreeMenuItem addItem(uint32_t kind, uint32_t idFlags);
    // The kind an add id (low eight bits) creates; Null for other ids.
    static uint32_t kindOfAddCommand(uint32_t command);
    // The new node's default name of a kind added with a fixed name; empty for the kinds
    // that go through a dialog or get a numbered name.
    static std::string defaultNodeName(uint32_t kind);
    // The model as a QMenu, tracked modally at the global point; the chosen id, 0 when the
    // menu was dismissed.
    static uint32_t exec(const std::vector<KolvaTreeMenuItem>& items, const QPoint& globalPoint, QWidget* parent);
    // Finds the item with this full id anywhere in the model; null when absent.
    static const KolvaTreeMenuItem* find(const std::vector<KolvaTreeMenuItem>& items, uint32_t id);
    static const KolvaTreeMenuItem* findText(const std::vector<KolvaTreeMenuItem>& items, const std::string& text);
};
