// A contest's entries or events folder: holds only its System entry or event nodes.
// Threads: see IKolvaOutlineStateBehavior.h.
#pragma once

#include "model/outline/behaviors/KolvaOutlineStateBehaviorBase.h"

class KolvaOutlineStateKoboFolderBehavior final : public KolvaOutlineStateBehaviorBase {
public:
    // childKind: the one kind (a KolvaNodeKind value) a node of this class holds.
    explicit KolvaOutlineStateKoboFolderBehavior(uint32_t childKind) : m_childKind(childKind) {}

    std::vector<uint32_t> allowedChildKinds() const override;
    uint32_t createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes, uint32_t parentIndex,
                         const KolvaOutlineNodeData& node) override;
    bool canAcceptChild(const KolvaOutlineNodeData& child) const override;

    uint32_t childKind() const { return m_childKind; }

private:
    uint32_t m_childKind;
};
