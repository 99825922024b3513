// Procedures shared by the per-kind behaviours (see the header).
#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

#include "core/KolvaErrors.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "model/outline/IKolvaOutlineMutationSink.h"
#include "model/ports/IKolvaOutlineOperator.h"
#include "platform/KolvaGuid.h"

// Memo kinds are notes, agent notes and agent tasks.
bool s_isMemoKind(uint32_t kind)
{
    return kind == KolvaNodeKind::Note || kind == KolvaNodeKind::AgentsNote || kind == KolvaNodeKind::AgentsTask;
}

// One overload takes a runtime span of kinds, the other a braced list at the call site.
bool s_isKindOneOf(uint32_t kind, std::span<const uint32_t> kinds)
{
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

bool s_isKindOneOf(uint32_t kind, std::initializer_list<KolvaNodeKind::Value> kinds)
{
    return std::any_of(kinds.begin(), kinds.end(), [kind](KolvaNodeKind::Value k) { return k == kind; });
}

std::vector<uint32_t> s_kindList(std::initializer_list<KolvaNodeKind::Value> kinds)
{
    std::vector<uint32_t> out;
    out.reserve(kinds.size());
    for (KolvaNodeKind::Value kind : kinds)
        out.push_back(kind);
    return out;
}

// A valid node is not kNoNodeIndex, lies inside the store and is alive.
bool s_isValidNode(const KolvaNodeSlots& nodes, uint32_t index)
{
    return index != kNoNodeIndex && index < nodes.size() && nodes[index].m_alive != 0;
}

bool s_isNodeOfKind(const KolvaNodeSlots& nodes, uint32_t index, KolvaNodeKind::Value kind)
{
    return s_isValidNode(nodes, index) && nodes[index].m_data.m_kind == kind;
}

// --- creation -------------------------------------------------------------------------

void s_requireParentIndex(const KolvaNodeSlots& nodes, uint32_t parentIndex)
{
    // Checks the range only. Liveness is a separate check, so callers can order the two refusals.
    if (parentIndex >= nodes.size())
        throw std::out_of_range("parent index is out of range.");
}

void s_requireParentAlive(const KolvaNodeSlots& nodes, uint32_t parentIndex)
{
    if (nodes[parentIndex].m_alive == 0)
        s_throwRuntimeError("parent node has been deleted.");
}

// The new slot is live and gets index = old store size. The parent's child list is reached by
// index after push_back, because that push may reallocate the store.
uint32_t s_appendChildSlot(KolvaNodeSlots& nodes, uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    const uint32_t index = static_cast<uint32_t>(nodes.size());
    KolvaOutlineState::NodeSlot slot{1, node};
    slot.m_data.m_index = index;
    slot.m_data.m_parent = parentIndex;
    nodes.push_back(std::move(slot));
    nodes[parentIndex].m_data.m_children.push_back(index);
    return index;
}

// Each call mints a fresh GUID, so repeated fixed structures never share ids.
uint32_t s_appendFixedNode(KolvaNodeSlots& nodes, uint32_t parentIndex, KolvaNodeType::Value type,
                           KolvaNodeKind::Value kind, bool expanded, const char* name)
{
    const KolvaOutlineNodeData record(type, kind, s_newGuid(), expanded, name);
    return s_appendChildSlot(nodes, parentIndex, record);
}

// Appends seven slots: Setting under the owner, then LinkedUniverseRoot, LedgerRoot with three
// User categories, and GraphRoot under Setting.
void s_appendSettingStructure(KolvaNodeSlots& nodes, uint32_t ownerIndex)
{
    namespace K = KolvaNodeKind;
    const KolvaNodeType::Value sys = KolvaNodeType::System;
    const uint32_t setting = s_appendFixedNode(nodes, ownerIndex, sys, K::Setting, true, "設定");
    s_appendFixedNode(nodes, setting, sys, K::LinkedUniverseRoot, true, "採用世界観");
    const uint32_t ledger = s_appendFixedNode(nodes, setting, sys, K::LedgerRoot, true, "台帳");
    // The starting categories are the user's own: renamed, moved and deleted like any other.
    s_appendFixedNode(nodes, ledger, KolvaNodeType::User, K::LedgerCategory, false, "登場人物");
    s_appendFixedNode(nodes, ledger, KolvaNodeType::User, K::LedgerCategory, false, "勢力／組織／国家／家門");
    s_appendFixedNode(nodes, ledger, KolvaNodeType::User, K::LedgerCategory, false, "地名／地形");
    s_appendFixedNode(nodes, setting, sys, K::GraphRoot, false, "関係図");
}

// --- links and conversions ------------------------------------------------------------

void s_countWalkStep(const KolvaNodeSlots& nodes, size_t& steps)
{
    // A walk taking more steps than there are slots must be looping through a cycle or a shared
    // child. Example: with 10 slots, the 11th step throws.
    if (++steps > nodes.size())
        s_throwRuntimeError("bad structure.");
}

// Depth-first pre-order walk. Children are pushed in order and popped in reverse, so siblings come
// out last-first. Example: root 1 with children {2,3} yields 1,3,2. Any invalid member throws
// out_of_range.
std::vector<uint32_t> s_walkSubtree(const KolvaNodeSlots& nodes, uint32_t index, const char* badNodeMessage)
{
    std::vector<uint32_t> out;
    std::vector<uint32_t> stack{index};
    size_t steps = 0;
    while (!stack.empty()) {
        const uint32_t current = stack.back();
        stack.pop_back();
        if (!s_isValidNode(nodes, current))
            throw std::out_of_range(badNodeMessage);
        s_countWalkStep(nodes, steps);
        out.push_back(current);
        const auto& children = nodes[current].m_data.m_children;
        stack.insert(stack.end(), children.begin(), children.end());
    }
    return out;
}

// A linker counts only while it is not inside the trash; a broken parent chain counts as outside.
static bool s_isInsideTrash(const KolvaNodeSlots& nodes, uint32_t index)
{
    // Trash is recognised by kind, not by fixed id. An invalid slot or a chain that ends returns
    // false. A cycle throws through the step guard.
    size_t steps = 0;
    for (uint32_t current = index;;) {
        if (!s_isValidNode(nodes, current))
            return false;
        s_countWalkStep(nodes, steps);
        if (nodes[current].m_data.m_kind == KolvaNodeKind::Trash)
            return true;
        const uint32_t parent = nodes[current].m_data.m_parent;
        if (parent == kNoNodeIndex)
            return false;
        current = parent;
    }
}

// Collects the subtree, then looks at each member's back-links. Links from inside the subtree and
// from nodes inside the trash are ignored. The first other linker throws a message that names both
// nodes.
void s_checkIncomingLinks(const KolvaNodeSlots& nodes, uint32_t index)
{
    if (!s_isValidNode(nodes, index))
        throw std::out_of_range("削除対象ノードが不正です。");

    std::vector<uint32_t> subtree;
    std::vector<uint32_t> stack{index};
    size_t steps = 0;
    while (!stack.empty()) {
        const uint32_t current = stack.back();
        stack.pop_back();
        if (!s_isValidNode(nodes, current))
            s_throwRuntimeError("削除対象サブツリーが壊れています。");
        s_countWalkStep(nodes, steps);
        subtree.push_back(current);
        const auto& children = nodes[current].m_data.m_children;
        stack.insert(stack.end(), children.begin(), children.end());
    }
    const std::unordered_set<uint32_t> inside(subtree.begin(), subtree.end());

    for (uint32_t member : subtree) {
        for (uint32_t linker : nodes[member].m_data.m_linkedFrom) {
            if (inside.count(linker) != 0)
                continue;
            if (!s_isValidNode(nodes, linker))
                s_throwRuntimeError("リンク元ノード情報が壊れています。");
            if (s_isInsideTrash(nodes, linker))
                continue;
            s_throwRuntimeError("「" + nodes[member].m_data.m_name + "」は「" + nodes[linker].m_data.m_name +
                                     "」にリンクされています。リンクを解除してから削除してください。");
        }
    }
}

// Conversion needs a subtree with no link in either direction. Any member with m_linkTo set or a
// back-link throws.
void s_requireNoLinksInSubtree(const KolvaNodeSlots& nodes, uint32_t index)
{
    if (!s_isValidNode(nodes, index))
        throw std::out_of_range("変換元ノードが不正です。");
    for (uint32_t member : s_walkSubtree(nodes, index, "変換対象サブツリーが不正です。")) {
        const KolvaOutlineNodeData& data = nodes[member].m_data;
        if (data.m_linkTo != kNoNodeIndex || !data.m_linkedFrom.empty())
            s_throwRuntimeError("リンクを持つサブツリーは変換できません。");
    }
}

// With no sink, nothing is checked or reported. Only Manuscript nodes report that their writing
// metrics were removed.
void s_reportIfManuscript(IKolvaOutlineMutationSink* sink, const KolvaNodeSlots& nodes, uint32_t index)
{
    if (sink == nullptr)
        return;
    if (!s_isValidNode(nodes, index))
        throw std::out_of_range("原稿メトリクス削除対象ノードが不正です。");
    if (nodes[index].m_data.m_kind == KolvaNodeKind::Manuscript)
        sink->onWritingMetricsRemoved(index);
}

void s_reportChanged(IKolvaOutlineMutationSink* sink, uint32_t index)
{
    if (sink != nullptr)
        sink->onNodeChanged(index);
}

// --- clones ---------------------------------------------------------------------------

static void s_requireCloneNode(const KolvaNodeSlots& nodes, uint32_t index)
{
    if (!s_isValidNode(nodes, index))
        throw std::out_of_range("複製対象ノードが不正です。");
}

bool s_isCloneSourceOfKind(const KolvaNodeSlots& nodes, uint32_t index, KolvaNodeKind::Value kind)
{
    s_requireCloneNode(nodes, index);
    return nodes[index].m_data.m_kind == kind;
}

// Checks the clone root's kind and the node's kind, then walks up from index until it meets
// cloneRoot. Reaching a node with no parent first throws. When index equals cloneRoot, it passes
// at once.
void s_validateCloneScope(const KolvaNodeSlots& nodes, uint32_t cloneRoot, uint32_t index,
                          KolvaNodeKind::Value rootKind, std::span<const uint32_t> kinds)
{
    s_requireCloneNode(nodes, cloneRoot);
    s_requireCloneNode(nodes, index);
    if (nodes[cloneRoot].m_data.m_kind != rootKind)
        throw std::logic_error("複製できないノード種別です。");
    if (!s_isKindOneOf(nodes[index].m_data.m_kind, kinds))
        throw std::logic_error("複製できないノード種別が含まれています。");
    size_t steps = 0;
    for (uint32_t current = index;;) {
        if (!s_isValidNode(nodes, current))
            throw std::out_of_range("複製対象サブツリーが不正です。");
        s_countWalkStep(nodes, steps);
        if (current == cloneRoot)
            return;
        const uint32_t parent = nodes[current].m_data.m_parent;
        if (parent == kNoNodeIndex)
            throw std::logic_error("複製対象外のノードが含まれています。");
        current = parent;
    }
}

// Exactly one child of the given kind must exist. Zero or duplicates throw logic_error, and
// invalid children throw out_of_range.
uint32_t s_findFixedChild(const KolvaNodeSlots& nodes, uint32_t parent, KolvaNodeKind::Value kind)
{
    s_requireCloneNode(nodes, parent);
    uint32_t found = kNoNodeIndex;
    for (uint32_t child : nodes[parent].m_data.m_children) {
        if (!s_isValidNode(nodes, child))
            throw std::out_of_range("複製対象サブツリーが不正です。");
        if (nodes[child].m_data.m_kind != kind)
            continue;
        if (found != kNoNodeIndex)
            throw std::logic_error("固定構造ノードが重複しています。");
        found = child;
    }
    if (found == kNoNodeIndex)
        throw std::logic_error("固定構造ノードが見つかりません。");
    return found;
}

// Strict: the walk starts at node's parent, so the node is never its own ancestor.
bool s_isStrictAncestor(const KolvaNodeSlots& nodes, uint32_t ancestor, uint32_t node)
{
    s_requireCloneNode(nodes, ancestor);
    s_requireCloneNode(nodes, node);
    size_t steps = 0;
    for (uint32_t current = nodes[node].m_data.m_parent; current != kNoNodeIndex;
         current = nodes[current].m_data.m_parent) {
        if (!s_isValidNode(nodes, current))
            throw std::out_of_range("複製先の親子関係が不正です。");
        s_countWalkStep(nodes, steps);
        if (current == ancestor)
            return true;
    }
    return false;
}

// Unlike s_isStrictAncestor, the walk starts at node itself, so a node counts as its own ancestor.
bool s_isCloneAncestorOrSelf(const KolvaNodeSlots& nodes, uint32_t ancestor, uint32_t node)
{
    s_requireCloneNode(nodes, ancestor);
    s_requireCloneNode(nodes, node);
    size_t steps = 0;
    for (uint32_t current = node; current != kNoNodeIndex; current = nodes[current].m_data.m_parent) {
        if (!s_isValidNode(nodes, current))
            throw std::out_of_range("複製対象サブツリーが不正です。");
        s_countWalkStep(nodes, steps);
        if (current == ancestor)
            return true;
    }
    return false;
}

// Unlinked nodes get None. An invalid target throws. Otherwise the link is Internal unless it is
// the adopted-universe case.
KolvaClonePlanLinkMode s_defaultCloneLinkMode(const KolvaNodeSlots& nodes, uint32_t node)
{
    s_requireCloneNode(nodes, node);
    const KolvaOutlineNodeData& data = nodes[node].m_data;
    if (data.m_linkTo == kNoNodeIndex)
        return KolvaClonePlanLinkMode::None;
    if (!s_isValidNode(nodes, data.m_linkTo))
        throw std::out_of_range("複製リンク先ノードが不正です。");
    // An adopted universe stays adopted by the copy; every other link is remapped into the copy.
    if (data.m_kind == KolvaNodeKind::LinkedUniverse && nodes[data.m_linkTo].m_data.m_kind == KolvaNodeKind::Universe)
        return KolvaClonePlanLinkMode::External;
    return KolvaClonePlanLinkMode::Internal;
}

// Applies only to a GraphAlias inside a revision. A target within that revision is Internal. A
// target in the ledger of a universe the revision adopts is External. Any other target is
// Internal. Outside a revision, or for other kinds, the default rule decides.
KolvaClonePlanLinkMode s_revisionCloneLinkMode(const KolvaNodeSlots& nodes, uint32_t node)
{
    s_requireCloneNode(nodes, node);
    const KolvaOutlineNodeData& data = nodes[node].m_data;
    if (data.m_kind != KolvaNodeKind::GraphAlias)
        return s_defaultCloneLinkMode(nodes, node);
    const uint32_t target = data.m_linkTo;
    if (!s_isValidNode(nodes, target))
        throw std::out_of_range("複製リンク先ノードが不正です。");

    uint32_t revision = kNoNodeIndex;
    size_t steps = 0;
    for (uint32_t current = node; current != kNoNodeIndex; current = nodes[current].m_data.m_parent) {
        if (!s_isValidNode(nodes, current))
            throw std::out_of_range("複製対象サブツリーが不正です。");
        s_countWalkStep(nodes, steps);
        if (nodes[current].m_data.m_kind == KolvaNodeKind::Revision) {
            revision = current;
            break;
        }
    }
    if (revision == kNoNodeIndex)
        return s_defaultCloneLinkMode(nodes, node);
    if (s_isCloneAncestorOrSelf(nodes, revision, target))
        return KolvaClonePlanLinkMode::Internal;
    if (s_isInAdoptedUniverseLedger(nodes, revision, target))
        return KolvaClonePlanLinkMode::External;
    return KolvaClonePlanLinkMode::Internal;
}

// Every valid GraphAlias keeps pointing at its original target in the copy.
KolvaClonePlanLinkMode s_graphCloneLinkMode(const KolvaNodeSlots& nodes, uint32_t node)
{
    s_requireCloneNode(nodes, node);
    if (nodes[node].m_data.m_kind != KolvaNodeKind::GraphAlias)
        return s_defaultCloneLinkMode(nodes, node);
    if (!s_isValidNode(nodes, nodes[node].m_data.m_linkTo))
        throw std::out_of_range("複製リンク先ノードが不正です。");
    return KolvaClonePlanLinkMode::External;
}

// Follows revision → Setting → LinkedUniverseRoot → each LinkedUniverse's Universe → Setting →
// LedgerRoot, and tests whether target lies in that ledger. Non-LinkedUniverse children and links
// that do not reach a Universe are skipped.
bool s_isInAdoptedUniverseLedger(const KolvaNodeSlots& nodes, uint32_t revision, uint32_t target)
{
    s_requireCloneNode(nodes, revision);
    s_requireCloneNode(nodes, target);
    if (nodes[revision].m_data.m_kind != KolvaNodeKind::Revision)
        return false;
    const uint32_t setting = s_findFixedChild(nodes, revision, KolvaNodeKind::Setting);
    const uint32_t adopted = s_findFixedChild(nodes, setting, KolvaNodeKind::LinkedUniverseRoot);
    for (uint32_t child : nodes[adopted].m_data.m_children) {
        if (!s_isValidNode(nodes, child))
            throw std::out_of_range("複製対象サブツリーが不正です。");
        if (nodes[child].m_data.m_kind != KolvaNodeKind::LinkedUniverse)
            continue;
        const uint32_t universe = nodes[child].m_data.m_linkTo;
        if (!s_isValidNode(nodes, universe))
            throw std::out_of_range("複製リンク先ノードが不正です。");
        if (nodes[universe].m_data.m_kind != KolvaNodeKind::Universe)
            continue;
        const uint32_t universeSetting = s_findFixedChild(nodes, universe, KolvaNodeKind::Setting);
        const uint32_t ledger = s_findFixedChild(nodes, universeSetting, KolvaNodeKind::LedgerRoot);
        if (s_isCloneAncestorOrSelf(nodes, ledger, target))
            return true;
    }
    return false;
}

void s_walkClonePlan(const KolvaNodeSlots& nodes, uint32_t source, KolvaNodeKind::Value rootKind,
                     std::span<const uint32_t> kinds, const KolvaCloneChildrenRule& childrenRule,
                     KolvaCloneLinkRule linkRule, KolvaClonePlan& out)
{
    // The root's scope is checked before out is cleared, so a refused root leaves the caller's
    // plan untouched.
    s_validateCloneScope(nodes, source, source, rootKind, kinds);
    out.clear();
    struct Pending {
        uint32_t node;
        uint32_t parentSource;
    };
    std::vector<Pending> stack{{source, kNoNodeIndex}};
    std::vector<uint32_t> children;
    size_t steps = 0;
    while (!stack.empty()) {
        const Pending current = stack.back();
        stack.pop_back();
        s_countWalkStep(nodes, steps);
        s_validateCloneScope(nodes, source, current.node, rootKind, kinds);
        // Each step records the source node, its source parent (kNoNodeIndex for the root) and its
        // link mode. childrenRule decides which children are copied.
        out.push_back({current.node, current.parentSource, linkRule(nodes, current.node)});
        children.clear();
        childrenRule(current.node, children);
        // Pushed in reverse so that siblings come off the stack in child order.
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            stack.push_back({*it, current.node});
    }
}

void s_appendAllChildren(const KolvaNodeSlots& nodes, uint32_t node, std::vector<uint32_t>& out)
{
    const auto& children = nodes[node].m_data.m_children;
    out.insert(out.end(), children.begin(), children.end());
}

// Yields the three fixed children in a set order, whatever the order in the store. Other children
// of the setting node are not included.
void s_appendSettingFixedChildren(const KolvaNodeSlots& nodes, uint32_t setting, std::vector<uint32_t>& out)
{
    out.push_back(s_findFixedChild(nodes, setting, KolvaNodeKind::LinkedUniverseRoot));
    out.push_back(s_findFixedChild(nodes, setting, KolvaNodeKind::LedgerRoot));
    out.push_back(s_findFixedChild(nodes, setting, KolvaNodeKind::GraphRoot));
}

void s_validateCopiedNode(const KolvaNodeSlots& nodes, uint32_t cloneRoot, uint32_t index,
                          std::initializer_list<KolvaNodeKind::Value> rootKinds,
                          std::initializer_list<KolvaNodeKind::Value> kindsBelow, bool rootPassesItself,
                          const char* refusal)
{
    s_requireCloneNode(nodes, cloneRoot);
    s_requireCloneNode(nodes, index);
    if (!s_isKindOneOf(nodes[cloneRoot].m_data.m_kind, rootKinds))
        throw std::logic_error("複製できないノード種別です。");
    // With rootPassesItself, the clone root skips the kind check that applies to nodes below it.
    if (rootPassesItself && index == cloneRoot)
        return;
    if (!s_isKindOneOf(nodes[index].m_data.m_kind, kindsBelow))
        throw std::logic_error(refusal);
}

bool s_graphCanCloneIntoOwnSubtree(const KolvaNodeSlots& nodes, uint32_t source, uint32_t destParent,
                                   KolvaNodeKind::Value rootKind)
{
    // Below a descendant of the source, never directly under the source itself.
    return s_isCloneSourceOfKind(nodes, source, rootKind) && s_isStrictAncestor(nodes, source, destParent);
}

void s_buildGraphClonePlan(const KolvaNodeSlots& nodes, uint32_t source, KolvaNodeKind::Value rootKind,
                           std::span<const uint32_t> kinds, bool copyChildren, KolvaClonePlan& out)
{
    const KolvaCloneChildrenRule children = [&nodes, copyChildren](uint32_t node, std::vector<uint32_t>& list) {
        if (copyChildren)
            s_appendAllChildren(nodes, node, list);
    };
    s_walkClonePlan(nodes, source, rootKind, kinds, children, s_graphCloneLinkMode, out);
}

void s_buildGraphClonePlanTo(const KolvaNodeSlots& nodes, uint32_t source, uint32_t destParent,
                             KolvaNodeKind::Value rootKind, std::span<const uint32_t> kinds, bool copyChildren,
                             KolvaClonePlan& out)
{
    // Outside the source's own subtree, the full plan is built as usual.
    if (!s_isStrictAncestor(nodes, source, destParent)) {
        s_buildGraphClonePlan(nodes, source, rootKind, kinds, copyChildren, out);
        return;
    }
    // A clone into the own subtree copies the node alone, so the walk cannot meet its own copies.
    s_validateCloneScope(nodes, source, source, rootKind, kinds);
    out.clear();
    out.push_back({source, kNoNodeIndex, s_graphCloneLinkMode(nodes, source)});
}

void s_expandParentThroughOperator(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes, uint32_t parentIndex)
{
    // Without an operator, the flag is set directly on the slot. Otherwise the operator performs
    // the expansion.
    if (op == nullptr) {
        nodes[parentIndex].m_data.m_isExpand = 1;
        return;
    }
    op->setExpanded(parentIndex, true);
}

bool s_convertIntoManuscripts(IKolvaOutlineMutationSink* sink, KolvaNodeSlots& nodes, uint32_t child)
{
    // Only a live Generic node is converted; anything else returns false without changes. A linked
    // subtree throws instead.
    if (!s_isNodeOfKind(nodes, child, KolvaNodeKind::Generic))
        return false;
    s_requireNoLinksInSubtree(nodes, child);
    for (uint32_t member : s_walkSubtree(nodes, child, "変換対象サブツリーが不正です。")) {
        KolvaOutlineNodeData& data = nodes[member].m_data;
        if (data.m_kind != KolvaNodeKind::Generic)
            continue;
        // Generic members become Manuscript when they have no children and ManuscriptsFolder
        // otherwise. Members of other kinds are left as they are.
        data.m_kind = data.m_children.empty() ? KolvaNodeKind::Manuscript : KolvaNodeKind::ManuscriptsFolder;
        s_reportChanged(sink, member);
    }
    return true;
}
