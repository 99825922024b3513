// The relation tool: a node's link target and sources, and for a graph alias the nearest
// aliases above and below it, each shown with the names on the way to it.
//
// A related node is listed only when it and every node named on its path are Allowed:
// the names on a path are as much the agent's reading as the node itself.
#include "agent/mcp/KolvaAgent2McpProvider.h"

#include "model/outline/KolvaNodeKind.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace {

namespace Kind = KolvaNodeKind;
using Mcp = KolvaAgent2McpProvider;

// Collects the nodes related to one node: its link target, the nodes linking to it and, for a
// graph alias, the nearest aliases above and below, each shown with the names along its path.
// getNodeRelation copies the candidates, their display entries and the access chains of every node
// involved inside one read section of the outline. Access is then judged outside the section, with
// one memoised verdict per node, and a candidate is kept only when it and every node on its path
// are allowed.
bool s_live(const KolvaOutlineState::NodeStore& nodes, uint32_t index)
{
    return index != kNoNodeIndex && index < nodes.size() && nodes[index].m_alive;
}

// One related node as copied: its entry and the indices whose names the path shows.
struct Candidate {
    uint32_t index = kNoNodeIndex;
    std::vector<uint32_t> pathNodes;
};

// Joins the path nodes' names with " / ", so names A and B give "A / B"; the candidate's own name
// appears only if it is among its path nodes.
Mcp::DisplayPathEntry s_entryOf(const KolvaOutlineState::NodeStore& nodes, const Candidate& candidate)
{
    Mcp::DisplayPathEntry entry;
    const KolvaOutlineNodeData& data = nodes[candidate.index].m_data;
    entry.node = Mcp::NodeRef{data.m_nodeId, data.m_name, data.m_kind};
    for (uint32_t index : candidate.pathNodes) {
        if (!entry.displayPath.empty())
            entry.displayPathText += " / ";
        entry.displayPath.push_back(nodes[index].m_data.m_name);
        entry.displayPathText += nodes[index].m_data.m_name;
    }
    return entry;
}

// Records each alias reached with the path from the first node visited down to it; an alias's
// subtree is not entered, so only the nearest alias on each branch is found. stack holds the
// current path and is restored before returning.
void s_collectGraphAliasesBelow(const KolvaOutlineState::NodeStore& nodes, uint32_t index,
                                std::vector<uint32_t>& stack, std::vector<Candidate>& out)
{
    if (!s_live(nodes, index))
        return;
    stack.push_back(index);
    if (nodes[index].m_data.m_kind == Kind::GraphAlias) {
        out.push_back({index, stack});
    } else {
        for (uint32_t child : nodes[index].m_data.m_children)
            s_collectGraphAliasesBelow(nodes, child, stack, out);
    }
    stack.pop_back();
}

// The upward walk starts at the parent and stops at a dead node or the graph root; the first alias
// met is the one above.
void s_collectGraphRelations(const KolvaOutlineState::NodeStore& nodes, uint32_t index,
                             std::vector<Candidate>& relationFrom, std::vector<Candidate>& relationTo)
{
    std::vector<uint32_t> names;
    uint32_t at = nodes[index].m_data.m_parent;
    // Bounded at the node count plus one steps, so a parent cycle cannot loop forever.
    for (size_t steps = 0; steps <= nodes.size(); ++steps) {
        if (!s_live(nodes, at) || nodes[at].m_data.m_kind == Kind::GraphRoot)
            break;
        names.push_back(at);
        if (nodes[at].m_data.m_kind == Kind::GraphAlias) {
            // Names are collected bottom-up and reversed to read from the alias down: alias Y over
            // folder F over this node records Y with path Y / F. With no alias before the stop,
            // nothing is recorded.
            std::reverse(names.begin(), names.end());
            relationFrom.push_back({at, names});
            break;
        }
        at = nodes[at].m_data.m_parent;
    }
    // Each child starts with an empty path, so paths below begin at that child.
    for (uint32_t child : nodes[index].m_data.m_children) {
        std::vector<uint32_t> stack;
        s_collectGraphAliasesBelow(nodes, child, stack, relationTo);
    }
}

} // namespace

