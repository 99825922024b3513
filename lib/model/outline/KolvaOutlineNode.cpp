// The node record's value constructor.
#include "model/outline/KolvaOutlineNode.h"

#include <utility>

// Builds a new, unattached node from its type, kind, identifier, expand flag and name, and stores
// the expand flag as 0 or 1.
KolvaOutlineNodeData::KolvaOutlineNodeData(uint32_t type, uint32_t kind, const GUID& nodeId, bool isExpand,
                                           KolvaNodeName name)
    : m_nodeId(nodeId)
    , m_type(type)
    , m_kind(kind)
    , m_name(std::move(name))
    , m_isExpand(isExpand ? 1 : 0)
{
}
