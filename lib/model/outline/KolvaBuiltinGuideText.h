// The built-in guides: Markdown texts shown read-only in the editor for nodes that
// organise the outline rather than hold writing (the fixed roots and the container kinds
// inside a work). Such a node is never edited, whatever document it may have stored.
#pragma once

#include "platform/KolvaGuid.h"

#include <cstdint>
#include <optional>
#include <string>

// The guide of a node: the fixed identifiers are compared first (novel root, universe
// root, works root, generic root, trash), then the kind (KolvaNodeKind); none otherwise.
// UTF-8; each text begins with a level-1 heading.
std::optional<std::string> s_builtinGuideText(const GUID& nodeId, uint32_t kind);
