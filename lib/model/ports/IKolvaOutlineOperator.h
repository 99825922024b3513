// The two outline edits the outline and its behaviours ask of the session, so that the
// session's observers hear of them. Implemented by the workspace session.
#pragma once

#include "model/outline/KolvaOutlineNode.h"

#include <cstdint>

class IKolvaOutlineOperator {
public:
    virtual ~IKolvaOutlineOperator() = default;
    // Inserts the node as the last child of the parent; returns the new node's index.
    virtual uint32_t appendChild(uint32_t parentIndex, const KolvaOutlineNodeData& node) = 0;
    // Sets the expanded flag; returns whether it changed.
    virtual bool setExpanded(uint32_t index, bool expanded) = 0;
};
