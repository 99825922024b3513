// Reaches the outline's private primitives for tests and benchmarks that must build a
// tree faster than public edits do or damage one as only a broken vault would.
// Prefer public edits wherever they can build the case.
#pragma once

#include "model/outline/KolvaOutlineState.h"

#include <mutex>
#include <shared_mutex>
#include <vector>

class KolvaOutlineStateTestAccess {
public:
    explicit KolvaOutlineStateTestAccess(KolvaOutlineState& state) : m_state(state) {}

    std::unique_lock<KolvaOutlineState::Lock> lockExclusive() const { return m_state.lockExclusive(); }
    std::shared_lock<KolvaOutlineState::Lock> lockShared() const { return m_state.lockShared(); }
    KolvaOutlineState::NodeStore& nodes() const { return m_state._nodes(); }
    uint32_t appendNode(const KolvaOutlineNode& node) const { return m_state._appendNode(node); }
    void linkChild(uint32_t parent, uint32_t child) const { m_state._linkChild(parent, child); }
    void collectSubtree(uint32_t index, std::vector<uint32_t>& out) const { m_state._collectSubtree(index, out); }
    void assignFamilyRoots(uint32_t start, const GUID& family, const GUID& revision,
                           std::vector<KolvaNodeFamilyRoot>* changed) const
    {
        m_state._assignFamilyRoots(start, family, revision, changed);
    }
    void assignTrashFamilyRoots(uint32_t index, const GUID& revision, std::vector<KolvaNodeFamilyRoot>* changed) const
    {
        m_state._assignTrashFamilyRoots(index, revision, changed);
    }

private:
    KolvaOutlineState& m_state;
};