KolvaAgent2McpProvider::NodeRelation KolvaAgent2McpProvider::getNodeRelation(const GUID& nodeId)
{
    KolvaOutlineState* outline = nullptr;
    const CallState call = _beginCall(outline);
    // Access chains are computed against the current node, so a call without a live current node
    // fails outright.
    if (call.currentNode == kNoNodeIndex || !outline->isAlive(call.currentNode))
        throw std::runtime_error("Agent2 MCPの現在ノードが見つかりません。");
    const uint32_t index = s_nodeIndexFromGuid(outline, nodeId, "関係取得対象ノードが見つかりません。");
    KolvaAgent2McpVaultFacts facts(outline->persistence());
    NodeRelation relation;
    const KolvaAgent2McpJudgement judgement = _judge(call, outline, index, facts);
    relation.permission = judgement.permission;
    // A refused node returns only the permission info, without naming the node or any relation.
    if (judgement.access != KolvaAgent2McpAccess::Allowed)
        return relation;

    // Everything needed later is copied out of the section, so judging afterwards reads no node
    // store.
    struct Copied {
        std::optional<Candidate> linkTo;
        std::vector<Candidate> linkFrom, relationTo, relationFrom;
        // Entries and chains, copied in the same section as the candidates.
        std::unordered_map<uint32_t, KolvaAgent2McpNodeChain> chains;
        KolvaAgent2McpNodeChain current;
        std::optional<DisplayPathEntry> linkToEntry;
        std::vector<DisplayPathEntry> linkFromEntries, relationToEntries, relationFromEntries;
    };
    Copied c = outline->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        Copied copied;
        if (!s_live(nodes, index))
            throw std::runtime_error("関係取得対象ノードが見つかりません。");
        const KolvaOutlineNodeData& data = nodes[index].m_data;
        relation.node = NodeRef{data.m_nodeId, data.m_name, data.m_kind};
        // Dead link targets and sources are dropped; a link's path is just the linked node itself.
        if (s_live(nodes, data.m_linkTo))
            copied.linkTo = Candidate{data.m_linkTo, {data.m_linkTo}};
        for (uint32_t source : data.m_linkedFrom) {
            if (s_live(nodes, source))
                copied.linkFrom.push_back({source, {source}});
        }
        if (data.m_kind == Kind::GraphAlias)
            s_collectGraphRelations(nodes, index, copied.relationFrom, copied.relationTo);
        copied.current = s_mcpNodeChain(nodes, call.currentNode);
        // Stores the chain of the candidate and of each path node; emplace keeps the first chain
        // when a node recurs.
        const auto note = [&](const Candidate& candidate) {
            copied.chains.emplace(candidate.index, s_mcpNodeChain(nodes, candidate.index));
            for (uint32_t named : candidate.pathNodes)
                copied.chains.emplace(named, s_mcpNodeChain(nodes, named));
        };
        if (copied.linkTo) {
            note(*copied.linkTo);
            copied.linkToEntry = s_entryOf(nodes, *copied.linkTo);
        }
        for (const Candidate& candidate : copied.linkFrom) {
            note(candidate);
            copied.linkFromEntries.push_back(s_entryOf(nodes, candidate));
        }
        for (const Candidate& candidate : copied.relationTo) {
            note(candidate);
            copied.relationToEntries.push_back(s_entryOf(nodes, candidate));
        }
        for (const Candidate& candidate : copied.relationFrom) {
            note(candidate);
            copied.relationFromEntries.push_back(s_entryOf(nodes, candidate));
        }
        return copied;
    });

    // Verdicts after the outline's section: the vault may be asked for memo and work facts.
    std::unordered_map<uint32_t, bool> allowed;
    // Memoised by node index, so a node shared by several paths is judged once; at() finds only
    // nodes that note recorded, which covers every candidate and path node.
    const auto isAllowed = [&](uint32_t node) {
        const auto known = allowed.find(node);
        if (known != allowed.end())
            return known->second;
        const bool ok = s_computeMcpAccess(call.filter, c.current, c.chains.at(node), facts) ==
                        KolvaAgent2McpAccess::Allowed;
        allowed.emplace(node, ok);
        return ok;
    };
    const auto shown = [&](const Candidate& candidate) {
        return isAllowed(candidate.index) &&
               std::all_of(candidate.pathNodes.begin(), candidate.pathNodes.end(), isAllowed);
    };
    if (c.linkTo && shown(*c.linkTo))
        relation.linkTo = c.linkToEntry;
    // Entries were built in the same order as their candidates, so index i pairs them; kept
    // entries are moved out of the copy.
    const auto keep = [&](const std::vector<Candidate>& candidates, std::vector<DisplayPathEntry>& entries,
                          std::vector<DisplayPathEntry>& out) {
        for (size_t i = 0; i < candidates.size(); ++i) {
            if (shown(candidates[i]))
                out.push_back(std::move(entries[i]));
        }
    };
    keep(c.linkFrom, c.linkFromEntries, relation.linkFrom);
    keep(c.relationTo, c.relationToEntries, relation.relationTo);
    keep(c.relationFrom, c.relationFromEntries, relation.relationFrom);
    return relation;
}
