// A bare node store for the behaviour tests: slots appended directly (for any shape,
// damaged ones included) or through the behaviours themselves, plus a recording mutation
// sink and a recording outline operator.
#pragma once

#include "model/outline/IKolvaOutlineMutationSink.h"
#include "model/ports/IKolvaOutlineOperator.h"
#include "model/outline/behaviors/IKolvaOutlineStateBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateBehaviorFactory.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The message of the exception of that type the call raises; "no failure" when it returns.
template <typename Exception, typename Call>
std::string s_failure(Call&& call)
{
    try {
        call();
    } catch (const Exception& e) {
        return e.what();
    }
    return "no failure";
}

struct KolvaBehaviorTestStore {
    KolvaNodeSlots nodes;

    uint32_t addRoot(uint32_t type, uint32_t kind, const std::string& name)
    {
        const uint32_t index = static_cast<uint32_t>(nodes.size());
        KolvaOutlineState::NodeSlot slot{1, KolvaOutlineNodeData(type, kind, s_newGuid(), false, name)};
        slot.m_data.m_index = index;
        nodes.push_back(std::move(slot));
        return index;
    }
    uint32_t add(uint32_t parent, uint32_t type, uint32_t kind, const std::string& name, uint32_t linkTo = kNoNodeIndex)
    {
        const uint32_t index = addRoot(type, kind, name);
        nodes[index].m_data.m_parent = parent;
        nodes[parent].m_data.m_children.push_back(index);
        if (linkTo != kNoNodeIndex)
            link(index, linkTo);
        return index;
    }
    void link(uint32_t from, uint32_t to)
    {
        nodes[from].m_data.m_linkTo = to;
        nodes[to].m_data.m_linkedFrom.push_back(from);
    }
    // Creation as the outline's insert does it: the parent's behaviour, then the reverse link.
    uint32_t create(uint32_t parent, uint32_t type, uint32_t kind, const std::string& name,
                    IKolvaOutlineOperator* op = nullptr, uint32_t linkTo = kNoNodeIndex)
    {
        KolvaOutlineNodeData record(type, kind, s_newGuid(), false, name);
        record.m_linkTo = linkTo;
        const uint32_t index = behaviorOf(parent)->createChild(op, nodes, parent, record);
        if (linkTo != kNoNodeIndex)
            nodes[linkTo].m_data.m_linkedFrom.push_back(index);
        return index;
    }
    // Takes the node out of its parent's children, as a move does before it attaches.
    void detach(uint32_t index)
    {
        auto& siblings = nodes[nodes[index].m_data.m_parent].m_data.m_children;
        siblings.erase(std::find(siblings.begin(), siblings.end(), index));
    }
    std::unique_ptr<IKolvaOutlineStateBehavior> behaviorOf(uint32_t index) const
    {
        return s_createOutlineStateBehavior(KolvaOutlineNode(nodes[index].m_data));
    }
    const KolvaOutlineNodeData& at(uint32_t index) const { return nodes[index].m_data; }
    uint32_t kindOf(uint32_t index) const { return nodes[index].m_data.m_kind; }
    const std::vector<uint32_t>& childrenOf(uint32_t index) const { return nodes[index].m_data.m_children; }
    // The n-th child of index.
    uint32_t child(uint32_t index, size_t n) const { return nodes[index].m_data.m_children.at(n); }
};

struct KolvaRecordingSink : IKolvaOutlineMutationSink {
    std::vector<uint32_t> changed;
    std::vector<uint32_t> metricsRemoved;
    void onNodeChanged(uint32_t index) override { changed.push_back(index); }
    void onWritingMetricsRemoved(uint32_t index) override { metricsRemoved.push_back(index); }
};

// Records the session calls of the works root and the universe root and sets the flag as
// the session's outline edit would.
struct KolvaRecordingOperator : IKolvaOutlineOperator {
    explicit KolvaRecordingOperator(KolvaNodeSlots& nodes, bool applies = true) : m_nodes(nodes), m_applies(applies) {}
    std::vector<std::pair<uint32_t, bool>> expanded;
    uint32_t appendChild(uint32_t, const KolvaOutlineNodeData&) override
    {
        throw std::logic_error("behaviours never append through the session");
    }
    bool setExpanded(uint32_t index, bool value) override
    {
        expanded.emplace_back(index, value);
        const bool changed = m_nodes[index].m_data.m_isExpand != (value ? 1 : 0);
        if (m_applies)
            m_nodes[index].m_data.m_isExpand = value ? 1 : 0;
        return changed;
    }
    KolvaNodeSlots& m_nodes;
    bool m_applies;
};
