// The outline's slots as the vault's node rows and back: every slot reference becomes the
// identifier of the slot it names, and a read rebuilds parents, links and the identifier
// index from the rows.
#pragma once

#include "model/outline/KolvaOutlineState.h"
#include "model/records/KolvaVaultNodeRow.h"

#include <cstddef>
#include <cstdint>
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
};
