// Rules of a contest's entries or events folder.
#include "model/outline/behaviors/KolvaOutlineStateKoboFolderBehavior.h"

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

std::vector<uint32_t> KolvaOutlineStateKoboFolderBehavior::allowedChildKinds() const
{
    return {};
}

uint32_t KolvaOutlineStateKoboFolderBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                          uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    // Goes through _createAccepted with the message that the node kind cannot be added to a
    // contest sub-node.
    return _createAccepted(nodes, parentIndex, node, "公募サブノードに追加できないノード種別です。");
}

bool KolvaOutlineStateKoboFolderBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    // An entry links to its published manuscript; an event links nowhere.
    if (child.m_type != KolvaNodeType::System || child.m_kind != m_childKind)
        return false;
    // Reached only when the child's kind equals m_childKind. Example: a folder built with
    // KoboEntry accepts a System KoboEntry that links to a node, and refuses one whose m_linkTo is
    // kNoNodeIndex.
    if (child.m_kind == KolvaNodeKind::KoboEntry)
        return child.m_linkTo != kNoNodeIndex;
    if (child.m_kind == KolvaNodeKind::KoboEvent)
        return child.m_linkTo == kNoNodeIndex;
    // A folder built with any kind other than KoboEntry or KoboEvent accepts nothing.
    return false;
}
