// Rules of the trash.
#include "model/outline/behaviors/KolvaOutlineStateTrashBehavior.h"

#include "core/KolvaErrors.h"

#include <stdexcept>

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

std::vector<uint32_t> KolvaOutlineStateTrashBehavior::allowedChildKinds() const
{
    return {};
}

uint32_t KolvaOutlineStateTrashBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                     uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    // Nothing is created in the trash; nodes only arrive by attachChild, and this always throws.
    throw std::logic_error("bad operation!");
}

bool KolvaOutlineStateTrashBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    return true;
}

// The incoming-link check runs first, then the manuscript report, then insertion at the given
// position; the method returns true once inserted.
bool KolvaOutlineStateTrashBehavior::attachChild(IKolvaOutlineMutationSink* sink, KolvaNodeSlots& nodes,
                                                 uint32_t childIndex, uint32_t parentIndex, uint32_t position)
{
    s_checkIncomingLinks(nodes, childIndex);
    // Nodes keep their kinds in the trash, but manuscripts there no longer count.
    if (sink != nullptr) {
        // Every member of the moved subtree is reported, so manuscripts deep inside a moved folder
        // also leave the metrics; without a sink nothing is reported.
        for (uint32_t member : s_walkSubtree(nodes, childIndex, "原稿メトリクス削除対象ノードが不正です。"))
            s_reportIfManuscript(sink, nodes, member);
    }
    if (!canAcceptChild(nodes[childIndex].m_data))
        s_throwRuntimeError("INVALID PARAMETER!!");
    _insertAt(nodes, childIndex, parentIndex, position);
    return true;
}
