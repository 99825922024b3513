// Procedures shared by the per-kind behaviours: node checks, creation steps, the fixed
// sub-structures, subtree walks for links and conversions, and the clone-scope checks,
// fixed-child lookup, plan walk and link rules of clone plans.
// They work on the node store the calling outline operation hands over; see
// IKolvaOutlineStateBehavior.h for the threads.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "model/outline/behaviors/IKolvaOutlineStateBehavior.h"
#include "model/outline/KolvaOutlineNode.h"

class IKolvaOutlineMutationSink;
class IKolvaOutlineOperator;

// The kinds of the three memo kinds that most areas take: Note, AgentsNote, AgentsTask.
bool s_isMemoKind(uint32_t kind);
bool s_isKindOneOf(uint32_t kind, std::span<const uint32_t> kinds);
bool s_isKindOneOf(uint32_t kind, std::initializer_list<KolvaNodeKind::Value> kinds);
std::vector<uint32_t> s_kindList(std::initializer_list<KolvaNodeKind::Value> kinds);

// Not ~0, inside the store and alive.
bool s_isValidNode(const KolvaNodeSlots& nodes, uint32_t index);
// Counts one step of a walk over parent, child or link references. More steps than slots
// means a loop stored in a damaged vault: throws "bad structure." instead of running forever.
void s_countWalkStep(const KolvaNodeSlots& nodes, size_t& steps);
bool s_isNodeOfKind(const KolvaNodeSlots& nodes, uint32_t index, KolvaNodeKind::Value kind);

// --- creation -------------------------------------------------------------------------

// Step 1 of creation: std::out_of_range "parent index is out of range.".
void s_requireParentIndex(const KolvaNodeSlots& nodes, uint32_t parentIndex);
// std::runtime_error "parent node has been deleted.".
void s_requireParentAlive(const KolvaNodeSlots& nodes, uint32_t parentIndex);
// Appends a live copy of `node` as the last child of parentIndex (no checks) and returns its index.
uint32_t s_appendChildSlot(KolvaNodeSlots& nodes, uint32_t parentIndex, const KolvaOutlineNodeData& node);
// Appends a fresh fixed node (new identifier, no links) as the last child of parentIndex.
uint32_t s_appendFixedNode(KolvaNodeSlots& nodes, uint32_t parentIndex, KolvaNodeType::Value type,
                           KolvaNodeKind::Value kind, bool expanded, const char* name);
// The 設定 of a revision or universe with its 採用世界観, 台帳 (and its three categories) and 関係図.
void s_appendSettingStructure(KolvaNodeSlots& nodes, uint32_t ownerIndex);

// --- links and conversions ------------------------------------------------------------

// Throws when a node of the subtree of index is linked from a live node outside it and
// outside the trash.
void s_checkIncomingLinks(const KolvaNodeSlots& nodes, uint32_t index);
// std::runtime_error "リンクを持つサブツリーは変換できません。" when any node of the subtree links or is linked.
void s_requireNoLinksInSubtree(const KolvaNodeSlots& nodes, uint32_t index);
// The subtree of index in stack order (a node, then its last child's subtree first). Every
// node reached must be valid, else std::out_of_range with `badNodeMessage`.
std::vector<uint32_t> s_walkSubtree(const KolvaNodeSlots& nodes, uint32_t index, const char* badNodeMessage);
// With a sink: checks the index and reports a Manuscript for writing-metrics removal.
void s_reportIfManuscript(IKolvaOutlineMutationSink* sink, const KolvaNodeSlots& nodes, uint32_t index);
void s_reportChanged(IKolvaOutlineMutationSink* sink, uint32_t index);

// --- clones ---------------------------------------------------------------------------

// Slots 6 and 10 of the classes that answer "kind is X".
bool s_isCloneSourceOfKind(const KolvaNodeSlots& nodes, uint32_t index, KolvaNodeKind::Value kind);
void s_validateCloneScope(const KolvaNodeSlots& nodes, uint32_t cloneRoot, uint32_t index,
                          KolvaNodeKind::Value rootKind, std::span<const uint32_t> kinds);
