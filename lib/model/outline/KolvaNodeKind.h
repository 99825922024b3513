// The 43 node kinds, their names (the kind texts of JSON and tool results), the kind
// sets the outline's rules use, and the two node types. Kinds and types are stored as
// unsigned 32-bit numbers (vault columns `kind` and `type`), so both are plain enums in
// their own namespaces and compare directly with the stored u32 values.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace KolvaNodeKind {
enum Value : uint32_t {
    Null = 0,
    InvisibleRoot = 1,
    NovelRoot = 2,
    Dictionary = 3,
    UniverseRoot = 4,
    Universe = 5,
    WorksRoot = 6,
    Works = 7,
    Draft = 8,
    Revision = 9,
    Setting = 10,
    LinkedUniverseRoot = 11,
    LinkedUniverse = 12,
    LedgerRoot = 13,
    LedgerCategory = 14,
    LedgerEntity = 15,
    GraphRoot = 16,
    GraphAlias = 17,
    ManuscriptsRoot = 18,
    Manuscript = 19,
    Published = 20,
    GenericRoot = 21,
    Trash = 22,
    Note = 23,
    Generic = 24,
    ManuscriptsFolder = 25,
    GraphContext = 26,
    Binder = 27,
    AgentsNote = 28,
    AgentsTask = 29,
    PostingSiteRoot = 30,
    PostingSite = 31,
    KoboRoot = 32,
    Kobo = 33,
    PublishedRevision = 34,
    PostingSitePublication = 35,
    KoboEntriesFolder = 36,
    KoboEventsFolder = 37,
    KoboEntry = 38,
    KoboEvent = 39,
    VirtualAgentRoot = 40,
    VirtualAgentMemoFolder = 41,
    AgentsOrder = 42,
};
inline constexpr uint32_t Count = 43;
} // namespace KolvaNodeKind

namespace KolvaNodeType {
enum Value : uint32_t {
    // Created and kept in place by the program: fixed roots, fixed sub-structures, AI memo
    // folders, and registration, entry and event nodes. Their names never change.
    System = 1,
    // Created by the user, an import or an agent.
    User = 2,
};
} // namespace KolvaNodeType

// The kind's name ("Null" ... "AgentsOrder"); "Unknown" for any value above 42.
const char* s_nodeKindName(uint32_t kind);
// The kind with exactly this name; none for any other text (including "Unknown").
std::optional<uint32_t> s_nodeKindFromName(std::string_view name);

// Kind sets. Every one is false for a value above 42.
// The kind carries an editable document body.
bool s_kindHasDocument(uint32_t kind);
// Node metrics keep the node's own character count.
bool s_isMetricsOwnCountKind(uint32_t kind);
// The subtree character count includes the children's subtree counts.
bool s_isMetricsAggregatingKind(uint32_t kind);
// A node of the kind heads its own family.
bool s_isFamilyRootKind(uint32_t kind);
// A System node of the kind still accepts new children.
bool s_systemKindAcceptsChildren(uint32_t kind);
