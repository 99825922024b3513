// Which nodes may carry which attribute record (the kind guards the session and the tree
// view share) and the values each record accepts before anything is stored.
#pragma once

#include "model/outline/KolvaOutlineNode.h"
#include "model/records/KolvaNodeAttributeRecords.h"

#include <cstdint>
#include <string>

class KolvaOutlineState;

// Each guard returns a copy of the node when it may carry the record, else throws
// std::runtime_error with the refusal the user sees. The outline's own failures of the
// lookup ("invalid node index", "node has been deleted.") pass through unchanged.
// Threads: any; the lookup takes the outline's shared lock.
KolvaOutlineNode s_requireWorkNode(const KolvaOutlineState* outline, uint32_t nodeIndex);
KolvaOutlineNode s_requireManuscriptNode(const KolvaOutlineState* outline, uint32_t nodeIndex);
// AI memos: kinds AgentsNote, AgentsTask and AgentsOrder.
KolvaOutlineNode s_requireAgentMemoNode(const KolvaOutlineState* outline, uint32_t nodeIndex);
// User nodes that are not AI memos.
KolvaOutlineNode s_requireUserNodeForAiWorkStatus(const KolvaOutlineState* outline, uint32_t nodeIndex);

// Whether the node may carry the record (the guards' rules without a lookup).
bool s_isAgentMemoKind(uint32_t kind);
bool s_mayCarryAiWorkStatus(uint32_t type, uint32_t kind);

// "writing", "ready" or "reviewed", byte for byte.
bool s_isValidReviewState(const std::string& status);
// "active", "done", "rejected", "corrected" or "hiddenFromAi".
bool s_isValidAgentMemoState(const std::string& status);
// The empty text, "started" or "analyzed".
bool s_isValidAiWorkState(const std::string& status);

// The value checks of a work's settings, in this order: goal, deadline, soft scene-change
// lines (0 to 20), manuscript state. Author and marker are free text (an empty marker too).
void s_validateWorkSettings(const KolvaWorkSettings& settings);
