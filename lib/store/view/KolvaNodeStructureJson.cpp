/*
 * Collects a subtree in pre-order with an explicit stack, gives each collected node a local id
 * "n1", "n2", … by its position in that order, and builds a JSON document in which children and
 * links point at those ids instead of outline indices. s_nodeStructureText only serializes what
 * s_buildNodeStructureJson returns, and that starts from s_collectNodeStructureNodes, so the node
 * limit and the error texts of collection hold for all three.
 */
#include "store/view/KolvaNodeStructureJson.h"

#include "core/KolvaGuidText.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineNode.h"
#include "model/outline/KolvaOutlineState.h"

#include <stdexcept>
#include <unordered_map>

std::vector<uint32_t> s_collectNodeStructureNodes(const KolvaOutlineState* outline, uint32_t rootIndex)
{
    if (!outline)
        throw std::runtime_error("アウトラインが開かれていません。");
    if (rootIndex == kNoNodeIndex)
        throw std::runtime_error("コピー対象ノードが不正です。");
    std::vector<uint32_t> result;
    std::vector<uint32_t> stack{rootIndex};
    while (!stack.empty()) {
        // The check runs before each push, so exactly 1000 nodes pass and the throw comes only
        // when a 1001st node is waiting on the stack.
        if (result.size() >= kNodeStructureLimit)
            throw std::runtime_error("ノード構造JSONのコピー対象が大きすぎます。対象ノードを絞るか、本文なしOPMLを使ってください。");
        const uint32_t index = stack.back();
        stack.pop_back();
        result.push_back(index);
        const std::vector<uint32_t> children = outline->getNode(index).children();
        // Children go on in reverse so the first child is popped next: for a root with children A
        // and B the stack becomes [B, A], A's whole subtree is emitted before B.
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    return result;
}

nlohmann::json s_buildNodeStructureJson(const KolvaOutlineState* outline, uint32_t rootIndex)
{
    const std::vector<uint32_t> nodes = s_collectNodeStructureNodes(outline, rootIndex);
    if (nodes.empty())
        throw std::runtime_error("コピー対象ノードが見つかりません。");
    std::unordered_map<uint32_t, std::string> localIds;
    localIds.reserve(nodes.size());
    // Ids follow the pre-order position, so nodes[0], the root, is always "n1", which the "root"
    // member below relies on.
    for (size_t i = 0; i < nodes.size(); ++i)
        localIds.emplace(nodes[i], "n" + std::to_string(i + 1));

    nlohmann::json list = nlohmann::json::array();
    for (const uint32_t index : nodes) {
        const KolvaOutlineNode node = outline->getNode(index);
        nlohmann::json children = nlohmann::json::array();
        for (const uint32_t child : node.children()) {
            const auto found = localIds.find(child);
            // Every child of a collected node was pushed in the first pass, so this throws only if
            // the lookup still misses.
            if (found == localIds.end())
                throw std::runtime_error("ノード構造JSONの子ノード解決に失敗しました。");
            children.push_back(found->second);
        }
        nlohmann::json object = {
            {"children", std::move(children)},
            {"displayName", node.name()},
            {"id", localIds.at(index)},
            {"kind", s_nodeKindName(node.kind())},
            {"nodeId", s_guidToString(node.m_data.m_nodeId)},
        };
        // A target inside the subtree is named by its local id; an outside one is marked external
        // and also gets its kind and name, since no entry in "nodes" describes it.
        if (node.m_data.m_linkTo != kNoNodeIndex) {
            const KolvaOutlineNode target = outline->getNode(node.m_data.m_linkTo);
            nlohmann::json link = {{"nodeId", s_guidToString(target.m_data.m_nodeId)}};
            const auto inside = localIds.find(node.m_data.m_linkTo);
            if (inside != localIds.end()) {
                link["external"] = false;
                link["id"] = inside->second;
            } else {
                link["external"] = true;
                link["kind"] = s_nodeKindName(target.kind());
                link["displayName"] = target.name();
            }
            object["linkTo"] = std::move(link);
        }
        list.push_back(std::move(object));
    }
    // nodeCount is the collected count, never above nodeLimit because collection throws first.
    return {
        {"format", "sorvandel-node-structure"},
        {"nodeCount", nodes.size()},
        {"nodeLimit", kNodeStructureLimit},
        {"nodes", std::move(list)},
        {"root", "n1"},
        {"version", 1},
    };
}

std::string s_nodeStructureText(const KolvaOutlineState* outline, uint32_t rootIndex)
{
    // Names are stored as UTF-8; a broken sequence is replaced rather than failing the copy.
    return s_buildNodeStructureJson(outline, rootIndex).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}
