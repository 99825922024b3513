// The per-kind rules of the outline: which children a node offers and accepts, how a node
// is created with its fixed sub-structure, attached, cloned and converted.
// The outline builds one behaviour per question with s_createOutlineStateBehavior, asks it
// and drops it; behaviours keep no state between calls.
//
// Threads: a behaviour runs on the thread of the outline operation that made it, while that
// operation holds the outline's lock (exclusively when it hands over the node store to change).
// Behaviours never touch the identifier index, the dirty set, metrics or a database: what the
// caller must book after an edit is reported through IKolvaOutlineMutationSink.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/outline/KolvaOutlineCloneOptions.h"
#include "model/outline/KolvaOutlineState.h"

class IKolvaOutlineOperator;
class IKolvaOutlineMutationSink;

// The outline's node store and a clone plan, as the behaviours see them.
using KolvaNodeSlots = std::vector<KolvaOutlineState::NodeSlot>;
using KolvaClonePlan = std::vector<KolvaOutlineState::ClonePlanStep>;

class IKolvaOutlineStateBehavior {
public:
    virtual ~IKolvaOutlineStateBehavior() = default;

    // Kinds, in menu order, that a user may create under a node of this kind.
    virtual std::vector<uint32_t> allowedChildKinds() const = 0;
    // Appends a copy of `node` as the last child of parentIndex, builds the fixed
    // sub-structure of its kind and returns the copy's index. `op` may be null.
    virtual uint32_t createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes, uint32_t parentIndex,
                                 const KolvaOutlineNodeData& node) = 0;
    // Whether a node of this kind may hold `child` as it is now.
    virtual bool canAcceptChild(const KolvaOutlineNodeData& child) const = 0;
    // Inserts a detached child at position, converting it first where this area demands.
    // False (nothing inserted) when the conversion declines.
    virtual bool attachChild(IKolvaOutlineMutationSink* sink, KolvaNodeSlots& nodes, uint32_t childIndex,
                             uint32_t parentIndex, uint32_t position) = 0;
    // Throws when a live node outside the subtree of index links into it.
    virtual void checkIncomingLinks(const KolvaNodeSlots& nodes, uint32_t index) const = 0;
    virtual bool canClone(const KolvaNodeSlots& nodes, uint32_t index) const = 0;
    // Throws unless index may be copied in a clone rooted at cloneRoot.
    virtual void validateCloneNode(const KolvaNodeSlots& nodes, uint32_t cloneRoot, uint32_t index) const = 0;
    virtual std::string cloneName(const KolvaNodeSlots& nodes, uint32_t cloneRoot, uint32_t index,
                                  bool addCopySuffix) const = 0;
    virtual bool canCloneIntoOwnSubtree(const KolvaNodeSlots& nodes, uint32_t sourceIndex, uint32_t destParentIndex,
                                        uint32_t position, const KolvaOutlineCloneOptions& options) const = 0;
    virtual bool usesClonePlan(const KolvaNodeSlots& nodes, uint32_t index,
                               const KolvaOutlineCloneOptions& options) const = 0;
    // Clears `out`, then fills it with the pre-order steps of a clone rooted at index.
    virtual void buildClonePlan(const KolvaNodeSlots& nodes, uint32_t index, const KolvaOutlineCloneOptions& options,
                                KolvaClonePlan& out) const = 0;
    virtual void buildClonePlanTo(const KolvaNodeSlots& nodes, uint32_t sourceIndex, uint32_t destParentIndex,
                                  const KolvaOutlineCloneOptions& options, KolvaClonePlan& out) const = 0;
    // Whether childIndex must change kind to live under a node of this kind (looks at its kind only).
    virtual bool needsConversionOnAttach(const KolvaNodeSlots& nodes, uint32_t childIndex) const = 0;
    // Converts the subtree of childIndex for this area; false for a kind it does not convert.
    // `sink` may be null (clone executors): kinds then change without reports.
    virtual bool convertOnAttach(IKolvaOutlineMutationSink* sink, KolvaNodeSlots& nodes, uint32_t childIndex) = 0;
    // Kinds the convert menu offers for the node at index.
    virtual std::vector<uint32_t> conversionTargetKinds(const KolvaNodeSlots& nodes, uint32_t index) const = 0;
    virtual void convertKind(IKolvaOutlineMutationSink* sink, KolvaNodeSlots& nodes, uint32_t index,
                             uint32_t newKind) = 0;
};
