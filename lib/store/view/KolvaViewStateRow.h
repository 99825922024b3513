// The row an outline tree draws, as a view state hands it out, and the two display modes
// of a view state. Shared by the main pane's and the side pane's row models and the trees.
#pragma once

#include <cstddef>
#include <cstdint>

// "No row" wherever a row number is stored or returned (row numbers are positions in the
// list of visible rows).
inline constexpr uint32_t kNoViewStateRow = ~0u;

enum class KolvaViewStateDisplayMode : uint32_t {
    ContextFilter = 0, // the material around the side pane's context node
    All = 1,           // every row of the outline
};

// One visible row. ancestorLines points into the view state's own storage and stays valid
// until its next rebuild (or focus change); it is null when ancestorLineCount is 0.
struct KolvaViewStateRow {
    uint32_t nodeIndex = ~0u;
    // Indentation level counted from the top shown level (0 for the top-level rows, or for
    // the focus root when one is set).
    uint32_t depth = 0;
    // One guide flag per level from the top shown level down to the row's own level (the
    // last entry): 1 when the row's ancestor at that level (or the row itself) has a
    // following sibling, else 0.
    const uint8_t* ancestorLines = nullptr;
    size_t ancestorLineCount = 0;
    // The node is a ManuscriptsRoot, Manuscript or ManuscriptsFolder.
    bool isManuscriptRow = false;
};
