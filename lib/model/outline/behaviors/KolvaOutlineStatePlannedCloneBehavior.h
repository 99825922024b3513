// The nodes that take no new children and are cloned by plan with their fixed structure:
// works, universe and revision. One set of clone rules; each kind names its root kind, the
// kinds its clone may contain, the fixed children its root brings along, and how copies link.
// Threads: see IKolvaOutlineStateBehavior.h.
#pragma once

#include "model/outline/behaviors/KolvaOutlineStateClonePlanBehavior.h"

#include <initializer_list>
#include <span>
#include <vector>

class KolvaOutlineStatePlannedCloneBehavior : public KolvaOutlineStateClonePlanBehavior {
public:
    using LinkRule = KolvaClonePlanLinkMode (*)(const KolvaNodeSlots&, uint32_t);
    struct Rules {
        KolvaNodeKind::Value rootKind;
        // The kinds a clone may contain (a list that lives as long as the program).
        std::span<const uint32_t> cloneKinds;
        // The fixed children of the root that the clone copies, in their order; empty: every child.
        std::span<const KolvaNodeKind::Value> rootFixedChildren;
        LinkRule linkRule;
    };

    explicit KolvaOutlineStatePlannedCloneBehavior(const Rules& rules)
        : KolvaOutlineStateClonePlanBehavior(rules.rootKind, rules.cloneKinds),
          m_rootFixedChildren(rules.rootFixedChildren), m_linkRule(rules.linkRule)
    {
    }

    std::vector<uint32_t> allowedChildKinds() const override;
    uint32_t createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes, uint32_t parentIndex,
                         const KolvaOutlineNodeData& node) override;
    bool canAcceptChild(const KolvaOutlineNodeData& child) const override;
    void buildClonePlan(const KolvaNodeSlots& nodes, uint32_t index, const KolvaOutlineCloneOptions& options,
                        KolvaClonePlan& out) const override;

protected:
    // The kinds that every clone of these copies the same way, as groups of a clone's kinds.
    using KindGroup = std::span<const KolvaNodeKind::Value>;
    // 設定 and all it holds: the adopted universes, the ledger and the graph.
    static constexpr KolvaNodeKind::Value kSettingKinds[] = {
        KolvaNodeKind::Setting,        KolvaNodeKind::LinkedUniverseRoot, KolvaNodeKind::LinkedUniverse,
        KolvaNodeKind::LedgerRoot,     KolvaNodeKind::LedgerCategory,     KolvaNodeKind::LedgerEntity,
        KolvaNodeKind::GraphRoot,      KolvaNodeKind::GraphContext,       KolvaNodeKind::GraphAlias,
    };
    // The manuscripts, the binder and the AI memo folders of a revision.
    static constexpr KolvaNodeKind::Value kRevisionBodyKinds[] = {
        KolvaNodeKind::ManuscriptsRoot, KolvaNodeKind::ManuscriptsFolder, KolvaNodeKind::Manuscript,
        KolvaNodeKind::Binder,          KolvaNodeKind::VirtualAgentRoot,  KolvaNodeKind::VirtualAgentMemoFolder,
    };
    // Generic nodes and memos.
    static constexpr KolvaNodeKind::Value kMemoKinds[] = {
        KolvaNodeKind::Generic, KolvaNodeKind::Note, KolvaNodeKind::AgentsNote, KolvaNodeKind::AgentsTask};
    // The groups, in order, as one list of kinds.
    static std::vector<uint32_t> _joinKinds(std::initializer_list<KindGroup> groups);

private:
    std::span<const KolvaNodeKind::Value> m_rootFixedChildren;
    LinkRule m_linkRule;
};