uint32_t s_findFixedChild(const KolvaNodeSlots& nodes, uint32_t parent, KolvaNodeKind::Value kind);
bool s_isStrictAncestor(const KolvaNodeSlots& nodes, uint32_t ancestor, uint32_t node);
bool s_isCloneAncestorOrSelf(const KolvaNodeSlots& nodes, uint32_t ancestor, uint32_t node);

KolvaClonePlanLinkMode s_defaultCloneLinkMode(const KolvaNodeSlots& nodes, uint32_t node);
KolvaClonePlanLinkMode s_revisionCloneLinkMode(const KolvaNodeSlots& nodes, uint32_t node);
KolvaClonePlanLinkMode s_graphCloneLinkMode(const KolvaNodeSlots& nodes, uint32_t node);
bool s_isInAdoptedUniverseLedger(const KolvaNodeSlots& nodes, uint32_t revision, uint32_t target);

// Appends to `out` the children of a visited node that the clone copies.
using KolvaCloneChildrenRule = std::function<void(uint32_t node, std::vector<uint32_t>& out)>;
using KolvaCloneLinkRule = KolvaClonePlanLinkMode (*)(const KolvaNodeSlots&, uint32_t);

// The plan walk: a pre-order of the copied part of the subtree of source, every node
// checked against the clone scope.
void s_walkClonePlan(const KolvaNodeSlots& nodes, uint32_t source, KolvaNodeKind::Value rootKind,
                     std::span<const uint32_t> kinds, const KolvaCloneChildrenRule& childrenRule,
                     KolvaCloneLinkRule linkRule, KolvaClonePlan& out);
// Children rule helper: every child of node.
void s_appendAllChildren(const KolvaNodeSlots& nodes, uint32_t node, std::vector<uint32_t>& out);
// Children rule helper for 設定: its fixed 採用世界観, 台帳 and 関係図, in that order.
void s_appendSettingFixedChildren(const KolvaNodeSlots& nodes, uint32_t setting, std::vector<uint32_t>& out);

// The copy check of the classes cloned by plain subtree copy: both indices valid, the clone
// root of one of `rootKinds` ("複製できないノード種別です。"), the node of one of `kindsBelow`
// (std::logic_error `refusal`); with `rootPassesItself` the clone root is not tested against
// `kindsBelow`.
void s_validateCopiedNode(const KolvaNodeSlots& nodes, uint32_t cloneRoot, uint32_t index,
                          std::initializer_list<KolvaNodeKind::Value> rootKinds,
                          std::initializer_list<KolvaNodeKind::Value> kindsBelow, bool rootPassesItself,
                          const char* refusal);

// Graph contexts and link nodes: whether a clone may go inside the source's own subtree,
// and their plans (every link node External, the children of each visited node only when
// `copyChildren`).
bool s_graphCanCloneIntoOwnSubtree(const KolvaNodeSlots& nodes, uint32_t source, uint32_t destParent,
                                   KolvaNodeKind::Value rootKind);
void s_buildGraphClonePlan(const KolvaNodeSlots& nodes, uint32_t source, KolvaNodeKind::Value rootKind,
                           std::span<const uint32_t> kinds, bool copyChildren, KolvaClonePlan& out);
void s_buildGraphClonePlanTo(const KolvaNodeSlots& nodes, uint32_t source, uint32_t destParent,
                             KolvaNodeKind::Value rootKind, std::span<const uint32_t> kinds, bool copyChildren,
                             KolvaClonePlan& out);

// The works root and universe root open themselves through the session, so that observers
// hear of it; without an operator the flag is set here (the caller writes the parent's row).
void s_expandParentThroughOperator(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes, uint32_t parentIndex);

// Generic nodes dropped into a manuscripts area: a childless one becomes a Manuscript, one
// with children a ManuscriptsFolder; other kinds stay. False for a child that is not Generic.
bool s_convertIntoManuscripts(IKolvaOutlineMutationSink* sink, KolvaNodeSlots& nodes, uint32_t child);
