// The nodes inside a relationship graph that hold contexts, links and memos: contexts and
// link nodes. One set of rules; each kind names its root kind, its children and whether a
// clone brings its descendants always or only on request. Graph copies keep their names.
// Threads: see IKolvaOutlineStateBehavior.h.
#pragma once

#include "model/outline/behaviors/KolvaOutlineStateClonePlanBehavior.h"

#include <span>
#include <vector>

class KolvaOutlineStateGraphNodeBehavior : public KolvaOutlineStateClonePlanBehavior {
public:
    struct Rules {
        KolvaNodeKind::Value rootKind;
        // The kinds the add-node menu offers, in menu order.
        std::span<const uint32_t> menuKinds;
        // The kinds the node takes as children.
        std::span<const uint32_t> childKinds;
        // The kinds a clone may contain.
        std::span<const uint32_t> cloneKinds;
        // True: a clone brings the descendants only when the options ask; false: always.
        bool descendantsOnRequest;
    };

    explicit KolvaOutlineStateGraphNodeBehavior(const Rules& rules)
        : KolvaOutlineStateClonePlanBehavior(rules.rootKind, rules.cloneKinds), m_menuKinds(rules.menuKinds),
          m_childKinds(rules.childKinds), m_descendantsOnRequest(rules.descendantsOnRequest)
    {
    }

    std::vector<uint32_t> allowedChildKinds() const override;
    uint32_t createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes, uint32_t parentIndex,
                         const KolvaOutlineNodeData& node) override;
    bool canAcceptChild(const KolvaOutlineNodeData& child) const override;
    std::string cloneName(const KolvaNodeSlots& nodes, uint32_t cloneRoot, uint32_t index,
                          bool addCopySuffix) const override;
    bool canCloneIntoOwnSubtree(const KolvaNodeSlots& nodes, uint32_t sourceIndex, uint32_t destParentIndex,
                                uint32_t position, const KolvaOutlineCloneOptions& options) const override;
    void buildClonePlan(const KolvaNodeSlots& nodes, uint32_t index, const KolvaOutlineCloneOptions& options,
                        KolvaClonePlan& out) const override;
    void buildClonePlanTo(const KolvaNodeSlots& nodes, uint32_t sourceIndex, uint32_t destParentIndex,
                          const KolvaOutlineCloneOptions& options, KolvaClonePlan& out) const override;

private:
    bool _copiesDescendants(const KolvaOutlineCloneOptions& options) const
    {
        return !m_descendantsOnRequest || options.cloneDescendants;
    }

    std::span<const uint32_t> m_menuKinds;
    std::span<const uint32_t> m_childKinds;
    bool m_descendantsOnRequest;
};
