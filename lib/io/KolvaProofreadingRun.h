// One proofreading run: the checker over every stored body below a target node, gathered
// into the "proofreading:update" message of the proofreading page. The target's subtree
// (names, kinds, identifiers, parents) is copied under one shared lock of the outline at
// the start, so edits made meanwhile cannot tear the walk; bodies are then read by
// identifier through the session.
//
// Message: {"type": "proofreading:update", "rootNodeIndex", "targetNodeIndex", "title" (the
// target's name), "scannedNodeCount" (bodies that were not empty), "diagnostics": [{
// "nodeIndex", "title", "pathSegments" (names from the target down to the node, both
// included), "type" (text), "message", "line", "endLine", "focusLine", "focusColumn",
// "focusEndLine", "focusEndColumn", "rawSnippet"}]}, nodes in pre-order (a node before its
// children, children in their stored order), findings in the checker's order.
//
// Threads: runs on the proofreading worker (or any thread).
#pragma once

#include "model/text/KolvaProofreadingChecker.h"

#include <nlohmann/json.hpp>

#include <cstdint>

class KolvaWorkspaceSession;

class KolvaProofreadingRun {
public:
    // "保管庫が開かれていません。" without a session; "校正対象のノードが見つかりません。"
    // without an outline or when the root or the target is not alive.
    static nlohmann::json run(KolvaWorkspaceSession* session, uint32_t rootNodeIndex, uint32_t targetNodeIndex,
                              const KolvaProofreadingOptions& options);
};

// The page's name of a finding type: the five bracket types by name, "unknown" for the
// rest (the dash and ellipsis findings carry their own message).
const char* s_proofreadingTypeName(uint32_t type);
