// Node information for the metadata page: dates, links and graph-alias relations.
#include "views/workspace/KolvaMetaNodeInfo.h"

#include "model/outline/KolvaOutlineState.h"
#include "model/records/KolvaDocument.h"
#include "platform/KolvaSystemTime.h"

namespace {

// An absent time stays absent; a negative time is formatted as 0.
std::optional<std::string> s_dateText(const std::optional<int64_t>& fileTime)
{
    if (!fileTime)
        return std::nullopt;
    return s_fileTimeToIsoText(std::max<int64_t>(*fileTime, 0));
}

// Pushes the node's name; an alias ends the walk with an entry, any other node is
// descended into, children in order.
void s_collectGraphAliasesBelow(const KolvaOutlineState& outline, uint32_t index, std::vector<std::string>& names,
                                std::vector<KolvaMetaRelationEntry>& out)
{
    // The names vector is a path shared along the recursion. Each name is pushed before this node
    // is looked at and popped after it, so an entry's path runs from the first node below the
    // start down to the alias. For a start node with a child A whose child B is an alias, the
    // entry's path is {A, B}.
    const KolvaOutlineNode node = outline.getNode(index);
    names.push_back(node.name());
    if (node.kind() == KolvaNodeKind::GraphAlias) {
        out.push_back({node.m_data.m_nodeId, names, std::nullopt});
    } else {
        for (uint32_t child : node.children())
            s_collectGraphAliasesBelow(outline, child, names, out);
    }
    names.pop_back();
}

} // namespace

// The node's own name is in neither relation's path.
KolvaGraphAliasRelations s_collectGraphAliasRelations(const KolvaOutlineState& outline, const KolvaOutlineNode& node)
{
    KolvaGraphAliasRelations relations;
    std::vector<std::string> names;
    // The walk climbs from the parent and stops at the root, which is not added, or at the first
    // alias ancestor. Names are gathered bottom-up and then reversed. With parent P under alias G,
    // the names are {P, G} and the enclosing path is {G, P}. Without an alias ancestor, enclosing
    // stays unset.
    for (uint32_t index = node.m_data.m_parent; index != kNoNodeIndex;) {
        const KolvaOutlineNode ancestor = outline.getNode(index);
        if (ancestor.m_data.m_nodeId == KolvaFixedNodeId::Root)
            break;
        names.push_back(ancestor.name());
        if (ancestor.kind() == KolvaNodeKind::GraphAlias) {
            relations.enclosing = std::vector<KolvaMetaRelationEntry>{
                {ancestor.m_data.m_nodeId, std::vector<std::string>(names.rbegin(), names.rend()), std::nullopt}};
            break;
        }
        index = ancestor.m_data.m_parent;
    }
    std::vector<KolvaMetaRelationEntry> below;
    std::vector<std::string> stack;
    for (uint32_t child : node.children())
        s_collectGraphAliasesBelow(outline, child, stack, below);
    // The below list is always set here, even when it is empty.
    relations.below = std::move(below);
    return relations;
}

KolvaMetaNodeInfo s_buildMetaNodeInfo(const KolvaOutlineState& outline, const KolvaOutlineNode& node,
                                      const KolvaDocument& document)
{
    KolvaMetaNodeInfo info;
    const uint32_t kind = node.kind();
    info.nodeId = node.m_data.m_nodeId;
    // Kind decides which editing controls the page offers and which labels name the two link
    // directions.
    info.requiresWriteMeta = kind == KolvaNodeKind::Manuscript;
    info.editWorkSettings = kind == KolvaNodeKind::Works;
    info.linkToLabel = kind == KolvaNodeKind::GraphAlias               ? "原本"
                       : kind == KolvaNodeKind::PublishedRevision      ? "原稿リビジョン"
                       : kind == KolvaNodeKind::PostingSitePublication ? "公開原稿"
                                                                       : "リンク先";
    info.linkFromLabel = kind == KolvaNodeKind::Revision ? "公開原稿" : "リンク元";
    info.createdAt = s_dateText(document.createdAt);
    info.updatedAt = s_dateText(document.updatedAt);
    info.writeBeginAt = s_dateText(document.writeBeginAt);
    info.writeEndAt = s_dateText(document.writeEndAt);

    // The target is given by its name alone, not by a path.
    if (node.m_data.m_linkTo != kNoNodeIndex) {
        const KolvaOutlineNode target = outline.getNode(node.m_data.m_linkTo);
        info.linkTo = KolvaMetaRelationEntry{target.m_data.m_nodeId, {target.name()}, std::nullopt};
    }
    // With no sources, linkFrom stays unset rather than empty.
    if (!node.m_data.m_linkedFrom.empty()) {
        std::vector<KolvaMetaRelationEntry> sources;
        for (uint32_t index : node.m_data.m_linkedFrom) {
            const KolvaOutlineNode source = outline.getNode(index);
            sources.push_back({source.m_data.m_nodeId, {source.name()}, std::nullopt});
        }
        info.linkFrom = std::move(sources);
    }

    std::vector<KolvaMetaRelationEntry> relationTo;
    std::vector<KolvaMetaRelationEntry> relationFrom;
    // For an alias, the aliases nested under it are its outgoing relations, and the nearest
    // enclosing alias is its incoming one.
    if (kind == KolvaNodeKind::GraphAlias) {
        KolvaGraphAliasRelations relations = s_collectGraphAliasRelations(outline, node);
        if (relations.below)
            relationTo = std::move(*relations.below);
        if (relations.enclosing)
            relationFrom = std::move(*relations.enclosing);
    } else if (kind == KolvaNodeKind::LedgerEntity) {
        // Each alias placed for this entity in a relationship graph stands for it there.
        for (uint32_t index : node.m_data.m_linkedFrom) {
            const KolvaOutlineNode alias = outline.getNode(index);
            if (alias.kind() != KolvaNodeKind::GraphAlias)
                continue;
            KolvaGraphAliasRelations relations = s_collectGraphAliasRelations(outline, alias);
            // Aliases below this entity's alias get the alias name put first, and index 0 marks
            // it. The value_or copy is iterated, so moving its entries is allowed.
            for (KolvaMetaRelationEntry& entry : relations.below.value_or(std::vector<KolvaMetaRelationEntry>{})) {
                entry.displayPath.insert(entry.displayPath.begin(), alias.name());
                entry.currentPathIndex = 0;
                relationTo.push_back(std::move(entry));
            }
            // The enclosing list holds at most one entry. The alias name is appended, so {G, P}
            // becomes {G, P, X}, and the index becomes 2, pointing at X.
            if (relations.enclosing && !relations.enclosing->empty()) {
                KolvaMetaRelationEntry entry = std::move(relations.enclosing->front());
                entry.displayPath.push_back(alias.name());
                entry.currentPathIndex = entry.displayPath.size() - 1;
                relationFrom.push_back(std::move(entry));
            }
        }
    }
    // An empty relation list leaves the field unset, as with linkFrom.
    if (!relationTo.empty())
        info.relationTo = std::move(relationTo);
    if (!relationFrom.empty())
        info.relationFrom = std::move(relationFrom);
    return info;
}
