// Rules of a works: no new children; clones copy its fixed structure by plan.
#include "model/outline/behaviors/KolvaOutlineStateWorksEntityBehavior.h"

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

namespace {

namespace K = KolvaNodeKind;

constexpr K::Value kWorksKinds[] = {K::Works, K::Dictionary, K::Draft, K::Revision};
constexpr K::Value kPublishedKinds[] = {K::Published, K::PublishedRevision, K::GenericRoot};
constexpr K::Value kOrderKinds[] = {K::AgentsOrder};

// The fixed children a clone of a works copies, in their order.
constexpr K::Value kWorksFixedChildren[] = {K::Dictionary, K::Draft, K::Published, K::GenericRoot};

} // namespace

KolvaOutlineStateWorksEntityBehavior::KolvaOutlineStateWorksEntityBehavior()
    : KolvaOutlineStatePlannedCloneBehavior({K::Works, s_cloneKinds(), kWorksFixedChildren, s_revisionCloneLinkMode})
{
}

// The kinds a clone of a works may contain.
const std::vector<uint32_t>& KolvaOutlineStateWorksEntityBehavior::s_cloneKinds()
{
    static const std::vector<uint32_t> kinds =
        _joinKinds({kWorksKinds, kSettingKinds, kRevisionBodyKinds, kPublishedKinds, kMemoKinds, kOrderKinds});
    return kinds;
}
