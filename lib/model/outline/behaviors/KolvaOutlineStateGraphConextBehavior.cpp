// Rules of a graph context.
#include "model/outline/behaviors/KolvaOutlineStateGraphConextBehavior.h"

namespace {

namespace K = KolvaNodeKind;

constexpr uint32_t kMenuKinds[] = {K::GraphContext, K::GraphAlias, K::Note};
// A context holds contexts, link nodes and memos; its clone may contain exactly these.
constexpr uint32_t kChildKinds[] = {K::GraphContext, K::GraphAlias, K::Note, K::AgentsNote, K::AgentsTask};

} // namespace

// A context always brings all its descendants along.
KolvaOutlineStateGraphConextBehavior::KolvaOutlineStateGraphConextBehavior()
    : KolvaOutlineStateGraphNodeBehavior({K::GraphContext, kMenuKinds, kChildKinds, kChildKinds, false})
{
}
