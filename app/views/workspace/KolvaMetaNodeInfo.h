// What the metadata page under a pane's title shows for the pane's current node: its
// dates, its links and, for relationship-graph nodes, the relations expressed by nested
// graph aliases (an alias inside another alias's subtree is related to it). The builders
// only read the outline; the pane hands the result to its metadata page.
#pragma once

#include "platform/KolvaGuid.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

class KolvaOutlineNode;
class KolvaOutlineState;
struct KolvaDocument;

struct KolvaMetaRelationEntry {
    GUID nodeId{};
    // Names to show, outermost first (UTF-8).
    std::vector<std::string> displayPath;
    // The position in displayPath that stands for the node whose information is shown.
    std::optional<size_t> currentPathIndex;
};

struct KolvaMetaNodeInfo {
    GUID nodeId{};
    bool requiresWriteMeta = false; // a manuscript: the page offers the writing period
    bool editWorkSettings = false;  // a work: the page offers the work-settings button
    // UTC "YYYY-MM-DDThh:mm:ssZ", present when the document has the value.
    std::optional<std::string> createdAt;
    std::optional<std::string> updatedAt;
    std::optional<std::string> writeBeginAt;
    std::optional<std::string> writeEndAt;
    std::string linkToLabel;
    std::string linkFromLabel;
    std::optional<KolvaMetaRelationEntry> linkTo;
    // Absent rather than empty.
    std::optional<std::vector<KolvaMetaRelationEntry>> linkFrom;
    std::optional<std::vector<KolvaMetaRelationEntry>> relationTo;
    std::optional<std::vector<KolvaMetaRelationEntry>> relationFrom;
};

struct KolvaGraphAliasRelations {
    // The aliases below the node, each with its path from the node's child down to it.
    std::optional<std::vector<KolvaMetaRelationEntry>> below;
    // The nearest alias above the node (at most one entry), with the path from it down to
    // the node's parent.
    std::optional<std::vector<KolvaMetaRelationEntry>> enclosing;
};

// Raises the outline's errors for a bad or deleted linked node ("invalid node index",
// "node has been deleted.").
KolvaMetaNodeInfo s_buildMetaNodeInfo(const KolvaOutlineState& outline, const KolvaOutlineNode& node,
                                      const KolvaDocument& document);
KolvaGraphAliasRelations s_collectGraphAliasRelations(const KolvaOutlineState& outline, const KolvaOutlineNode& node);
