// The scene-change rules every manuscript parse uses: the vault's marker and
// soft-line count, plus the blank-line option that only manuscript output sets.
#pragma once

#include <cstdint>
#include <string>

struct KolvaSceneChangeSettings {
    // A line equal to this, unit for unit, ends a scene. Four U+FF0A by default.
    std::u16string sceneChangeMarker = u"\uFF0A\uFF0A\uFF0A\uFF0A";
    // Consecutive blank lines that end a scene; 0 means blank lines never do.
    uint32_t softSceneChangeLines = 2;
    // Keep shorter runs of blank lines as blank-line blocks. Settings read from the
    // vault always carry false; the manuscript output sets it from its request.
    bool preserveBlankLines = false;
};
