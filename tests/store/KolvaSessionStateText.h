// What a failed operation must leave as it was, written as text so that a difference reads
// as the field that differs: the outline in memory slot by slot (every field of every slot,
// the metrics, the metrics revision and the dirty marks), the same outline by identifier
// (what a reopen must give back, whatever slots it assigns), and both databases as the
// sqlite3 tool dumps them.
#pragma once

#include "core/KolvaGuidText.h"
#include "store/KolvaSessionTestSupport.h"
#include "support/KolvaOutlineStateTestAccess.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace kolva_test {

inline std::string s_indexListText(const std::vector<uint32_t>& list)
{
    std::string text = "[";
    for (const uint32_t index : list)
        text += " " + std::to_string(index);
    return text + " ]";
}

inline std::string s_metricsText(const KolvaNodeMetrics& m)
{
    return std::to_string(m.ownCharCount) + "/" + std::to_string(m.subtreeCharCount) + "/" +
           std::to_string(m.descendantCount) + "/" + std::to_string(m.manuscriptCount);
}

// Every slot with every field, then the revision and the dirty marks.
inline std::string s_outlineMemoryText(KolvaOutlineState& outline)
{
    const std::vector<KolvaNodeMetrics> metrics = outline.snapshotMetrics();
    std::ostringstream out;
    {
        KolvaOutlineStateTestAccess access(outline);
        auto lock = access.lockShared();
        const KolvaOutlineState::NodeStore& nodes = access.nodes();
        out << "slots " << nodes.size() << " metrics " << metrics.size() << "\n";
        for (size_t i = 0; i < nodes.size(); ++i) {
            const KolvaOutlineNodeData& d = nodes[i].m_data;
            out << i << (nodes[i].m_alive ? " live " : " dead ") << s_guidToString(d.m_nodeId) << " family "
                << s_guidToString(d.m_familyRootNodeId) << " revision " << s_guidToString(d.m_revisionRootNodeId)
                << " type " << d.m_type << " kind " << d.m_kind << " expand " << int(d.m_isExpand) << " name " << d.m_name
                << " parent " << d.m_parent << " link " << d.m_linkTo << " from " << s_indexListText(d.m_linkedFrom)
                << " children " << s_indexListText(d.m_children) << " index " << d.m_index;
            if (i < metrics.size())
                out << " metrics " << s_metricsText(metrics[i]);
            out << "\n";
        }
    }
    out << "revision " << outline.metricsRevision() << "\n";
    out << "dirty " << s_indexListText(outline.dirtyNodes()) << "\n";
    return out.str();
}

// The tree from the root by identifier, in child order, with the stored fields, the link
// sources (sorted) and the metrics; then the revision. Slot numbers play no part.
inline std::string s_outlineByIdText(KolvaOutlineState& outline)
{
    const std::vector<KolvaNodeMetrics> metrics = outline.snapshotMetrics();
    std::ostringstream out;
    KolvaOutlineStateTestAccess access(outline);
    auto lock = access.lockShared();
    const KolvaOutlineState::NodeStore& nodes = access.nodes();
    auto idOf = [&](uint32_t index) {
        return index < nodes.size() ? s_guidToString(nodes[index].m_data.m_nodeId) : std::string("-");
    };
    std::vector<std::pair<uint32_t, int>> stack{{0u, 0}};
    while (!stack.empty()) {
        const auto [index, depth] = stack.back();
        stack.pop_back();
        const KolvaOutlineNodeData& d = nodes[index].m_data;
        std::vector<std::string> sources;
        for (const uint32_t source : d.m_linkedFrom)
            sources.push_back(idOf(source));
        std::sort(sources.begin(), sources.end());
        out << std::string(static_cast<size_t>(depth) * 2, ' ') << idOf(index) << " family "
            << s_guidToString(d.m_familyRootNodeId) << " revision " << s_guidToString(d.m_revisionRootNodeId)
            << " type " << d.m_type << " kind " << d.m_kind << " expand " << int(d.m_isExpand) << " name " << d.m_name
            << " link " << (d.m_linkTo == kNoNodeIndex ? std::string("none") : idOf(d.m_linkTo)) << " from";
        for (const std::string& source : sources)
            out << " " << source;
        if (index < metrics.size())
            out << " metrics " << s_metricsText(metrics[index]);
        out << "\n";
        for (auto it = d.m_children.rbegin(); it != d.m_children.rend(); ++it)
            stack.push_back({*it, depth + 1});
    }
    out << "revision " << outline.metricsRevision() << "\n";
    return out.str();
}

// The vault and the journal as the sqlite3 tool dumps them.
inline std::string s_databasesText(const std::filesystem::path& vault)
{
    return "-- vault\n" + vaultDump(vault) + "-- journal\n" + sqliteOut(journalOf(vault), ".dump");
}

// The rows a user sees change first when memory leaks into the vault: the settings and every
// node's expand flag.
inline std::string s_settingsAndExpandFlags(const std::filesystem::path& vault)
{
    return sqliteOut(databaseOf(vault), "select key, value from settings order by key;"
                                        "select hex(nodeId), isExpand from nodes order by nodeId;");
}

} // namespace kolva_test
