// Containers of exactly one kind: 公開原稿 (published manuscripts), 投稿サイト管理 (posting sites)
// and 公募管理 (contests); 作品管理 and ユニバース管理 build on it with the fixed structure of
// what they create.
// Threads: see IKolvaOutlineStateBehavior.h.
#pragma once

#include "model/outline/behaviors/KolvaOutlineStateBehaviorBase.h"

class KolvaOutlineStateEntityRootBehavior : public KolvaOutlineStateBehaviorBase {
public:
    // childKind: the one kind (a KolvaNodeKind value) a node of this class holds.
    explicit KolvaOutlineStateEntityRootBehavior(uint32_t childKind) : m_childKind(childKind) {}

    std::vector<uint32_t> allowedChildKinds() const override;
    uint32_t createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes, uint32_t parentIndex,
                         const KolvaOutlineNodeData& node) override;
    bool canAcceptChild(const KolvaOutlineNodeData& child) const override;

    uint32_t childKind() const { return m_childKind; }

protected:
    // The first steps of creating an entity that brings a fixed structure (a works, a
    // universe): admission (a User record of the child kind), growth, parent alive, the parent
    // opened through the operator; then the entity, open, and its dictionary as its first
    // child (child positions are relied on). Returns the entity's index.
    uint32_t _appendOpenEntity(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes, uint32_t parentIndex,
                               const KolvaOutlineNodeData& node, const char* dictionaryName) const;

private:
    // Admission: a valid parent index and a User record of the child kind.
    void _admit(const KolvaNodeSlots& nodes, uint32_t parentIndex, const KolvaOutlineNodeData& node) const;

    uint32_t m_childKind;
};
