// The node record's value constructor.
#include "model/outline/KolvaOutlineNode.h"

KolvaOutlineNodeData::KolvaOutlineNodeData(uint32_t type, uint32_t kind, const GUID& nodeId, bool isExpand,
                                           const std::string& name)
    : m_nodeId(nodeId)
    , m_type(type)
    , m_kind(kind)
    , m_isExpand(isExpand ? 1 : 0)
    , m_name(name)
{
}
