// The node record the outline keeps in its store, and KolvaOutlineNode, the copy of
// one record handed to every other part of the program (it never follows later edits).
// Also brings in the node kinds, types and the fixed identifiers.
#pragma once

#include "model/outline/KolvaFixedNodeId.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaNodeName.h"
#include "platform/KolvaGuid.h"

#include <cstdint>
#include <string>
#include <vector>

// "No node" wherever a node index is stored or returned.
inline constexpr uint32_t kNoNodeIndex = ~0u;

// Indices are positions in the outline's node store; identifiers are what the vault
// keeps. Stored: identifier, both roots, type, kind, expanded flag, name, link target and
// children; m_parent, m_linkedFrom and m_index are rebuilt when a vault is opened.
struct KolvaOutlineNodeData {
    KolvaOutlineNodeData() = default;
    // A new, unattached node: no parent, no link, no children, index ~0, zero roots.
    KolvaOutlineNodeData(uint32_t type, uint32_t kind, const GUID& nodeId, bool isExpand, KolvaNodeName name);

    GUID m_nodeId{};
    // Top node of the node's family; all zero until assigned.
    GUID m_familyRootNodeId{};
    // The Revision the node lies in (itself for a revision); all zero outside one.
    GUID m_revisionRootNodeId{};
    uint32_t m_type = 0;  // KolvaNodeType
    uint32_t m_kind = 0;  // KolvaNodeKind
    // UTF-8 display name; a restore packs the names of its rows into shared blocks.
    KolvaNodeName m_name;
    uint32_t m_parent = kNoNodeIndex;
    uint32_t m_linkTo = kNoNodeIndex;
    std::vector<uint32_t> m_linkedFrom;  // nodes whose m_linkTo is this node
    std::vector<uint32_t> m_children;    // in display order
    uint32_t m_index = kNoNodeIndex;
    // Last, beside m_index, where it takes no padding of its own.
    uint8_t m_isExpand = 0;
};

// A copy of one node record, taken at the time of the call.
class KolvaOutlineNode {
public:
    KolvaOutlineNode() = default;
    explicit KolvaOutlineNode(const KolvaOutlineNodeData& data) : m_data(data) {}
    explicit KolvaOutlineNode(KolvaOutlineNodeData&& data) : m_data(std::move(data)) {}
    KolvaOutlineNode(const KolvaOutlineNode&) = default;
    KolvaOutlineNode(KolvaOutlineNode&&) noexcept = default;
    KolvaOutlineNode& operator=(const KolvaOutlineNode&) = default;
    KolvaOutlineNode& operator=(KolvaOutlineNode&&) noexcept = default;
    virtual ~KolvaOutlineNode() = default;

    uint32_t kind() const { return m_data.m_kind; }
    const KolvaNodeName& name() const { return m_data.m_name; }
    const std::vector<uint32_t>& children() const { return m_data.m_children; }
    // True exactly for the kinds that carry a document body.
    bool hasDocument() const { return s_kindHasDocument(m_data.m_kind); }

    // The record itself; read its other fields directly.
    KolvaOutlineNodeData m_data;
};
