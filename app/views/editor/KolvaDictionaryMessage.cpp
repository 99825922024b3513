/*
 * Builds the editor's dictionary message for one node. It asks the outline which dictionary nodes
 * apply, fetches each committed body from the vault in the order work, universes, shared, skips
 * any that are absent or empty, and serialises what remains after the message prefix.
 */
#include "views/editor/KolvaDictionaryMessage.h"

#include "model/outline/KolvaOutlineState.h"
#include "model/records/KolvaDocument.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "store/vault/KolvaVault.h"

#include <nlohmann/json.hpp>

namespace {

// Appends {"source": label, "text": body} for a dictionary node whose committed body is
// not empty.
void s_appendDictionaryEntry(KolvaWorkspaceSession& session, nlohmann::json& entries, uint32_t dictionaryNodeIndex,
                             const std::string& sourceLabel)
{
    // kNoNodeIndex means the node has no dictionary at this level, so nothing is fetched or added.
    if (dictionaryNodeIndex == kNoNodeIndex)
        return;
    const KolvaOutlineNode node = session.outlineState()->getNode(dictionaryNodeIndex);
    const KolvaDocument document = session.vault()->fetchDocument(node.m_data.m_nodeId);
    if (document.body.empty())
        return;
    entries.push_back({{"source", sourceLabel}, {"text", document.body}});
}

} // namespace

std::string s_dictionariesMessage(KolvaWorkspaceSession& session, uint32_t nodeIndex)
{
    const KolvaDictionaryNodes nodes = session.outlineState()->dictionaryNodes(nodeIndex);
    nlohmann::json entries = nlohmann::json::array();
    s_appendDictionaryEntry(session, entries, nodes.workDictionaryIndex, "作品辞書");
    // Universe dictionaries keep the order dictionaryNodes returns them in, and all share one
    // source label.
    for (const uint32_t universe : nodes.universeDictionaryIndices)
        s_appendDictionaryEntry(session, entries, universe, "ユニバース辞書");
    s_appendDictionaryEntry(session, entries, nodes.sharedDictionaryIndex, "共通辞書");
    const nlohmann::json payload = {{"dictionaries", entries}};
    // An indent of -1 gives compact one-line JSON. The replace handler avoids the exception
    // nlohmann's default strict handler raises on invalid UTF-8, so one bad body cannot sink the
    // whole message.
    return "set-dictionaries-json:" + payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
