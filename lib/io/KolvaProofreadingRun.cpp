// One proofreading run: the subtree copy, the pre-order walk and the update message.
#include "io/KolvaProofreadingRun.h"

#include "core/KolvaErrors.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaUnicode.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// One node of the target's subtree, in pre-order; parent is the position of its parent in
// the same list (none for the target).
struct ProofreadingEntry {
    uint32_t nodeIndex = 0;
    // SIZE_MAX marks the target entry. s_pathSegments stops its upward walk there.
    size_t parent = SIZE_MAX;
    GUID nodeId;
    std::string name;
    bool hasDocument = false;
};

// An index past the end of the store counts as not alive, so a stale index is reported through the
// caller's refusal and is never read out of range.
bool s_aliveAt(const KolvaOutlineState::NodeStore& nodes, uint32_t index)
{
    return index < nodes.size() && nodes[index].m_alive;
}

// The walk is pre-order and uses an explicit stack. Only the root and the target have to be alive,
// or the whole run is refused. A dead child is skipped together with everything below it, because
// it is never pushed.
std::vector<ProofreadingEntry> s_copySubtree(const KolvaOutlineState::NodeStore& nodes, uint32_t root, uint32_t target)
{
    if (!s_aliveAt(nodes, root) || !s_aliveAt(nodes, target))
        s_throwRuntimeError("校正対象のノードが見つかりません。");
    std::vector<ProofreadingEntry> entries;
    std::vector<std::pair<uint32_t, size_t>> stack{{target, SIZE_MAX}};
    while (!stack.empty()) {
        const auto [index, parent] = stack.back();
        stack.pop_back();
        const KolvaOutlineNodeData& node = nodes[index].m_data;
        entries.push_back({index, parent, node.m_nodeId, node.m_name, s_kindHasDocument(node.m_kind)});
        // The entry was just appended, so its position is the last index. Each child pushed below
        // records that position as its parent.
        const size_t self = entries.size() - 1;
        // Children are pushed in reverse so that they pop in stored order. For children A, B, C
        // the pushes are C, B, A, and A is copied next, directly after its parent.
        for (auto it = node.m_children.rbegin(); it != node.m_children.rend(); ++it) {
            if (s_aliveAt(nodes, *it))
                stack.push_back({*it, self});
        }
    }
    return entries;
}

// Follows the parent links from the node up to the target, then reverses them. For target "Book",
// child "Ch1" and grandchild "Sc2", the walk collects Sc2, Ch1, Book and returns
// ["Book","Ch1","Sc2"].
nlohmann::json s_pathSegments(const std::vector<ProofreadingEntry>& entries, size_t position)
{
    std::vector<std::string> names;
    for (size_t p = position; p != SIZE_MAX; p = entries[p].parent)
        names.push_back(entries[p].name);
    std::reverse(names.begin(), names.end());
    // The vector of strings becomes a JSON array of strings.
    return names;
}

} // namespace

const char* s_proofreadingTypeName(uint32_t type)
{
    switch (type) {
    case UnclosedDialogueBlankLine: return "unclosed_dialogue_blank_line";
    case NestedDialogueStart: return "nested_dialogue_start";
    case UnclosedDialogueSceneEnd: return "unclosed_dialogue_scene_end";
    case MismatchedDialogueClosingMark: return "mismatched_dialogue_closing_mark";
    case UnclosedDialogueLineEnd: return "unclosed_dialogue_line_end";
    default: return "unknown";
    }
}

nlohmann::json KolvaProofreadingRun::run(KolvaWorkspaceSession* session, uint32_t rootNodeIndex,
                                         uint32_t targetNodeIndex, const KolvaProofreadingOptions& options)
{
    if (!session)
        s_throwRuntimeError("保管庫が開かれていません。");
    KolvaOutlineState* outline = session->outlineState();
    if (!outline)
        s_throwRuntimeError("校正対象のノードが見つかりません。");
    // The outline's lock is held only while the subtree is copied. Every document body below is
    // fetched afterwards, by identifier.
    const std::vector<ProofreadingEntry> entries = outline->readNodes(
        [&](const KolvaOutlineState::NodeStore& nodes) { return s_copySubtree(nodes, rootNodeIndex, targetNodeIndex); });

    nlohmann::json diagnostics = nlohmann::json::array();
    uint64_t scanned = 0;
    for (size_t position = 0; position < entries.size(); ++position) {
        const ProofreadingEntry& entry = entries[position];
        if (!entry.hasDocument)
            continue;
        const std::string body = session->fetchDocument(entry.nodeId).body;
        // An empty body is neither checked nor counted in scannedNodeCount.
        if (body.empty())
            continue;
        ++scanned;
        const std::vector<KolvaProofreadingDiagnostic> findings = proofreadText(body, options);
        if (findings.empty())
            continue;
        // The path is built once per node, and only for a node that has findings.
        const nlohmann::json path = s_pathSegments(entries, position);
        for (const KolvaProofreadingDiagnostic& d : findings) {
            diagnostics.push_back({{"nodeIndex", entry.nodeIndex},
                                   {"title", entry.name},
                                   {"pathSegments", path},
                                   {"type", s_proofreadingTypeName(d.type)},
                                   {"message", s_wstringToU8(d.message)},
                                   {"line", d.line},
                                   {"endLine", d.endLine},
                                   {"focusLine", d.focusLine},
                                   {"focusColumn", d.focusColumn},
                                   {"focusEndLine", d.focusEndLine},
                                   {"focusEndColumn", d.focusEndColumn},
                                   {"rawSnippet", s_wstringToU8(d.rawSnippet)}});
        }
    }
    // entries is never empty here, because s_copySubtree always pushes the target first. front()
    // is therefore the target's name.
    return {{"type", "proofreading:update"},
            {"rootNodeIndex", rootNodeIndex},
            {"targetNodeIndex", targetNodeIndex},
            {"title", entries.front().name},
            {"scannedNodeCount", scanned},
            {"diagnostics", std::move(diagnostics)}};
}
