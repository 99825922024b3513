// Builds outline structures for tests through the outline's own primitives, as an
// insert does in memory: append, attach as last child, inherit family roots.
#pragma once

#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaGuid.h"
#include "support/KolvaOutlineStateTestAccess.h"

#include <string>

// Appends a collapsed node with a fresh GUID as the parent's last child and returns its new index;
// the parent index must already name a slot in the state.
inline uint32_t s_appendTestNode(KolvaOutlineState& state, uint32_t parent, uint32_t kind, const std::string& name,
                                 uint32_t type = KolvaNodeType::User)
{
    // One exclusive lock spans the append, the link and the root assignment; each temporary access
    // object wraps the same state.
    auto lock = KolvaOutlineStateTestAccess(state).lockExclusive();
    const uint32_t index = KolvaOutlineStateTestAccess(state).appendNode(KolvaOutlineNode(KolvaOutlineNodeData(type, kind, s_newGuid(), false, name)));
    KolvaOutlineStateTestAccess(state).linkChild(parent, index);
    // The parent's ids are read only after the new node is appended and linked.
    const auto& parentData = KolvaOutlineStateTestAccess(state).nodes()[parent].m_data;
    KolvaOutlineStateTestAccess(state).assignFamilyRoots(index, parentData.m_familyRootNodeId, parentData.m_revisionRootNodeId, nullptr);
    return index;
}

// The indices of one work with the fixed places the typed lookups rely on.
struct KolvaTestWork {
    // Each field is the index the append returned, so the order of appends in the builder below
    // fixes these numbers.
    uint32_t works, dictionary, draft, revision, setting, linkedUniverseRoot, ledgerRoot, graphRoot;
    uint32_t manuscriptsRoot, binder, published, notebook;
};

// Only the work node and its revision take the default User type; every other node is System.
inline KolvaTestWork s_appendTestWork(KolvaOutlineState& state, uint32_t worksRoot)
{
    using K = KolvaNodeKind::Value;
    constexpr uint32_t S = KolvaNodeType::System;
    KolvaTestWork w{};
    w.works = s_appendTestNode(state, worksRoot, K::Works, "作品");
    w.dictionary = s_appendTestNode(state, w.works, K::Dictionary, "辞書", S);
    w.draft = s_appendTestNode(state, w.works, K::Draft, "稿", S);
    // The revision sits under the draft, and the setting, manuscripts root and binder sit under
    // the revision rather than under the work.
    w.revision = s_appendTestNode(state, w.draft, K::Revision, "第1稿");
    w.setting = s_appendTestNode(state, w.revision, K::Setting, "設定", S);
    w.linkedUniverseRoot = s_appendTestNode(state, w.setting, K::LinkedUniverseRoot, "採用世界観", S);
    w.ledgerRoot = s_appendTestNode(state, w.setting, K::LedgerRoot, "台帳", S);
    w.graphRoot = s_appendTestNode(state, w.setting, K::GraphRoot, "関係図", S);
    w.manuscriptsRoot = s_appendTestNode(state, w.revision, K::ManuscriptsRoot, "原稿", S);
    w.binder = s_appendTestNode(state, w.revision, K::Binder, "バインダー", S);
    w.published = s_appendTestNode(state, w.works, K::Published, "公開原稿", S);
    w.notebook = s_appendTestNode(state, w.works, K::GenericRoot, "ノート", S);
    return w;
}

// A universe has the work's setting subtree, dictionary and notebook but no draft, revision,
// manuscripts, binder or published node.
struct KolvaTestUniverse {
    uint32_t universe, dictionary, setting, linkedUniverseRoot, ledgerRoot, graphRoot, notebook;
};

inline KolvaTestUniverse s_appendTestUniverse(KolvaOutlineState& state, uint32_t universeRoot)
{
    using K = KolvaNodeKind::Value;
    constexpr uint32_t S = KolvaNodeType::System;
    KolvaTestUniverse u{};
    u.universe = s_appendTestNode(state, universeRoot, K::Universe, "世界");
    u.dictionary = s_appendTestNode(state, u.universe, K::Dictionary, "辞書", S);
    // Here the setting hangs directly under the universe, so its three roots are grandchildren of
    // the universe.
    u.setting = s_appendTestNode(state, u.universe, K::Setting, "設定", S);
    u.linkedUniverseRoot = s_appendTestNode(state, u.setting, K::LinkedUniverseRoot, "採用世界観", S);
    u.ledgerRoot = s_appendTestNode(state, u.setting, K::LedgerRoot, "台帳", S);
    u.graphRoot = s_appendTestNode(state, u.setting, K::GraphRoot, "関係図", S);
    u.notebook = s_appendTestNode(state, u.universe, K::GenericRoot, "ノート", S);
    return u;
}

// Links one node to another, keeping the reverse list.
inline void s_linkTestNode(KolvaOutlineState& state, uint32_t from, uint32_t to)
{
    // Both directions are set under one exclusive lock; linking the same pair twice puts from into
    // the reverse list twice.
    auto lock = KolvaOutlineStateTestAccess(state).lockExclusive();
    KolvaOutlineStateTestAccess(state).nodes()[from].m_data.m_linkTo = to;
    KolvaOutlineStateTestAccess(state).nodes()[to].m_data.m_linkedFrom.push_back(from);
}
