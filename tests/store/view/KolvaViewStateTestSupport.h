// Helpers of the view-state tests: a real vault with nodes added through the session, and
// the visible rows written as text (indent by depth, name, guide flags, "ctx" for a
// context-only row), so that a table of rows reads like the tree it shows.
#pragma once

#include "core/KolvaGuidText.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/KolvaSessionTestSupport.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "store/view/IKolvaTreeViewState.h"
#include "support/KolvaTestTempDir.h"

#include <memory>
#include <string>
#include <vector>

namespace kolva_test {

class ViewStateVault {
public:
    ViewStateVault() : m_session(openSession(m_dir.path())) {}

    KolvaWorkspaceSession& session() { return *m_session; }
    KolvaOutlineState& outline() { return *m_session->outlineState(); }
    const std::filesystem::path& folder() const { return m_dir.path(); }
    std::filesystem::path database() const { return databaseOf(m_dir.path()); }
    void close() { m_session.reset(); }
    void reopen() { m_session = openSession(m_dir.path()); }

    uint32_t fixed(const GUID& id) { return outline().indexOf(id); }
    // A user node as the last child of the parent.
    uint32_t add(uint32_t parent, uint32_t kind, const std::string& name, bool expanded = true)
    {
        return m_session->appendChild(parent,
                                      KolvaOutlineNodeData(KolvaNodeType::User, kind, s_newGuid(), expanded, name));
    }
    void expand(uint32_t index, bool expanded = true) { m_session->setExpanded(index, expanded); }
    // Expands the node and every node below it.
    void expandAll(uint32_t index)
    {
        expand(index);
        const KolvaOutlineNode node = outline().getNode(index);
        for (const uint32_t child : node.children())
            expandAll(child);
    }
    std::string idText(uint32_t index) { return s_guidToString(outline().getNode(index).m_data.m_nodeId); }
    // The stored value of a vault setting as the sqlite3 tool reads it ("" when absent).
    std::string storedSetting(const std::string& key)
    {
        std::string out = sqliteOut(database(), "select value from settings where key = '" + key + "';");
        if (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

private:
    KolvaTestTempDir m_dir;
    std::unique_ptr<KolvaWorkspaceSession> m_session;
};

// One line per visible row: two spaces per depth, the node's name, a blank, the guide
// flags as digits, and " ctx" for a context-only row.
inline std::string rowsText(const IKolvaTreeViewState& state)
{
    std::string text;
    for (size_t r = 0; r < state.rowCount(); ++r) {
        const KolvaViewStateRow row = state.row(r);
        text += std::string(2 * row.depth, ' ') + state.outlineState()->getNode(row.nodeIndex).name() + ' ';
        for (size_t k = 0; k < row.ancestorLineCount; ++k)
            text += static_cast<char>('0' + row.ancestorLines[k]);
        if (state.isContextOnlyRow(static_cast<uint32_t>(r)))
            text += " ctx";
        text += '\n';
    }
    return text;
}

// Records what a view state tells its observers.
class RecordingViewStateObserver : public IKolvaViewStateObserver, public IKolvaViewStateRebuildObserver {
public:
    void onCurrentNodeChanged(uint32_t nodeIndex) override { currentChanges.push_back(nodeIndex); }
    void onViewStateRebuilt(IKolvaTreeViewState* source) override { rebuilds.push_back(source); }

    std::vector<uint32_t> currentChanges;
    std::vector<IKolvaTreeViewState*> rebuilds;
};

} // namespace kolva_test
