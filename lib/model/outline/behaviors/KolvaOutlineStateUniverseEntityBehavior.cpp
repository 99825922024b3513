// Rules of a universe: no new children; clones copy its fixed structure by plan.
#include "model/outline/behaviors/KolvaOutlineStateUniverseEntityBehavior.h"

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

namespace {

namespace K = KolvaNodeKind;

constexpr K::Value kUniverseKinds[] = {K::Universe, K::Dictionary};
constexpr K::Value kNotebookKinds[] = {K::GenericRoot};

// The fixed children a clone of a universe copies, in their order.
constexpr K::Value kUniverseFixedChildren[] = {K::Dictionary, K::Setting, K::GenericRoot};

} // namespace

KolvaOutlineStateUniverseEntityBehavior::KolvaOutlineStateUniverseEntityBehavior()
    : KolvaOutlineStatePlannedCloneBehavior(
          {K::Universe, s_cloneKinds(), kUniverseFixedChildren, s_defaultCloneLinkMode})
{
}

// The kinds a clone of a universe may contain.
const std::vector<uint32_t>& KolvaOutlineStateUniverseEntityBehavior::s_cloneKinds()
{
    static const std::vector<uint32_t> kinds = _joinKinds({kUniverseKinds, kSettingKinds, kNotebookKinds, kMemoKinds});
    return kinds;
}
