// The defaults every behaviour shares (attach, incoming-link check, clone refusals, no
// conversions) and the two forms of creation that the concrete classes build on.
// Threads: see IKolvaOutlineStateBehavior.h.
#pragma once

#include <initializer_list>
#include <span>

#include "model/outline/behaviors/IKolvaOutlineStateBehavior.h"
#include "model/outline/KolvaOutlineNode.h"

class KolvaOutlineStateBehaviorBase : public IKolvaOutlineStateBehavior {
public:
    bool attachChild(IKolvaOutlineMutationSink* sink, KolvaNodeSlots& nodes, uint32_t childIndex, uint32_t parentIndex,
                     uint32_t position) override;
    void checkIncomingLinks(const KolvaNodeSlots& nodes, uint32_t index) const override;
    bool canClone(const KolvaNodeSlots& nodes, uint32_t index) const override;
    void validateCloneNode(const KolvaNodeSlots& nodes, uint32_t cloneRoot, uint32_t index) const override;
    std::string cloneName(const KolvaNodeSlots& nodes, uint32_t cloneRoot, uint32_t index,
                          bool addCopySuffix) const override;
    bool canCloneIntoOwnSubtree(const KolvaNodeSlots& nodes, uint32_t sourceIndex, uint32_t destParentIndex,
                                uint32_t position, const KolvaOutlineCloneOptions& options) const override;
    bool usesClonePlan(const KolvaNodeSlots& nodes, uint32_t index,
                       const KolvaOutlineCloneOptions& options) const override;
    void buildClonePlan(const KolvaNodeSlots& nodes, uint32_t index, const KolvaOutlineCloneOptions& options,
                        KolvaClonePlan& out) const override;
    void buildClonePlanTo(const KolvaNodeSlots& nodes, uint32_t sourceIndex, uint32_t destParentIndex,
                          const KolvaOutlineCloneOptions& options, KolvaClonePlan& out) const override;
    bool needsConversionOnAttach(const KolvaNodeSlots& nodes, uint32_t childIndex) const override;
    bool convertOnAttach(IKolvaOutlineMutationSink* sink, KolvaNodeSlots& nodes, uint32_t childIndex) override;
    std::vector<uint32_t> conversionTargetKinds(const KolvaNodeSlots& nodes, uint32_t index) const override;
    void convertKind(IKolvaOutlineMutationSink* sink, KolvaNodeSlots& nodes, uint32_t index, uint32_t newKind) override;

protected:
    // Admission of the kind-set form: "invalid node type!" unless User, "invalid node kind!"
    // unless of one of `kinds` (both std::logic_error).
    static void _requireUserOfKinds(const KolvaOutlineNodeData& node,
                                    std::initializer_list<KolvaNodeKind::Value> kinds);
    // Creation whose admission is: a User record of one of `kinds`. Opens the parent.
    static uint32_t _createOfKinds(KolvaNodeSlots& nodes, uint32_t parentIndex, const KolvaOutlineNodeData& node,
                                   std::initializer_list<KolvaNodeKind::Value> kinds);
    static uint32_t _createOfKinds(KolvaNodeSlots& nodes, uint32_t parentIndex, const KolvaOutlineNodeData& node,
                                   std::span<const uint32_t> kinds);
    // Creation whose admission is this class's canAcceptChild; a refusal is a std::logic_error
    // with `refusal`. With `requireUser` the record's type is tested first ("invalid node type!").
    uint32_t _createAccepted(KolvaNodeSlots& nodes, uint32_t parentIndex, const KolvaOutlineNodeData& node,
                             const char* refusal, bool requireUser = false) const;
    // The steps after admission: growth, parent alive, append, open the parent.
    static uint32_t _appendAdmitted(KolvaNodeSlots& nodes, uint32_t parentIndex, const KolvaOutlineNodeData& node);
    // Inserts the child at position among the parent's children and sets its parent.
    static void _insertAt(KolvaNodeSlots& nodes, uint32_t childIndex, uint32_t parentIndex, uint32_t position);
};
