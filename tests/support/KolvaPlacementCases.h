// Tables of placements for the outline's may-it-go-there questions (clone to, move to, make a
// link node at): one row a case, the node, the destination, the child position and the answer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>

struct KolvaPlacementCase {
    const char* what;
    uint32_t node, dest, position;
    bool expected;
};

// Expects allowed(node, dest, position) to answer every row as the row says.
template <class Allowed>
void s_expectPlacements(std::span<const KolvaPlacementCase> cases, Allowed&& allowed)
{
    for (const KolvaPlacementCase& c : cases)
        EXPECT_EQ(allowed(c.node, c.dest, c.position), c.expected) << c.what;
}
