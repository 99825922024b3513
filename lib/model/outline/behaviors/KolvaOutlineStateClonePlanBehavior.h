// The clone rules every behaviour cloned by plan shares: a node of the root kind is a clone
// source and is cloned by plan, and every node of the clone is checked against the kinds the
// clone may contain. The works, universe and revision behaviours and the graph's contexts and
// link nodes build on it with their own plans.
// Threads: see IKolvaOutlineStateBehavior.h.
#pragma once

#include "model/outline/behaviors/KolvaOutlineStateBehaviorBase.h"

#include <span>

class KolvaOutlineStateClonePlanBehavior : public KolvaOutlineStateBehaviorBase {
public:
    // cloneKinds: the kinds a clone may contain (a list that lives as long as the program).
    KolvaOutlineStateClonePlanBehavior(KolvaNodeKind::Value rootKind, std::span<const uint32_t> cloneKinds)
        : m_rootKind(rootKind), m_cloneKinds(cloneKinds)
    {
    }

    bool canClone(const KolvaNodeSlots& nodes, uint32_t index) const override;
    void validateCloneNode(const KolvaNodeSlots& nodes, uint32_t cloneRoot, uint32_t index) const override;
    bool usesClonePlan(const KolvaNodeSlots& nodes, uint32_t index,
                       const KolvaOutlineCloneOptions& options) const override;

protected:
    KolvaNodeKind::Value _rootKind() const { return m_rootKind; }
    std::span<const uint32_t> _cloneKinds() const { return m_cloneKinds; }

private:
    KolvaNodeKind::Value m_rootKind;
    std::span<const uint32_t> m_cloneKinds;
};
