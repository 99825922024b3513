// Rules of a revision: no new children; clones copy it by plan.
#include "model/outline/behaviors/KolvaOutlineStateRevisionBehavior.h"

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

namespace {

namespace K = KolvaNodeKind;

constexpr K::Value kRevisionKinds[] = {K::Revision};
constexpr K::Value kOrderKinds[] = {K::AgentsOrder};

} // namespace

KolvaOutlineStateRevisionBehavior::KolvaOutlineStateRevisionBehavior()
    : KolvaOutlineStatePlannedCloneBehavior({K::Revision, s_cloneKinds(), {}, s_revisionCloneLinkMode})
{
}

// The kinds a clone of a revision may contain.
const std::vector<uint32_t>& KolvaOutlineStateRevisionBehavior::s_cloneKinds()
{
    static const std::vector<uint32_t> kinds =
        _joinKinds({kRevisionKinds, kSettingKinds, kRevisionBodyKinds, kMemoKinds, kOrderKinds});
    return kinds;
}
