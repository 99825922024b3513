// The node-structure text the outline tree copies: a subtree's identifiers, kinds, names,
// children and links as JSON (no document bodies), marked "sorvandel-node-structure" and
// limited to 1000 nodes. Nothing in the program reads it back.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

class KolvaOutlineState;

inline constexpr size_t kNodeStructureLimit = 1000;

// The subtree in pre-order. The limit is checked while collecting, so a huge subtree costs
// no more than the first 1000 nodes. Throws std::runtime_error with the user's texts.
std::vector<uint32_t> s_collectNodeStructureNodes(const KolvaOutlineState* outline, uint32_t rootIndex);
// The document; members in byte order of their names.
nlohmann::json s_buildNodeStructureJson(const KolvaOutlineState* outline, uint32_t rootIndex);
// The document's text: two spaces per level, non-ASCII characters as they are.
std::string s_nodeStructureText(const KolvaOutlineState* outline, uint32_t rootIndex);
