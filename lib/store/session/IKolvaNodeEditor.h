// A view that edits one node's document body, told by the session's node-edit registry
// when the node is locked, updated or freed by another editor. UI thread only.
#pragma once

#include <cstdint>
#include <string>

class IKolvaNodeEditor {
public:
    virtual ~IKolvaNodeEditor() = default;
    // Another editor holds the node, or this editor's claim was refused: read-only here.
    virtual void onNodeLocked(uint32_t nodeIndex) = 0;
    // Another editor committed this body text (UTF-8) for the node.
    virtual void onNodeUpdated(uint32_t nodeIndex, const std::string& bodyUtf8) = 0;
    // The node is free again (its owner released or committed it).
    virtual void onNodeUnlocked(uint32_t nodeIndex) = 0;
};
