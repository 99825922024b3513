// The node-kind table: names and set memberships in one place.
#include "model/outline/KolvaNodeKind.h"

namespace {

// Bit flags, one per kind set. A kind's row ORs together the sets it belongs to, so one kind can
// sit in several sets: WorksRoot, for example, is in kOwn, kAgg and kSysPlus.
enum KindFlag : uint8_t {
    kDoc = 1,       // carries a document body
    kOwn = 2,       // keeps its own character count
    kAgg = 4,       // aggregates its children's counts
    kFam = 8,       // heads a family
    kSysPlus = 16,  // as a System node still accepts children
};

struct KindInfo {
    const char* name;
    uint8_t flags;
};

// Indexed by kind value, so row order must match the enum in KolvaNodeKind.h. A new kind needs its
// row at the same position.
constexpr KindInfo kKinds[KolvaNodeKind::Count] = {
    {"Null", 0},
    {"InvisibleRoot", kAgg},
    {"NovelRoot", kAgg},
    {"Dictionary", kDoc},
    {"UniverseRoot", kSysPlus},
    {"Universe", kDoc | kFam},
    {"WorksRoot", kOwn | kAgg | kSysPlus},
    {"Works", kDoc | kAgg | kFam},
    {"Draft", kAgg | kSysPlus},
    {"Revision", kDoc | kAgg},
    {"Setting", kAgg},
    {"LinkedUniverseRoot", kSysPlus},
    {"LinkedUniverse", kDoc},
    {"LedgerRoot", kSysPlus},
    {"LedgerCategory", kDoc},
    {"LedgerEntity", kDoc},
    {"GraphRoot", kSysPlus},
    {"GraphAlias", kDoc},
    {"ManuscriptsRoot", kOwn | kAgg | kSysPlus},
    {"Manuscript", kDoc | kOwn | kAgg},
    {"Published", kSysPlus},
    {"GenericRoot", kOwn | kAgg | kFam | kSysPlus},
    {"Trash", kFam},
    {"Note", kDoc},
    {"Generic", kDoc | kOwn | kAgg},
    {"ManuscriptsFolder", kDoc | kAgg},
    {"GraphContext", kDoc},
    {"Binder", kOwn | kAgg | kSysPlus},
    {"AgentsNote", kDoc},
    {"AgentsTask", kDoc},
    {"PostingSiteRoot", kSysPlus},
    {"PostingSite", 0},
    {"KoboRoot", kSysPlus},
    {"Kobo", 0},
    {"PublishedRevision", 0},
    {"PostingSitePublication", kSysPlus},
    {"KoboEntriesFolder", 0},
    {"KoboEventsFolder", 0},
    {"KoboEntry", kSysPlus},
    {"KoboEvent", kSysPlus},
    {"VirtualAgentRoot", kSysPlus},
    {"VirtualAgentMemoFolder", 0},
    {"AgentsOrder", kDoc},
};

// The range check comes first, so the table is never indexed at or past Count; an out-of-range
// kind is in no set.
bool s_hasFlag(uint32_t kind, uint8_t flag)
{
    return kind < KolvaNodeKind::Count && (kKinds[kind].flags & flag) != 0;
}

} // namespace

// Values from Count up get "Unknown" instead of reading past the table.
const char* s_nodeKindName(uint32_t kind)
{
    if (kind >= KolvaNodeKind::Count)
        return "Unknown";
    return kKinds[kind].name;
}

// Linear, exact, case-sensitive search over the table's names. "Unknown" is no row's name, so it
// yields none, as does any other text.
std::optional<uint32_t> s_nodeKindFromName(std::string_view name)
{
    for (uint32_t kind = 0; kind < KolvaNodeKind::Count; ++kind) {
        if (name == kKinds[kind].name)
            return kind;
    }
    return std::nullopt;
}

// Each set test reads one flag. For example, Manuscript (kDoc | kOwn | kAgg) has a document, keeps
// its own count and aggregates, but does not head a family.
bool s_kindHasDocument(uint32_t kind) { return s_hasFlag(kind, kDoc); }
bool s_isMetricsOwnCountKind(uint32_t kind) { return s_hasFlag(kind, kOwn); }
bool s_isMetricsAggregatingKind(uint32_t kind) { return s_hasFlag(kind, kAgg); }
bool s_isFamilyRootKind(uint32_t kind) { return s_hasFlag(kind, kFam); }
bool s_systemKindAcceptsChildren(uint32_t kind) { return s_hasFlag(kind, kSysPlus); }
