// The vault-wide owner row: the default author and the scene-change rules every manuscript
// count and output uses.
#pragma once

#include <cstdint>
#include <string>

struct KolvaOwnerSettings {
    std::string author;                       // UTF-8; given to new works
    std::string sceneChangeMarker = "＊＊＊＊"; // a manuscript line made of it ends a scene
    uint32_t softSceneChangeLines = 2;        // blank lines that end a scene; 0 turns it off
};
