// The node-edit registry: edit locks of node bodies shared by the editors that show them.
#include "store/session/KolvaNodeEditRegistry.h"

#include <vector>

// Inserts the editor into the node's set, creating the entry on first use; the set makes a
// repeated watch harmless. The editor hears onNodeLocked only when some other editor already owns
// the node, so an owner watching its own node gets no call.
void KolvaNodeEditRegistry::watch(IKolvaNodeEditor* editor, uint32_t nodeIndex)
{
    Entry& entry = m_entries[nodeIndex];
    entry.editors.insert(editor);
    if (entry.owner && entry.owner != editor)
        editor->onNodeLocked(nodeIndex);
}

// The claimer always joins the node's editors, so the owner is always among the editors this
// registry notifies. A second claim by the owner returns true and sends nothing.
bool KolvaNodeEditRegistry::claim(IKolvaNodeEditor* editor, uint32_t nodeIndex)
{
    Entry& entry = m_entries[nodeIndex];
    entry.editors.insert(editor);
    if (entry.owner == editor)
        return true;
    if (entry.owner) {
        editor->onNodeLocked(nodeIndex);
        return false;
    }
    // The owner is set before the callbacks run, so an editor that asks hasOwner or claim from
    // inside onNodeLocked already sees the node taken.
    entry.owner = editor;
    // A copy: an editor called back may watch or release other nodes meanwhile.
    const std::vector<IKolvaNodeEditor*> others(entry.editors.begin(), entry.editors.end());
    for (IKolvaNodeEditor* other : others) {
        if (other != editor)
            other->onNodeLocked(nodeIndex);
    }
    return true;
}

// A release by a non-owner only removes the editor from the set. An owner's release clears the
// owner first, so the others hear onNodeUnlocked while the node is already free. The entry is
// dropped once it has neither owner nor editors.
void KolvaNodeEditRegistry::release(IKolvaNodeEditor* editor, uint32_t nodeIndex)
{
    const auto it = m_entries.find(nodeIndex);
    if (it == m_entries.end())
        return;
    Entry& entry = it->second;
    if (entry.owner == editor) {
        entry.owner = nullptr;
        const std::vector<IKolvaNodeEditor*> others(entry.editors.begin(), entry.editors.end());
        for (IKolvaNodeEditor* other : others) {
            if (other != editor)
                other->onNodeUnlocked(nodeIndex);
        }
    }
    // Looked up again: a callback may have changed the registry.
    const auto again = m_entries.find(nodeIndex);
    if (again == m_entries.end())
        return;
    again->second.editors.erase(editor);
    if (!again->second.owner && again->second.editors.empty())
        m_entries.erase(again);
}

bool KolvaNodeEditRegistry::isOwner(IKolvaNodeEditor* editor, uint32_t nodeIndex) const
{
    const auto it = m_entries.find(nodeIndex);
    return it != m_entries.end() && it->second.owner == editor;
}

bool KolvaNodeEditRegistry::hasOwner(uint32_t nodeIndex) const
{
    const auto it = m_entries.find(nodeIndex);
    return it != m_entries.end() && it->second.owner != nullptr;
}

// Ownership ends before any callback. The body goes only to the other editors, but every editor,
// the committer included, hears onNodeUnlocked. The committer stays in the set, so the entry
// normally survives; it is erased only if callbacks left it with no owner and no editors.
bool KolvaNodeEditRegistry::commit(IKolvaNodeEditor* editor, uint32_t nodeIndex, const std::string* body)
{
    const auto it = m_entries.find(nodeIndex);
    if (it == m_entries.end() || it->second.owner != editor)
        return false;
    it->second.owner = nullptr;
    const std::vector<IKolvaNodeEditor*> editors(it->second.editors.begin(), it->second.editors.end());
    if (body) {
        for (IKolvaNodeEditor* other : editors) {
            if (other != editor)
                other->onNodeUpdated(nodeIndex, *body);
        }
    }
    for (IKolvaNodeEditor* each : editors)
        each->onNodeUnlocked(nodeIndex);
    const auto again = m_entries.find(nodeIndex);
    if (again != m_entries.end() && !again->second.owner && again->second.editors.empty())
        m_entries.erase(again);
    return true;
}

// Ownership is untouched. The count is the size of the copy taken before the callbacks, so an
// editor that releases during its own callback is still counted.
size_t KolvaNodeEditRegistry::publishBody(uint32_t nodeIndex, const std::string& body)
{
    const auto it = m_entries.find(nodeIndex);
    if (it == m_entries.end())
        return 0;
    // A copy: an editor called back may watch or release nodes meanwhile.
    const std::vector<IKolvaNodeEditor*> editors(it->second.editors.begin(), it->second.editors.end());
    for (IKolvaNodeEditor* editor : editors)
        editor->onNodeUpdated(nodeIndex, body);
    return editors.size();
}
