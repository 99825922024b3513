// Rules of ユニバース管理 and the fixed structure of a new universe.
#include "model/outline/behaviors/KolvaOutlineStateUniverseRootBehavior.h"

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

uint32_t KolvaOutlineStateUniverseRootBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                            uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    const uint32_t universe = _appendOpenEntity(op, nodes, parentIndex, node, "ユニバース辞書");
    // 設定 second, after the dictionary.
    s_appendSettingStructure(nodes, universe);
    s_appendFixedNode(nodes, universe, KolvaNodeType::System, KolvaNodeKind::GenericRoot, false, "雑記帳");
    return universe;
}
