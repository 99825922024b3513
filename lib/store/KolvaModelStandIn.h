// TEMPORARY stand-in for the model records the store needs (node record and slot, family root,
// scene-change settings) until
// the model's own headers land on main. Removed before this branch lands.
#pragma once

#include "platform/KolvaGuid.h"

#include <cstdint>
#include <string>
#include <vector>

struct KolvaOutlineNodeData {
    KolvaOutlineNodeData() = default;
    KolvaOutlineNodeData(uint32_t type, uint32_t kind, const GUID& nodeId, bool isExpand, const std::string& name)
        : m_nodeId(nodeId), m_type(type), m_kind(kind), m_isExpand(isExpand ? 1 : 0), m_name(name)
    {
    }
    GUID m_nodeId;
    GUID m_familyRootNodeId;
    GUID m_revisionRootNodeId;
    uint32_t m_type = 0;
    uint32_t m_kind = 0;
    uint8_t m_isExpand = 0;
    std::string m_name;
    uint32_t m_parent = ~0u;
    uint32_t m_linkTo = ~0u;
    std::vector<uint32_t> m_linkedFrom;
    std::vector<uint32_t> m_children;
    uint32_t m_index = ~0u;
};

class KolvaOutlineState {
public:
    struct NodeSlot {
        uint8_t m_alive = 0;
        KolvaOutlineNodeData m_data;
    };
};

struct KolvaNodeFamilyRoot {
    GUID nodeId;
    GUID familyRootNodeId;
    GUID revisionRootNodeId;
};

struct KolvaSceneChangeSettings {
    std::u16string sceneChangeMarker = u"＊＊＊＊";
    uint32_t softSceneChangeLines = 2;
    bool preserveBlankLines = false;
};
