// The outline's slots as the vault's node rows and back: every slot reference becomes the
// identifier of the slot it names, and a read rebuilds parents, links and the identifier
// index from the rows.
#pragma once

#include "model/outline/KolvaOutlineState.h"
#include "model/records/KolvaVaultNodeRow.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

class IKolvaOutlineStore;

class KolvaOutlineNodeRows {
public:
    using NodeStore = KolvaOutlineState::NodeStore;
    using NodeIndexMap = KolvaOutlineState::NodeIndexMap;

    // The rows of the listed live slots in list order; dead or missing slots give none, and
    // so do children that are not live. std::runtime_error "bad linkTo" for a link to a slot
    // that is not live.
    static std::vector<KolvaVaultNodeRow> rowsOf(const NodeStore& slots, const std::vector<uint32_t>& indices);
    // Upserts the rows of the listed live slots (the dirty-node flush).
    static void store(IKolvaOutlineStore& store, const NodeStore& slots, const std::vector<uint32_t>& indices,
                      bool ensureDocuments);
    // Upserts the rows of every live slot and gives each a document row (the initial tree).
    static void storeAll(IKolvaOutlineStore& store, const NodeStore& slots);
    // Replaces both with the stored outline, the store reserved once at the row count plus
    // spareSlots; false (both left empty) when there are no rows. A reference to an
    // identifier without a row is dropped.
    static bool load(IKolvaOutlineStore& store, NodeStore& slots, NodeIndexMap& map, size_t spareSlots = 0);

    // The fields a slot and its row hold alike, as they are (the identifier, the name and the
    // references aside): family and revision roots, type, kind and expand flag, each handed to
    // fn(slot field, row field). The restore takes them from a row, the writes
    // give them to one; inline, since the restore does so for every row.
    template <class Data, class Row, class Fn>
    static void forEachRowField(Data& data, Row& row, Fn&& fn)
    {
        fn(data.m_familyRootNodeId, row.familyRootNodeId);
        fn(data.m_revisionRootNodeId, row.revisionRootNodeId);
        fn(data.m_type, row.type);
        fn(data.m_kind, row.kind);
        fn(data.m_isExpand, row.isExpand);
    }
    static void takeRowFields(const KolvaVaultNodeRow& row, KolvaOutlineNodeData& data)
    {
        forEachRowField(data, row, [](auto& field, const auto& stored) {
            field = static_cast<std::remove_cvref_t<decltype(field)>>(stored);
        });
    }
    static void giveRowFields(const KolvaOutlineNodeData& data, KolvaVaultNodeRow& row)
    {
        forEachRowField(data, row, [](const auto& field, auto& stored) {
            stored = static_cast<std::remove_cvref_t<decltype(stored)>>(field);
        });
    }
};
