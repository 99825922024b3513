// Counting helpers that the manuscript metrics and the agent tools' structure summaries
// share, so both give the same figures for the same manuscripts. Stateless; any thread.
#pragma once

#include <cstdint>

// The structure counts of a manuscript or a folder, in this order.
enum KolvaStructureTallyField : int {
    kStructureTotalChars = 0,
    kStructureScenes = 1,
    kStructureDialogueChars = 2,
};

// Adds the three counts {totalCharCount, sceneCount, dialogueCharCount} of src to dst,
// element by element.
inline void s_addStructureTally(uint64_t dst[3], const uint64_t src[3])
{
    dst[kStructureTotalChars] += src[kStructureTotalChars];
    dst[kStructureScenes] += src[kStructureScenes];
    dst[kStructureDialogueChars] += src[kStructureDialogueChars];
}

// Whole minutes from one FILETIME to a later one, truncated; 0 when `to` is not after `from`.
inline int64_t s_minutesBetweenFileTimes(int64_t from, int64_t to)
{
    if (to <= from)
        return 0;
    // Unsigned: the difference of two far-apart ticks does not fit a signed 64-bit number.
    const uint64_t ticks = static_cast<uint64_t>(to) - static_cast<uint64_t>(from);
    return static_cast<int64_t>(ticks / 600000000ULL);
}
