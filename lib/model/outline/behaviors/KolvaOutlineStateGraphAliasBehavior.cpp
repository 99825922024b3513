// Rules of a graph link node.
#include "model/outline/behaviors/KolvaOutlineStateGraphAliasBehavior.h"

namespace {

namespace K = KolvaNodeKind;

constexpr uint32_t kMenuKinds[] = {K::GraphContext, K::Note};
constexpr uint32_t kChildKinds[] = {K::GraphContext, K::Note, K::AgentsNote, K::AgentsTask};
// What a clone of a link node may contain: the link node itself and its children's kinds.
constexpr uint32_t kCloneKinds[] = {K::GraphAlias, K::GraphContext, K::Note, K::AgentsNote, K::AgentsTask};

} // namespace

// A link node brings its contexts and memos only when asked to.
KolvaOutlineStateGraphAliasBehavior::KolvaOutlineStateGraphAliasBehavior()
    : KolvaOutlineStateGraphNodeBehavior({K::GraphAlias, kMenuKinds, kChildKinds, kCloneKinds, true})
{
}
