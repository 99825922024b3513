// The factory of the per-kind behaviours.
#include "model/outline/behaviors/KolvaOutlineStateBehaviorFactory.h"

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"
#include "model/outline/behaviors/KolvaOutlineStateAgentsNoteBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateAgentsOrderBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateDefaultBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateDraftBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateEntityRootBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateGenericBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateGraphAliasBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateGraphConextBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateGraphRootBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateKoboChildBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateKoboEntityBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateKoboFolderBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateLeafBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateLedgerEntityBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateLedgerRootBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateLinkedUniverseRootBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateManuscriptsBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateManuscriptsFolderBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateManuscriptsRootBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateNoteBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStatePostingSiteEntityBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStatePostingSitePublicationBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateRevisionBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateTrashBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateUniverseEntityBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateUniverseRootBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateVirtualAgentRootBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateWorksEntityBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateWorksRootBehavior.h"

// The node overload passes its record by reference, so both overloads pick the same behaviour and
// the node's record, children included, is not copied.
std::unique_ptr<IKolvaOutlineStateBehavior> s_createOutlineStateBehavior(const KolvaOutlineNode& node)
{
    return s_createOutlineStateBehavior(node.m_data);
}

// Read straight from the record: a copy would copy the children too, which for a parent of
// a million children is a million indices per edit.
std::unique_ptr<IKolvaOutlineStateBehavior> s_createOutlineStateBehavior(const KolvaOutlineNodeData& node)
{
    // The two fixed roots keep their rules even when a damaged row gave them another kind.
    if (node.m_nodeId == KolvaFixedNodeId::GenericRoot)
        return std::make_unique<KolvaOutlineStateGenericBehavior>();
    // The identifier tests run before the kind switch, so a node with the UniverseRoot identifier
    // gets universe-root rules even if its stored kind is, say, Generic.
    if (node.m_nodeId == KolvaFixedNodeId::UniverseRoot)
        return std::make_unique<KolvaOutlineStateUniverseRootBehavior>();

    namespace K = KolvaNodeKind;
    // Each case builds a new object, so no behaviour is shared between calls and a caller may keep
    // or drop the result freely.
    switch (node.m_kind) {
    case K::Trash:
        return std::make_unique<KolvaOutlineStateTrashBehavior>();
    case K::WorksRoot:
        return std::make_unique<KolvaOutlineStateWorksRootBehavior>();
    case K::Works:
        return std::make_unique<KolvaOutlineStateWorksEntityBehavior>();
    case K::Draft:
        return std::make_unique<KolvaOutlineStateDraftBehavior>();
    case K::Revision:
        return std::make_unique<KolvaOutlineStateRevisionBehavior>();
    case K::UniverseRoot:
        return std::make_unique<KolvaOutlineStateUniverseRootBehavior>();
    case K::Universe:
        return std::make_unique<KolvaOutlineStateUniverseEntityBehavior>();
    case K::ManuscriptsRoot:
        return std::make_unique<KolvaOutlineStateManuscriptsRootBehavior>();
    case K::ManuscriptsFolder:
        return std::make_unique<KolvaOutlineStateManuscriptsFolderBehavior>();
    case K::Manuscript:
        return std::make_unique<KolvaOutlineStateManuscriptsBehavior>();
    case K::Note:
        return std::make_unique<KolvaOutlineStateNoteBehavior>();
    // AgentsNote and AgentsTask share one set of rules.
    case K::AgentsNote:
    case K::AgentsTask:
        return std::make_unique<KolvaOutlineStateAgentsNoteBehavior>();
    // GenericRoot is matched by kind as well, so a node of that kind whose identifier is not the
    // fixed generic root still gets the generic rules.
    case K::GenericRoot:
    case K::Generic:
    case K::Binder:
        return std::make_unique<KolvaOutlineStateGenericBehavior>();
    case K::LedgerRoot:
    case K::LedgerCategory:
        return std::make_unique<KolvaOutlineStateLedgerRootBehavior>();
    case K::LedgerEntity:
        return std::make_unique<KolvaOutlineStateLedgerEntityBehavior>();
    case K::LinkedUniverseRoot:
        return std::make_unique<KolvaOutlineStateLinkedUniverseRootBehavior>();
    case K::GraphRoot:
        return std::make_unique<KolvaOutlineStateGraphRootBehavior>();
    case K::GraphContext:
        return std::make_unique<KolvaOutlineStateGraphConextBehavior>();
    case K::GraphAlias:
        return std::make_unique<KolvaOutlineStateGraphAliasBehavior>();
    // The three containers share one class, and the constructor argument is the single kind they
    // hold. For example, a Published node offers only PublishedRevision, creates only User records
    // of that kind, and accepts moved nodes of that kind whatever their type.
    case K::Published:
        return std::make_unique<KolvaOutlineStateEntityRootBehavior>(K::PublishedRevision);
    case K::PostingSiteRoot:
        return std::make_unique<KolvaOutlineStateEntityRootBehavior>(K::PostingSite);
    case K::KoboRoot:
        return std::make_unique<KolvaOutlineStateEntityRootBehavior>(K::Kobo);
    // PublishedRevision and VirtualAgentMemoFolder share the leaf behaviour.
    case K::PublishedRevision:
    case K::VirtualAgentMemoFolder:
        return std::make_unique<KolvaOutlineStateLeafBehavior>();
    case K::PostingSite:
        return std::make_unique<KolvaOutlineStatePostingSiteEntityBehavior>();
    case K::PostingSitePublication:
        return std::make_unique<KolvaOutlineStatePostingSitePublicationBehavior>();
    case K::Kobo:
        return std::make_unique<KolvaOutlineStateKoboEntityBehavior>();
    // Both folders use one class, and the argument picks the kind they hold: KoboEntry for the
    // entries folder and KoboEvent for the events folder.
    case K::KoboEntriesFolder:
        return std::make_unique<KolvaOutlineStateKoboFolderBehavior>(K::KoboEntry);
    case K::KoboEventsFolder:
        return std::make_unique<KolvaOutlineStateKoboFolderBehavior>(K::KoboEvent);
    // Entries and events share one set of child rules.
    case K::KoboEntry:
    case K::KoboEvent:
        return std::make_unique<KolvaOutlineStateKoboChildBehavior>();
    case K::VirtualAgentRoot:
        return std::make_unique<KolvaOutlineStateVirtualAgentRootBehavior>();
    case K::AgentsOrder:
        return std::make_unique<KolvaOutlineStateAgentsOrderBehavior>();
    // The default branch also catches values outside every named kind. The default behaviour
    // offers and accepts nothing, and any direct creation under it becomes a User node of kind
    // Generic.
    default:
        // Null, InvisibleRoot, NovelRoot, Dictionary, Setting, LinkedUniverse and unknown values.
        return std::make_unique<KolvaOutlineStateDefaultBehavior>();
    }
}
