// What a clone takes along, and how a copied node of a clone plan links.
// Both are exchanged between the per-kind behaviours, which build clone plans, and the
// outline's clone executor.
#pragma once

#include <cstdint>

// What the copy of a plan step links to.
enum class KolvaClonePlanLinkMode : uint32_t {
    None = 0,     // the copy has no link target
    Internal = 1, // the source's target is copied by an earlier step; the copy links to that copy
    External = 2, // the copy links to the same node as the source
};

// Passed by const reference and never stored. All three are on by default.
struct KolvaOutlineCloneOptions {
    bool cloneManuscripts = true; // works and revision plans copy the children of 原稿
    bool cloneBinder = true;      // works and revision plans copy the children of バインダー
    bool cloneDescendants = true; // graph-alias plans copy the alias's contexts and notes
};
