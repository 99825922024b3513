// The per-kind behaviours: the rules table of every kind, the fixed structures of works,
// revisions and universes, attach conversions, kind conversions and the incoming-link check.
#include "model/outline/IKolvaOutlineMutationSink.h"
#include "model/ports/IKolvaOutlineOperator.h"
#include "model/outline/behaviors/KolvaOutlineStateAgentsNoteBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateAgentsOrderBehavior.h"
#include "model/outline/behaviors/KolvaOutlineStateBehaviorFactory.h"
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
#include "support/KolvaBehaviorTestStore.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <typeindex>
#include <utility>

namespace {

namespace K = KolvaNodeKind;
// Shorthand for the two node types; every row, sample and fixed structure below compares against
// these two values.
constexpr uint32_t S = KolvaNodeType::System;
constexpr uint32_t U = KolvaNodeType::User;

// Splits on whitespace by stream extraction, so runs of spaces collapse and an empty or blank text
// gives an empty vector; s_listed relies on this to turn a list such as memos into separate words.
std::vector<std::string> s_split(const char* text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

// A sample child record: "U:Note" is a User Note, "S:KoboEntry@" a System KoboEntry that
// links to the store's link target.
struct Sample {
    // The label that s_listed looks up in a row's creates and accepts lists, so it must match
    // those lists character for character, trailing '@' included.
    std::string name;
    uint32_t type;
    uint32_t kind;
    // When set, record() points the child's link at the store's universe at slot 0.
    bool linked;
};

// Builds the samples every row is probed with: one User sample for each kind from 0 up to
// K::Count, then the System and linked variants listed below, which the kind loop cannot produce.
std::vector<Sample> s_samples()
{
    std::vector<Sample> out;
    for (uint32_t kind = 0; kind < K::Count; ++kind)
        out.push_back({std::string("U:") + s_nodeKindName(kind), U, kind, false});
    for (const char* extra :
         {"S:Note", "S:Works", "S:PublishedRevision", "S:PostingSitePublication", "S:PostingSitePublication@",
          "S:KoboEntriesFolder", "S:KoboEntriesFolder@", "S:KoboEventsFolder", "S:KoboEntry", "S:KoboEntry@",
          "S:KoboEvent", "S:KoboEvent@", "S:AgentsOrder", "U:LinkedUniverse@"}) {
        // Each extra name is "T:Kind" with an optional trailing '@'; the leading letter picks the
        // type and the '@' marks a linked sample.
        std::string text = extra;
        const bool linked = text.back() == '@';
        // Strips the two-character prefix and the '@' if present; for "S:KoboEntry@" (12
        // characters) this is substr(2, 12 - 2 - 1), giving "KoboEntry".
        const std::string kindName = text.substr(2, text.size() - 2 - (linked ? 1 : 0));
        // The optional from s_nodeKindFromName is dereferenced without a check, so every extra
        // name must spell a known kind.
        out.push_back({text, text[0] == 'S' ? S : U, *s_nodeKindFromName(kindName), linked});
    }
    return out;
}

// One row of expectations per kind, checked in full by RulesOfTheKind; strings are the sample
// lists and refusal messages that createChild and canAcceptChild are compared against.
struct KindRow {
    const char* label;
    uint32_t kind;
    uint32_t type;              // the type such a node has in a vault
    // When present, RowStore writes this identifier into the node after creating it, so the
    // factory is tested on the identifier rather than on the kind field.
    std::optional<GUID> nodeId; // a fixed identifier that overrides the kind
    std::type_index behavior;
    // Checked only when not `none`, and only through the entity-root or kobo-folder behaviour
    // classes; any other class with a child kind fails the row.
    uint32_t childKind;            // entity roots and contest folders; ~0 otherwise
    std::vector<uint32_t> allowed; // add-node menu, in order
    const char* creates;           // samples createChild takes; "*" = every one
    const char* userRefusal;       // createChild's message for a refused User sample
    const char* systemRefusal;     // ... for a refused System sample
    bool opensParent;              // createChild sets the parent's expanded flag
    const char* accepts;           // samples canAcceptChild takes; "*" = every one
    // Computed with the node standing under the manuscripts folder that RowStore builds, so an
    // empty list here means no targets in that position, not in every position.
    std::vector<uint32_t> targets; // conversion targets, the node standing under a manuscripts folder
};

// Lets gtest print a failing parameter by its label instead of dumping the struct's bytes.
void PrintTo(const KindRow& row, std::ostream* os)
{
    *os << row.label;
}

// Pastes the short name into the full behaviour class name, so B(Leaf) names
// KolvaOutlineStateLeafBehavior; it is undefined again right after the table.
#define B(cls) std::type_index(typeid(KolvaOutlineState##cls##Behavior))
// Marks a row with no child kind; it equals the store's no-index sentinel.
constexpr uint32_t none = kNoNodeIndex;
// The three memo kinds that most leaf-like areas accept; the second list adds a System Note, which
// those areas accept but do not create.
const char* const memos = "U:Note U:AgentsNote U:AgentsTask";
const char* const memosAndSystemNote = "U:Note U:AgentsNote U:AgentsTask S:Note";
// The generic refusal messages: badOp for kinds that take no children at all, badType and badKind
// for a refused System or User sample.
const char* const badOp = "bad operation!";
const char* const badType = "invalid node type!";
const char* const badKind = "invalid node kind!";

// clang-format off
const KindRow kRows[] = {
    {"Null", K::Null, S, {}, B(Default), none, {}, "*", "", "", false, "", {}},
    {"InvisibleRoot", K::InvisibleRoot, S, {}, B(Default), none, {}, "*", "", "", false, "", {}},
    {"NovelRoot", K::NovelRoot, S, {}, B(Default), none, {}, "*", "", "", false, "", {}},
    {"Dictionary", K::Dictionary, S, {}, B(Default), none, {}, "*", "", "", false, "", {}},
    {"UniverseRoot", K::UniverseRoot, S, {}, B(UniverseRoot), none, {K::Universe}, "U:Universe", badKind, badType, true,
     "U:Universe", {}},
    {"Universe", K::Universe, U, {}, B(UniverseEntity), none, {}, "", badOp, badOp, false, "", {}},
    {"WorksRoot", K::WorksRoot, S, {}, B(WorksRoot), none, {K::Works}, "U:Works", badKind, badType, true,
     "U:Works S:Works", {}},
    {"Works", K::Works, U, {}, B(WorksEntity), none, {}, "", badOp, badOp, false, "", {}},
    {"Draft", K::Draft, S, {}, B(Draft), none, {K::Revision}, "U:Revision", badKind, badType, false, "U:Revision", {}},
    {"Revision", K::Revision, U, {}, B(Revision), none, {}, "", badOp, badOp, false, "", {}},
    {"Setting", K::Setting, S, {}, B(Default), none, {}, "*", "", "", false, "", {}},
    {"LinkedUniverseRoot", K::LinkedUniverseRoot, S, {}, B(LinkedUniverseRoot), none, {K::LinkedUniverse},
     "U:LinkedUniverse@", badKind, badType, true, "U:LinkedUniverse U:LinkedUniverse@", {}},
    {"LinkedUniverse", K::LinkedUniverse, U, {}, B(Default), none, {}, "*", "", "", false, "", {}},
    {"LedgerRoot", K::LedgerRoot, S, {}, B(LedgerRoot), none, {K::LedgerCategory, K::LedgerEntity, K::Note},
     "U:LedgerCategory U:LedgerEntity U:Note U:AgentsNote U:AgentsTask", badKind, badType, true,
     "U:LedgerCategory U:LedgerEntity U:Note U:Generic U:AgentsNote U:AgentsTask S:Note", {}},
    {"LedgerCategory", K::LedgerCategory, U, {}, B(LedgerRoot), none, {K::LedgerCategory, K::LedgerEntity, K::Note},
     "U:LedgerCategory U:LedgerEntity U:Note U:AgentsNote U:AgentsTask", badKind, badType, true,
     "U:LedgerCategory U:LedgerEntity U:Note U:Generic U:AgentsNote U:AgentsTask S:Note", {}},
    {"LedgerEntity", K::LedgerEntity, U, {}, B(LedgerEntity), none, {K::Note}, memos, badKind, badType, true,
     memosAndSystemNote, {}},
    {"GraphRoot", K::GraphRoot, S, {}, B(GraphRoot), none, {K::GraphContext, K::GraphAlias, K::Note},
     "U:GraphContext U:GraphAlias U:Note U:AgentsNote U:AgentsTask", badKind, badType, true,
     "U:GraphContext U:GraphAlias U:Note U:AgentsNote U:AgentsTask S:Note", {}},
    {"GraphAlias", K::GraphAlias, U, {}, B(GraphAlias), none, {K::GraphContext, K::Note},
     "U:GraphContext U:Note U:AgentsNote U:AgentsTask", badKind, badType, true,
     "U:GraphContext U:Note U:AgentsNote U:AgentsTask S:Note", {}},
    {"ManuscriptsRoot", K::ManuscriptsRoot, S, {}, B(ManuscriptsRoot), none,
     {K::ManuscriptsFolder, K::Manuscript, K::Note},
     "U:ManuscriptsFolder U:Manuscript U:Note U:AgentsNote U:AgentsTask", badKind, badType, true,
     "U:ManuscriptsFolder U:Manuscript U:Note U:Generic U:AgentsNote U:AgentsTask S:Note", {}},
    {"Manuscript", K::Manuscript, U, {}, B(Manuscripts), none, {K::Note}, memos, badKind, badType, true,
     "U:Generic U:Note U:AgentsNote U:AgentsTask S:Note", {K::ManuscriptsFolder, K::Note}},
    {"Published", K::Published, S, {}, B(EntityRoot), K::PublishedRevision, {K::PublishedRevision},
     "U:PublishedRevision", badKind, badType, true, "U:PublishedRevision S:PublishedRevision", {}},
    {"GenericRoot", K::GenericRoot, S, {}, B(Generic), none, {K::Generic, K::Note},
     "U:Generic U:Note U:AgentsNote U:AgentsTask", badKind, badType, true,
     "U:LedgerCategory U:LedgerEntity U:Manuscript U:Note U:Generic U:ManuscriptsFolder U:AgentsNote U:AgentsTask S:Note",
     {}},
    {"Trash", K::Trash, S, {}, B(Trash), none, {}, "", badOp, badOp, false, "*", {}},
    {"Note", K::Note, U, {}, B(Note), none, {K::Note}, memos, badKind, badType, true, memosAndSystemNote,
     {K::Manuscript}},
    {"Generic", K::Generic, U, {}, B(Generic), none, {K::Generic, K::Note},
     "U:Generic U:Note U:AgentsNote U:AgentsTask", badKind, badType, true,
     "U:LedgerCategory U:LedgerEntity U:Manuscript U:Note U:Generic U:ManuscriptsFolder U:AgentsNote U:AgentsTask S:Note",
     {K::Note}},
    {"ManuscriptsFolder", K::ManuscriptsFolder, U, {}, B(ManuscriptsFolder), none,
     {K::ManuscriptsFolder, K::Manuscript, K::Note},
     "U:ManuscriptsFolder U:Manuscript U:Note U:AgentsNote U:AgentsTask", badKind, badType, true,
     "U:ManuscriptsFolder U:Manuscript U:Note U:Generic U:AgentsNote U:AgentsTask S:Note", {K::Manuscript, K::Note}},
    {"GraphContext", K::GraphContext, U, {}, B(GraphConext), none, {K::GraphContext, K::GraphAlias, K::Note},
     "U:GraphContext U:GraphAlias U:Note U:AgentsNote U:AgentsTask", badKind, badType, true,
     "U:GraphContext U:GraphAlias U:Note U:AgentsNote U:AgentsTask S:Note", {}},
    {"Binder", K::Binder, S, {}, B(Generic), none, {K::Generic, K::Note}, "U:Generic U:Note U:AgentsNote U:AgentsTask",
     badKind, badType, true,
     "U:LedgerCategory U:LedgerEntity U:Manuscript U:Note U:Generic U:ManuscriptsFolder U:AgentsNote U:AgentsTask S:Note",
     {}},
    {"AgentsNote", K::AgentsNote, U, {}, B(AgentsNote), none, {K::Note}, memos, badKind, badType, true,
     memosAndSystemNote, {}},
    {"AgentsTask", K::AgentsTask, U, {}, B(AgentsNote), none, {K::Note}, memos, badKind, badType, true,
     memosAndSystemNote, {}},
    {"PostingSiteRoot", K::PostingSiteRoot, S, {}, B(EntityRoot), K::PostingSite, {K::PostingSite}, "U:PostingSite",
     badKind, badType, true, "U:PostingSite", {}},
    {"PostingSite", K::PostingSite, U, {}, B(PostingSiteEntity), none, {K::Note},
     "U:Note U:AgentsNote U:AgentsTask S:PostingSitePublication@", "投稿サイトに追加できないノード種別です。", "投稿サイトに追加できないノード種別です。", true,
     "U:Note U:AgentsNote U:AgentsTask S:PostingSitePublication@", {}},
    {"KoboRoot", K::KoboRoot, S, {}, B(EntityRoot), K::Kobo, {K::Kobo}, "U:Kobo", badKind, badType, true, "U:Kobo", {}},
    {"Kobo", K::Kobo, U, {}, B(KoboEntity), none, {K::Note},
     "U:Note U:AgentsNote U:AgentsTask S:KoboEntriesFolder S:KoboEventsFolder", "公募に追加できないノード種別です。",
     "公募に追加できないノード種別です。", true, "U:Note U:AgentsNote U:AgentsTask S:KoboEntriesFolder S:KoboEventsFolder", {}},
    {"PublishedRevision", K::PublishedRevision, U, {}, B(Leaf), none, {}, "", badOp, badOp, false, "", {}},
    {"PostingSitePublication", K::PostingSitePublication, S, {}, B(PostingSitePublication), none, {K::Note}, memos,
     "投稿登録ノードにはメモだけを追加できます。", "投稿登録ノードにはメモだけを追加できます。", true, memos, {}},
    {"KoboEntriesFolder", K::KoboEntriesFolder, S, {}, B(KoboFolder), K::KoboEntry, {}, "S:KoboEntry@",
     "公募サブノードに追加できないノード種別です。", "公募サブノードに追加できないノード種別です。", true, "S:KoboEntry@", {}},
    {"KoboEventsFolder", K::KoboEventsFolder, S, {}, B(KoboFolder), K::KoboEvent, {}, "S:KoboEvent",
     "公募サブノードに追加できないノード種別です。", "公募サブノードに追加できないノード種別です。", true, "S:KoboEvent", {}},
    {"KoboEntry", K::KoboEntry, S, {}, B(KoboChild), none, {K::Note}, memos, "公募管理ノードにはメモだけを追加できます。",
     "公募管理ノードにはメモだけを追加できます。", true, memos, {}},
    {"KoboEvent", K::KoboEvent, S, {}, B(KoboChild), none, {K::Note}, memos, "公募管理ノードにはメモだけを追加できます。",
     "公募管理ノードにはメモだけを追加できます。", true, memos, {}},
    {"VirtualAgentRoot", K::VirtualAgentRoot, S, {}, B(VirtualAgentRoot), none, {K::AgentsOrder}, "U:AgentsOrder",
     "AIメモrootへ追加できるのはAIオーダーメモだけです。", badType, true, "U:AgentsOrder", {}},
    {"VirtualAgentMemoFolder", K::VirtualAgentMemoFolder, S, {}, B(Leaf), none, {}, "", badOp, badOp, false, "", {}},
    {"AgentsOrder", K::AgentsOrder, U, {}, B(AgentsOrder), none, {K::Note}, memos,
     "AIオーダーメモには作者メモ、AIメモ、AIタスクメモだけを追加できます。", badType, true, memos, {}},
    {"unknown kind 43", 43, U, {}, B(Default), none, {}, "*", "", "", false, "", {}},
    // The two fixed nodes keep their rules whatever kind a damaged row gave them.
    {"generic root id with kind Note", K::Note, S, KolvaFixedNodeId::GenericRoot, B(Generic), none,
     {K::Generic, K::Note}, "U:Generic U:Note U:AgentsNote U:AgentsTask", badKind, badType, true,
     "U:LedgerCategory U:LedgerEntity U:Manuscript U:Note U:Generic U:ManuscriptsFolder U:AgentsNote U:AgentsTask S:Note",
     {}},
    {"universe root id with kind Works", K::Works, S, KolvaFixedNodeId::UniverseRoot, B(UniverseRoot), none,
     {K::Universe}, "U:Universe", badKind, badType, true, "U:Universe", {}},
};
// clang-format on
#undef B

// A "*" list matches every sample; otherwise the sample must equal a whole word, so
// "U:LinkedUniverse" does not match "U:LinkedUniverse@", and an empty list matches nothing.
bool s_listed(const char* list, const std::string& sample)
{
    if (std::string(list) == "*")
        return true;
    const auto words = s_split(list);
    return std::find(words.begin(), words.end(), sample) != words.end();
}

// A fresh store for one question: the link target (a universe) at 0, a manuscripts folder
// at 1, and under it the node of the row at 2.
struct RowStore {
    // Each question gets its own store, so a createChild in one sample never changes the tree
    // another sample is judged on.
    KolvaBehaviorTestStore store;
    uint32_t target;
    uint32_t node;

    // The universe is added first so it is slot 0 and serves as the link target of linked samples;
    // the row's node is added under the folder at slot 1 and so lands at slot 2.
    explicit RowStore(const KindRow& row)
    {
        target = store.addRoot(S, K::Universe, "世界");
        const uint32_t folder = store.addRoot(U, K::ManuscriptsFolder, "フォルダ");
        node = store.add(folder, row.type, row.kind, row.label);
        // The fixed identifier is written after creation, overriding the fresh one add gave the
        // node.
        if (row.nodeId)
            store.nodes[node].m_data.m_nodeId = *row.nodeId;
    }
    // Builds a new behaviour from the node's current data through the factory, so a later change
    // to the node's kind or identifier shows in the next call.
    std::unique_ptr<IKolvaOutlineStateBehavior> behavior() const
    {
        return s_createOutlineStateBehavior(KolvaOutlineNode(store.nodes[node].m_data));
    }
    // Makes a detached child record with a fresh identifier; only linked samples get a link, to
    // the universe at slot 0.
    KolvaOutlineNodeData record(const Sample& sample) const
    {
        KolvaOutlineNodeData data(sample.type, sample.kind, s_newGuid(), false, sample.name);
        if (sample.linked)
            data.m_linkTo = target;
        return data;
    }
};

// Parameterised over kRows; each instance checks one kind's whole rule set.
class KolvaBehaviorKindTable : public ::testing::TestWithParam<KindRow> {};

// Checks the behaviour class the factory picks, its child kind, add-node menu and conversion
// targets, then feeds every sample to canAcceptChild and to createChild on a fresh store.
TEST_P(KolvaBehaviorKindTable, RulesOfTheKind)
{
    const KindRow& row = GetParam();
    const RowStore probe(row);
    const auto behavior = probe.behavior();
    const IKolvaOutlineStateBehavior& ref = *behavior;
    // typeid on a reference to a polymorphic object gives the dynamic class, so this compares the
    // concrete behaviour the factory built.
    EXPECT_EQ(std::type_index(typeid(ref)), row.behavior);
    // Only two behaviour classes expose a child kind, so the row's class decides which cast
    // succeeds; a row naming a child kind for any other class is reported as a failure.
    if (row.childKind != none) {
        if (auto* root = dynamic_cast<const KolvaOutlineStateEntityRootBehavior*>(&ref))
            EXPECT_EQ(root->childKind(), row.childKind);
        else if (auto* folder = dynamic_cast<const KolvaOutlineStateKoboFolderBehavior*>(&ref))
            EXPECT_EQ(folder->childKind(), row.childKind);
        else
            ADD_FAILURE() << "no child kind in this class";
    }
    EXPECT_EQ(behavior->allowedChildKinds(), row.allowed);
    EXPECT_EQ(behavior->conversionTargetKinds(probe.store.nodes, probe.node), row.targets);

    for (const Sample& sample : s_samples()) {
        SCOPED_TRACE(sample.name);
        // The probe is never modified, so canAcceptChild always sees the same parent while the
        // samples vary.
        EXPECT_EQ(behavior->canAcceptChild(probe.record(sample)), s_listed(row.accepts, sample.name));

        // Every kind the menu offers is one that createChild takes from a user.
        RowStore scratch(row);
        // Recorded so a refusal can be shown to leave the slot vector exactly as long as before.
        const size_t slotsBefore = scratch.store.nodes.size();
        std::string outcome = "ok";
        uint32_t created = none;
        try {
            // Passes no operator, so creation here must not depend on one; the returned slot is
            // the new child's index.
            created =
                scratch.behavior()->createChild(nullptr, scratch.store.nodes, scratch.node, scratch.record(sample));
        } catch (const std::exception& e) {
            outcome = e.what();
        }
        std::string expected = "ok";
        if (!s_listed(row.creates, sample.name))
            expected = sample.type == S ? row.systemRefusal : row.userRefusal;
        // The one case where the sample's shape, not its kind, decides: LinkedUniverseRoot refuses
        // an unlinked LinkedUniverse with its own message instead of the row's User refusal.
        if (row.kind == K::LinkedUniverseRoot && sample.name == "U:LinkedUniverse")
            expected = "リンクするユニバースを指定してください。";
        EXPECT_EQ(outcome, expected);
        // A refusal must leave no trace: no appended slot and no child listed under the node,
        // which had none before.
        if (outcome != "ok") {
            EXPECT_EQ(scratch.store.nodes.size(), slotsBefore) << "a refusal appends nothing";
            EXPECT_TRUE(scratch.store.nodes[scratch.node].m_data.m_children.empty());
            continue;
        }
        // On success the child's parent, its own index field and the parent's first child must all
        // agree; the parent had no children, so the new one is first.
        const KolvaOutlineNodeData& child = scratch.store.nodes[created].m_data;
        EXPECT_EQ(child.m_parent, scratch.node);
        EXPECT_EQ(child.m_index, created);
        EXPECT_EQ(scratch.store.nodes[scratch.node].m_data.m_children.front(), created);
        // Some kinds open their parent on creation and others leave it closed; opensParent records
        // which.
        EXPECT_EQ(scratch.store.nodes[scratch.node].m_data.m_isExpand, row.opensParent ? 1 : 0);
        // The default rules make a plain user node of the generic kind whatever was asked.
        const bool byDefault = row.behavior == std::type_index(typeid(KolvaOutlineStateDefaultBehavior));
        EXPECT_EQ(child.m_kind, byDefault ? uint32_t(K::Generic) : sample.kind);
        EXPECT_EQ(child.m_type, byDefault ? U : sample.type);
    }
    // Cross-checks the menu against createChild: each offered kind must be creatable by a User,
    // plain or linked; LinkedUniverseRoot offers LinkedUniverse, which only "U:LinkedUniverse@"
    // creates.
    for (uint32_t kind : row.allowed) {
        const std::string user = std::string("U:") + s_nodeKindName(kind);
        EXPECT_TRUE(s_listed(row.creates, user) || s_listed(row.creates, user + "@")) << user;
    }
}

// Test names may hold only letters, digits and underscores, so every other character of the label
// becomes '_'; "unknown kind 43" runs as unknown_kind_43.
INSTANTIATE_TEST_SUITE_P(EveryKind, KolvaBehaviorKindTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<KindRow>& info) {
                             std::string name;
                             for (char c : std::string(info.param.label))
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// Every kind from 0 up to K::Count must have a row of its own; rows with a fixed identifier are
// left out because their kind field is deliberately wrong.
TEST(KolvaBehaviorKindTable, CoversEveryKind)
{
    std::set<uint32_t> kinds;
    for (const KindRow& row : kRows)
        if (!row.nodeId)
            kinds.insert(row.kind);
    for (uint32_t kind = 0; kind < K::Count; ++kind)
        EXPECT_EQ(kinds.count(kind), 1u) << s_nodeKindName(kind);
}

// --- fixed structures -------------------------------------------------------------------

struct FixedNode {
    // One slot of a built structure: name, kind, type and open flag as created, with the parent
    // given as a position within the same list.
    const char* name;
    uint32_t kind;
    uint32_t type;
    bool expanded;
    int parent; // position in the same list; -1 for the node's creator
};

// A works and everything it is created with, in slot order.
const FixedNode kWorks[] = {
    {"作品", K::Works, U, true, -1},
    {"作品辞書", K::Dictionary, S, false, 0},
    {"草稿", K::Draft, S, true, 0},
    {"新しいリビジョン", K::Revision, U, true, 2},
    {"設定", K::Setting, S, true, 3},
    {"採用世界観", K::LinkedUniverseRoot, S, true, 4},
    {"台帳", K::LedgerRoot, S, true, 4},
    {"登場人物", K::LedgerCategory, U, false, 6},
    {"勢力／組織／国家／家門", K::LedgerCategory, U, false, 6},
    {"地名／地形", K::LedgerCategory, U, false, 6},
    {"関係図", K::GraphRoot, S, false, 4},
    {"原稿", K::ManuscriptsRoot, S, false, 3},
    {"バインダー", K::Binder, S, false, 3},
    {"AIメモ", K::VirtualAgentRoot, S, false, 3},
    {"AIメモ一覧", K::VirtualAgentMemoFolder, S, false, 13},
    {"公開原稿", K::Published, S, false, 0},
    {"雑記帳", K::GenericRoot, S, false, 0},
};

// A universe gets the settings part of a works (dictionary, setting, linked universes, ledger with
// its three categories, graph) and a generic outline, but no draft, revision, manuscripts, binder,
// AI memo or published branch.
const FixedNode kUniverse[] = {
    {"世界", K::Universe, U, true, -1},
    {"ユニバース辞書", K::Dictionary, S, false, 0},
    {"設定", K::Setting, S, true, 0},
    {"採用世界観", K::LinkedUniverseRoot, S, true, 2},
    {"台帳", K::LedgerRoot, S, true, 2},
    {"登場人物", K::LedgerCategory, U, false, 4},
    {"勢力／組織／国家／家門", K::LedgerCategory, U, false, 4},
    {"地名／地形", K::LedgerCategory, U, false, 4},
    {"関係図", K::GraphRoot, S, false, 2},
    {"雑記帳", K::GenericRoot, S, false, 0},
};

// The slots from `first` on are exactly `expected`, in order, with their parents and child
// lists, fresh identifiers, no links and no family assigned yet. `expected` may be a part of
// a list that starts `base` entries earlier; parents before it are the creator.
void s_expectStructure(const KolvaBehaviorTestStore& store, uint32_t creator, uint32_t first,
                       std::span<const FixedNode> expected, int base = 0)
{
    // ASSERT rather than EXPECT: a wrong slot count would make the indexing below read the wrong
    // nodes or run past the end.
    ASSERT_EQ(store.nodes.size(), first + expected.size());
    std::set<GUID> ids;
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        const uint32_t index = first + static_cast<uint32_t>(i);
        const KolvaOutlineNodeData& node = store.at(index);
        EXPECT_EQ(store.nodes[index].m_alive, 1);
        EXPECT_EQ(node.m_name, expected[i].name);
        EXPECT_EQ(node.m_kind, expected[i].kind);
        EXPECT_EQ(node.m_type, expected[i].type);
        EXPECT_EQ(node.m_isExpand, expected[i].expanded ? 1 : 0);
        EXPECT_EQ(node.m_index, index);
        // Shifts a parent position into the checked span; with base 3, the revision's parent 2
        // becomes -1 and so means the creator (the draft), while the setting's parent 3 becomes 0,
        // the revision itself.
        const int parent = expected[i].parent - base;
        EXPECT_EQ(node.m_parent, parent < 0 ? creator : first + parent);
        EXPECT_EQ(node.m_linkTo, kNoNodeIndex);
        EXPECT_TRUE(node.m_linkedFrom.empty());
        EXPECT_TRUE(node.m_familyRootNodeId.isNull());
        EXPECT_TRUE(node.m_revisionRootNodeId.isNull());
        // Rebuilds the expected child list from the parent fields in list order, so the builder
        // must append children in exactly the list's order, not just attach the same set.
        std::vector<uint32_t> children;
        for (size_t c = 0; c < expected.size(); ++c)
            if (expected[c].parent - base == static_cast<int>(i))
                children.push_back(first + static_cast<uint32_t>(c));
        EXPECT_EQ(node.m_children, children);
        // Every slot must carry a distinct, non-null identifier; a copied or zeroed one fails
        // here.
        EXPECT_TRUE(ids.insert(node.m_nodeId).second);
        EXPECT_FALSE(node.m_nodeId.isNull());
    }
}

// The works root is alone in the store, so the works lands in slot 1 and its 16 companions follow
// in list order.
TEST(KolvaBehaviorStructures, NewWorksCostsSeventeenSlotsInOrder)
{
    KolvaBehaviorTestStore store;
    const uint32_t root = store.addRoot(S, K::WorksRoot, "作品管理");
    KolvaRecordingOperator op(store.nodes, false);
    const uint32_t works = store.create(root, U, K::Works, "作品", &op);
    EXPECT_EQ(works, 1u);
    s_expectStructure(store, root, works, kWorks);
    EXPECT_EQ(store.childrenOf(root), std::vector<uint32_t>{works});
    // The root opens through the session, which announces it; the behaviour does not set it.
    EXPECT_EQ(op.expanded, (std::vector<std::pair<uint32_t, bool>>{{root, true}}));
    EXPECT_EQ(store.at(root).m_isExpand, 0);
}

// Adds a second revision under a draft that already holds one, to see that only the revision's
// part of the works is built and that the draft is neither opened nor reordered.
TEST(KolvaBehaviorStructures, NewRevisionCostsTwelveSlotsAndLeavesTheDraftAlone)
{
    KolvaBehaviorTestStore store;
    const uint32_t root = store.addRoot(S, K::WorksRoot, "作品管理");
    const uint32_t works = store.create(root, U, K::Works, "作品");
    const uint32_t draft = store.child(works, 1);
    // The draft is closed first, so an unwanted open would show as a 1 below.
    store.nodes[draft].m_data.m_isExpand = 0;
    KolvaRecordingOperator op(store.nodes);
    const uint32_t first = static_cast<uint32_t>(store.nodes.size());
    const uint32_t revision = store.create(draft, U, K::Revision, "新しいリビジョン", &op);
    EXPECT_EQ(revision, first);
    // The revision's own flag is taken as given (closed here), the rest as fixed.
    store.nodes[revision].m_data.m_isExpand = 1;
    // Entries 3 to 14 of kWorks are the revision and everything beneath it, twelve slots, checked
    // with base 3 so the revision's parent maps to the draft.
    s_expectStructure(store, draft, first, std::span(kWorks).subspan(3, 12), 3);
    EXPECT_EQ(store.at(draft).m_isExpand, 0);
    EXPECT_TRUE(op.expanded.empty());
    // The new revision goes after the first one (works + 3, per the kWorks order), not in front of
    // it.
    EXPECT_EQ(store.childrenOf(draft), (std::vector<uint32_t>{works + 3, revision}));
}

TEST(KolvaBehaviorStructures, NewUniverseCostsTenSlotsInOrder)
{
    KolvaBehaviorTestStore store;
    const uint32_t root = store.addRoot(S, K::UniverseRoot, "ユニバース管理");
    KolvaRecordingOperator op(store.nodes);
    const uint32_t universe = store.create(root, U, K::Universe, "世界", &op);
    s_expectStructure(store, root, universe, kUniverse);
    EXPECT_EQ(op.expanded, (std::vector<std::pair<uint32_t, bool>>{{root, true}}));
    EXPECT_EQ(store.at(root).m_isExpand, 1);
}

// Growing a std::vector moves every element, so this checks the works is still built correctly
// when the slot vector is reallocated in the middle of the build.
TEST(KolvaBehaviorStructures, WorksCreatedWhileTheStoreGrowsMidway)
{
    // 101 spare slots: the works root does not grow the store, the draft's creation of the
    // first revision does, so the store moves in the middle of building the works.
    KolvaBehaviorTestStore store;
    const uint32_t root = store.addRoot(S, K::WorksRoot, "作品管理");
    // Shrinking first makes the reserved capacity a known starting point for the growth check.
    store.nodes.shrink_to_fit();
    store.nodes.reserve(store.nodes.size() + 101);
    const size_t before = store.nodes.capacity();
    const uint32_t works = store.create(root, U, K::Works, "作品");
    // Pins the growth step: the capacity must rise by exactly 4096 slots during the build.
    EXPECT_EQ(store.nodes.capacity(), before + 4096);
    s_expectStructure(store, root, works, kWorks);
}

// Each refusal must be raised before anything is appended or opened: the store keeps its two roots
// and the live root stays closed.
TEST(KolvaBehaviorStructures, CreationRefusalsComeBeforeAnyAppend)
{
    KolvaBehaviorTestStore store;
    const uint32_t root = store.addRoot(S, K::WorksRoot, "作品管理");
    const uint32_t dead = store.addRoot(S, K::WorksRoot, "消えた作品管理");
    store.nodes[dead].m_alive = 0;
    const auto behavior = store.behaviorOf(root);
    // A valid User works record, so the first two calls fail only on the parent index and the
    // parent's alive flag.
    const KolvaOutlineNodeData works(U, K::Works, s_newGuid(), false, "作品");
    EXPECT_EQ(s_failure<std::out_of_range>([&] { behavior->createChild(nullptr, store.nodes, 99, works); }),
              "parent index is out of range.");
    EXPECT_EQ(s_failure<std::runtime_error>([&] { behavior->createChild(nullptr, store.nodes, dead, works); }),
              "parent node has been deleted.");
    const KolvaOutlineNodeData systemWorks(S, K::Works, s_newGuid(), false, "作品");
    // The same record as a System node is refused by type.
    EXPECT_EQ(s_failure<std::logic_error>([&] { behavior->createChild(nullptr, store.nodes, root, systemWorks); }),
              "invalid node type!");
    EXPECT_EQ(store.nodes.size(), 2u);
    EXPECT_EQ(store.at(root).m_isExpand, 0);

    // An adopted universe needs a live link target.
    const uint32_t adopted = store.addRoot(S, K::LinkedUniverseRoot, "採用世界観");
    const uint32_t gone = store.addRoot(U, K::Universe, "消えた世界");
    store.nodes[gone].m_alive = 0;
    KolvaOutlineNodeData entry(U, K::LinkedUniverse, s_newGuid(), false, "採用");
    entry.m_linkTo = gone;
    EXPECT_EQ(s_failure<std::runtime_error>(
                  [&] { store.behaviorOf(adopted)->createChild(nullptr, store.nodes, adopted, entry); }),
              "parent node has been deleted.");
    EXPECT_EQ(store.nodes.size(), 4u);
    EXPECT_TRUE(store.childrenOf(adopted).empty());
}

// --- attach and kind conversions ----------------------------------------------------------

// Expects each listed node to have the kind beside it.
void s_expectKinds(const KolvaBehaviorTestStore& store, std::initializer_list<std::pair<uint32_t, uint32_t>> kinds)
{
    // Streams the node index, so a failure names which node had the wrong kind.
    for (const auto& [node, kind] : kinds)
        EXPECT_EQ(store.kindOf(node), kind) << "node " << node;
}

// A works under 作品管理, the generic outline beside it, and the trash.
struct Vault {
    // Holds slot indices of the nodes the conversion tests use, all taken from the structure a
    // works is built with.
    KolvaBehaviorTestStore store;
    uint32_t root, worksRoot, works, revision, manuscripts, binder, ledger, graph, generic, trash;

    // The works is created through the behaviour, so its revision, manuscripts root, binder,
    // ledger and graph sit at the positions kWorks gives: revision is the draft's first child, and
    // the ledger and graph are children 1 and 2 of its setting.
    Vault()
    {
        root = store.addRoot(S, K::InvisibleRoot, "root");
        worksRoot = store.add(root, S, K::WorksRoot, "作品管理");
        works = store.create(worksRoot, U, K::Works, "作品");
        revision = store.child(store.child(works, 1), 0);
        manuscripts = store.child(revision, 1);
        binder = store.child(revision, 2);
        ledger = store.child(store.child(revision, 0), 1);
        graph = store.child(store.child(revision, 0), 2);
        generic = store.add(root, S, K::GenericRoot, "汎用アウトライン");
        // The generic outline is recognised by its fixed identifier, as in the last two rows of
        // kRows.
        store.nodes[generic].m_data.m_nodeId = KolvaFixedNodeId::GenericRoot;
        trash = store.add(root, S, K::Trash, "ゴミ箱");
    }
    // Moves index as the outline's move does: detach, then the destination attaches.
    bool move(uint32_t index, uint32_t destination, KolvaRecordingSink& sink)
    {
        const uint32_t oldParent = store.at(index).m_parent;
        store.detach(index);
        const uint32_t position = static_cast<uint32_t>(store.childrenOf(destination).size());
        try {
            const bool attached =
                store.behaviorOf(destination)->attachChild(&sink, store.nodes, index, destination, position);
            // A refused attach puts the node back at the end of its old parent's list, not at its
            // former position, and the exception path does the same before rethrowing.
            if (!attached)
                store.nodes[oldParent].m_data.m_children.push_back(index);
            return attached;
        } catch (...) {
            store.nodes[oldParent].m_data.m_children.push_back(index);
            throw;
        }
    }
};

// The conversions run on a fresh vault each.
class KolvaBehaviorConversions : public testing::Test {
protected:
    // Each TEST_F gets a new fixture, so every conversion test starts from a freshly built works.
    Vault v;
    // Shorthand for the vault's store.
    KolvaBehaviorTestStore& s = v.store;
};

// A generic node with children becomes a manuscripts folder, a childless one a manuscript, and a
// memo below stays a memo; the sink lists the converted nodes, the top first, then its children
// last-first.
TEST_F(KolvaBehaviorConversions, GenericTreeDroppedIntoManuscripts)
{
    const uint32_t top = s.add(v.generic, U, K::Generic, "章");
    const uint32_t withNote = s.add(top, U, K::Generic, "節");
    const uint32_t leaf = s.add(top, U, K::Generic, "場面");
    const uint32_t note = s.add(withNote, U, K::Note, "メモ");

    KolvaRecordingSink sink;
    ASSERT_TRUE(v.move(top, v.manuscripts, sink));
    s_expectKinds(s, {{top, K::ManuscriptsFolder}, {withNote, K::ManuscriptsFolder}, {leaf, K::Manuscript},
                       {note, K::Note}});
    EXPECT_EQ(sink.changed, (std::vector<uint32_t>{top, leaf, withNote}));
    EXPECT_TRUE(sink.metricsRemoved.empty());
    EXPECT_EQ(s.childrenOf(v.manuscripts), std::vector<uint32_t>{top});
    EXPECT_EQ(s.at(top).m_parent, v.manuscripts);
    EXPECT_TRUE(s.childrenOf(v.generic).empty());
}

// Leaving the manuscripts area removes each manuscript's metrics; the AI memo under a manuscript
// keeps its kind and is not reported.
TEST_F(KolvaBehaviorConversions, ManuscriptsDroppedIntoGenericOutlinesLeaveTheMetrics)
{
    const uint32_t single = s.add(v.manuscripts, U, K::Manuscript, "第一話");
    const uint32_t folder = s.add(v.manuscripts, U, K::ManuscriptsFolder, "第一章");
    const uint32_t first = s.add(folder, U, K::Manuscript, "一");
    const uint32_t memo = s.add(first, U, K::AgentsNote, "AIメモ");
    const uint32_t second = s.add(folder, U, K::Manuscript, "二");

    KolvaRecordingSink one;
    ASSERT_TRUE(v.move(single, v.generic, one));
    EXPECT_EQ(s.kindOf(single), K::Generic);
    EXPECT_EQ(one.metricsRemoved, std::vector<uint32_t>{single});
    EXPECT_EQ(one.changed, std::vector<uint32_t>{single});

    KolvaRecordingSink tree;
    ASSERT_TRUE(v.move(folder, v.binder, tree));
    s_expectKinds(s, {{folder, K::Generic}, {first, K::Generic}, {second, K::Generic}, {memo, K::AgentsNote}});
    // Both manuscripts of the folder lose their metrics, listed last-first like the changes.
    EXPECT_EQ(tree.metricsRemoved, (std::vector<uint32_t>{second, first}));
    EXPECT_EQ(tree.changed, (std::vector<uint32_t>{folder, second, first}));
}

// A ledger entity dropped into a binder becomes a generic node, but its memo is left as it is and
// is not reported.
TEST_F(KolvaBehaviorConversions, LedgerEntityDroppedIntoBinderKeepsItsMemos)
{
    const uint32_t entity = s.add(s.child(v.ledger, 0), U, K::LedgerEntity, "主人公");
    const uint32_t note = s.add(entity, U, K::Note, "設定メモ");
    KolvaRecordingSink sink;
    ASSERT_TRUE(v.move(entity, v.binder, sink));
    EXPECT_EQ(s.kindOf(entity), K::Generic);
    EXPECT_EQ(s.kindOf(note), K::Note);
    EXPECT_EQ(sink.changed, std::vector<uint32_t>{entity});
    EXPECT_TRUE(sink.metricsRemoved.empty());
}

// Dropped into the ledger root, a generic node with children becomes a category and its childless
// children entries; a childless node dropped into a category becomes an entry, and memos under it
// stay memos.
TEST_F(KolvaBehaviorConversions, GenericTreesDroppedIntoLedgerBecomeCategoriesAndEntries)
{
    const uint32_t group = s.add(v.generic, U, K::Generic, "一族");
    const uint32_t member = s.add(group, U, K::Generic, "長男");
    const uint32_t person = s.add(v.generic, U, K::Generic, "旅人");
    const uint32_t memo1 = s.add(person, U, K::Note, "経歴");
    const uint32_t memo2 = s.add(person, U, K::AgentsTask, "調べる");

    KolvaRecordingSink sink;
    ASSERT_TRUE(v.move(group, v.ledger, sink));
    ASSERT_TRUE(v.move(person, s.child(v.ledger, 0), sink));
    s_expectKinds(s, {{group, K::LedgerCategory}, {member, K::LedgerEntity}, {person, K::LedgerEntity},
                       {memo1, K::Note}, {memo2, K::AgentsTask}});
    EXPECT_EQ(sink.changed, (std::vector<uint32_t>{group, member, person}));

    // An entry moved between categories is not converted.
    KolvaRecordingSink again;
    // The node is already an entry and the destination is another category, so nothing is
    // converted or reported.
    ASSERT_TRUE(v.move(person, s.child(v.ledger, 1), again));
    EXPECT_EQ(s.kindOf(person), K::LedgerEntity);
    EXPECT_TRUE(again.changed.empty());
}

// A subtree with a link crossing its border is refused for conversion, whichever way the link
// points, and Vault::move puts it back where it was.
TEST_F(KolvaBehaviorConversions, LinkedSubtreeIsRefusedAndNothingMoves)
{
    const char* const refusal = "リンクを持つサブツリーは変換できません。";
    struct Case {
        const char* label;
        bool linkSource; // the subtree links out (else it is linked from outside)
    } cases[] = {{"linked from a graph", false}, {"links out", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Vault v;
        auto& s = v.store;
        const uint32_t top = s.add(v.generic, U, K::Generic, "章");
        const uint32_t inner = s.add(top, U, K::Generic, "場面");
        const uint32_t entity = s.add(v.ledger, U, K::LedgerEntity, "主人公");
        if (c.linkSource)
            s.link(inner, entity);
        else
            s.add(v.graph, U, K::GraphAlias, "リンク", inner);

        // Both converting destinations must refuse, and each with the same message.
        for (uint32_t destination : {v.manuscripts, v.ledger}) {
            KolvaRecordingSink sink;
            try {
                v.move(top, destination, sink);
                ADD_FAILURE() << "linked subtree was converted";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), refusal);
            }
            EXPECT_EQ(s.kindOf(top), K::Generic);
            EXPECT_EQ(s.kindOf(inner), K::Generic);
            EXPECT_EQ(s.at(top).m_parent, v.generic);
            EXPECT_EQ(s.childrenOf(v.generic), std::vector<uint32_t>{top});
            EXPECT_TRUE(sink.changed.empty());
        }
    }

    // A linked ledger entry dropped into a binder stays where it was.
    Vault v;
    auto& s = v.store;
    const uint32_t entity = s.add(v.ledger, U, K::LedgerEntity, "主人公");
    s.add(v.graph, U, K::GraphAlias, "リンク", entity);
    KolvaRecordingSink sink;
    EXPECT_THROW(v.move(entity, v.binder, sink), std::runtime_error);
    EXPECT_EQ(s.kindOf(entity), K::LedgerEntity);
    EXPECT_TRUE(s.childrenOf(v.binder).empty());
}

// The AI memo root (the revision's fourth child) refuses a manuscripts folder, and the refusal
// comes before any node of the subtree is converted.
TEST_F(KolvaBehaviorConversions, RefusedChildThrowsBeforeConverting)
{
    const uint32_t folder = s.add(v.manuscripts, U, K::ManuscriptsFolder, "章");
    const uint32_t manuscript = s.add(folder, U, K::Manuscript, "一");
    KolvaRecordingSink sink;
    try {
        v.move(folder, s.child(v.revision, 3), sink);
        ADD_FAILURE() << "AI memo root took a folder";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "INVALID PARAMETER!!");
    }
    EXPECT_EQ(s.kindOf(manuscript), K::Manuscript);
    EXPECT_TRUE(sink.changed.empty());
}

// Walks one node through several conversions in turn: folder to manuscript, manuscript to note,
// note back to manuscript, then a generic subtree to memos.
TEST_F(KolvaBehaviorConversions, ConvertMenuOfFoldersManuscriptsNotesAndGenericNodes)
{
    const uint32_t folder = s.add(v.manuscripts, U, K::ManuscriptsFolder, "章");
    const uint32_t sub = s.add(folder, U, K::ManuscriptsFolder, "節");
    const uint32_t page = s.add(sub, U, K::Manuscript, "一");
    const uint32_t ai = s.add(folder, U, K::AgentsNote, "AIメモ");
    const uint32_t underAi = s.add(ai, U, K::Note, "メモ");
    const uint32_t underAiAgain = s.add(ai, U, K::AgentsTask, "タスク");

    // A folder turned into a manuscript keeps its subtree as memos; AI memos stay, and
    // what lies below them is converted too.
    KolvaRecordingSink sink;
    // The folder's subtree becomes memos: the subfolder and the page turn into notes and the
    // page's metrics go; the AI memo stays, and the note below it appears among the changed nodes.
    s.behaviorOf(folder)->convertKind(&sink, s.nodes, folder, K::Manuscript);
    s_expectKinds(s, {{folder, K::Manuscript}, {sub, K::Note}, {page, K::Note}, {ai, K::AgentsNote},
                       {underAi, K::Note}, {underAiAgain, K::AgentsTask}});
    EXPECT_EQ(sink.changed, (std::vector<uint32_t>{folder, underAi, sub, page}));
    EXPECT_EQ(sink.metricsRemoved, std::vector<uint32_t>{page});

    // A manuscript into a memo leaves the metrics; a kind not offered changes nothing.
    KolvaRecordingSink manuscript;
    // Generic is not among a manuscript's targets; the call does nothing and reports nothing,
    // without throwing.
    s.behaviorOf(folder)->convertKind(&manuscript, s.nodes, folder, K::Generic);
    EXPECT_EQ(s.kindOf(folder), K::Manuscript);
    EXPECT_TRUE(manuscript.changed.empty());
    // Turning a manuscript into a memo removes its metrics; its subtree is already notes and is
    // not reported again.
    s.behaviorOf(folder)->convertKind(&manuscript, s.nodes, folder, K::Note);
    EXPECT_EQ(s.kindOf(folder), K::Note);
    EXPECT_EQ(manuscript.metricsRemoved, std::vector<uint32_t>{folder});
    EXPECT_EQ(manuscript.changed, std::vector<uint32_t>{folder});
    EXPECT_EQ(s.kindOf(sub), K::Note);

    // A memo takes the kind of its area; anything else is refused.
    KolvaRecordingSink note;
    // A memo under the manuscripts root can become a manuscript but not a folder, which is refused
    // by an exception.
    EXPECT_THROW(s.behaviorOf(folder)->convertKind(&note, s.nodes, folder, K::ManuscriptsFolder), std::runtime_error);
    s.behaviorOf(folder)->convertKind(&note, s.nodes, folder, K::Manuscript);
    EXPECT_EQ(s.kindOf(folder), K::Manuscript);
    EXPECT_EQ(note.changed, std::vector<uint32_t>{folder});
    EXPECT_EQ(s.kindOf(sub), K::Note);

    // A user generic node turns into a memo with its generic subtree.
    const uint32_t top = s.add(v.generic, U, K::Generic, "案");
    const uint32_t child = s.add(top, U, K::Generic, "細部");
    const uint32_t task = s.add(child, U, K::AgentsTask, "タスク");
    KolvaRecordingSink generic;
    s.behaviorOf(top)->convertKind(&generic, s.nodes, top, K::Note);
    s_expectKinds(s, {{top, K::Note}, {child, K::Note}, {task, K::AgentsTask}});
    EXPECT_EQ(generic.changed, (std::vector<uint32_t>{top, child}));
}

TEST_F(KolvaBehaviorConversions, ConversionRefusals)
{
    // Each case names the node, the asked kind and the exact refusal; the note case creates its
    // node while the array is built.
    const uint32_t generic = s.add(v.generic, U, K::Generic, "案");
    const struct {
        const char* label;
        uint32_t node;
        uint32_t newKind;
        const char* message;
    } cases[] = {
        {"generic outline", v.generic, K::Note, "このノードはメモに変換できません。"},
        {"binder", v.binder, K::Note, "このノードはメモに変換できません。"},
        {"generic into manuscript", generic, K::Manuscript, "INVALID KIND!"},
        {"note into folder", s.add(generic, U, K::Note, "メモ"), K::ManuscriptsFolder, "INVALID KIND!"},
        {"ledger root", v.ledger, K::Note, "invalid operation!"},
        {"works", v.works, K::Generic, "invalid operation!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const uint32_t kindBefore = s.kindOf(c.node);
        KolvaRecordingSink sink;
        try {
            s.behaviorOf(c.node)->convertKind(&sink, s.nodes, c.node, c.newKind);
            ADD_FAILURE() << "converted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // A refused conversion must leave the kind as it was and report nothing.
        EXPECT_EQ(s.kindOf(c.node), kindBefore);
        EXPECT_TRUE(sink.changed.empty());
        // The menu never offers what the conversion refuses.
        const auto offered = s.behaviorOf(c.node)->conversionTargetKinds(s.nodes, c.node);
        // Ties the refusals to the menu: none of the refused kinds may appear among the node's
        // conversion targets.
        EXPECT_EQ(std::count(offered.begin(), offered.end(), c.newKind), 0);
    }
}

// A memo's targets depend only on its parent's kind: under the manuscripts area it may become a
// manuscript, under the generic area a generic node, and elsewhere nothing.
TEST_F(KolvaBehaviorConversions, NoteTargetsFollowTheParentArea)
{
    const struct {
        uint32_t parentKind;
        std::vector<uint32_t> targets;
    } cases[] = {
        {K::ManuscriptsRoot, {K::Manuscript}},
        {K::ManuscriptsFolder, {K::Manuscript}},
        {K::GenericRoot, {K::Generic}},
        {K::Generic, {K::Generic}},
        {K::Binder, {K::Generic}},
        {K::LedgerEntity, {}},
        {K::Manuscript, {}},
        {K::Note, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(s_nodeKindName(c.parentKind));
        KolvaBehaviorTestStore s;
        const uint32_t parent = s.addRoot(U, c.parentKind, "親");
        const uint32_t note = s.add(parent, U, K::Note, "メモ");
        EXPECT_EQ(s.behaviorOf(note)->conversionTargetKinds(s.nodes, note), c.targets);
    }
    KolvaBehaviorTestStore s;
    const uint32_t orphan = s.addRoot(U, K::Note, "メモ");
    // A memo with no parent has no area and so is offered no targets.
    EXPECT_TRUE(s.behaviorOf(orphan)->conversionTargetKinds(s.nodes, orphan).empty());
}

// --- incoming links and the trash -----------------------------------------------------------

TEST(KolvaBehaviorLinks, LedgerEntryLinkedFromAGraphCannotLeave)
{
    Vault v;
    auto& s = v.store;
    // The first category of the ledger; the entry is added under it so that a start at the entry,
    // the category or the ledger all contain it.
    const uint32_t category = s.child(v.ledger, 0);
    const uint32_t entity = s.add(category, U, K::LedgerEntity, "主人公");
    const uint32_t alias = s.add(v.graph, U, K::GraphAlias, "主人公へのリンク", entity);
    const char* const message =
        "「主人公」は「主人公へのリンク」にリンクされています。リンクを解除してから削除してください。";

    // The alias sits in the graph, outside each of these three subtrees, so each check throws,
    // with a message that names the linked node and the node linking to it.
    for (uint32_t start : {entity, category, v.ledger}) {
        try {
            s.behaviorOf(v.trash)->checkIncomingLinks(s.nodes, start);
            ADD_FAILURE() << "link not found";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
    // Linked only from inside the subtree: the whole setting may go.
    EXPECT_NO_THROW(s.behaviorOf(v.trash)->checkIncomingLinks(s.nodes, s.child(v.revision, 0)));

    KolvaRecordingSink sink;
    // Moving the entry to the trash runs the same check, and the failed move leaves the entry
    // under its category.
    EXPECT_THROW(v.move(entity, v.trash, sink), std::runtime_error);
    EXPECT_EQ(s.at(entity).m_parent, category);

    // Once the link node lies in the trash, the entry may go too.
    ASSERT_TRUE(v.move(alias, v.trash, sink));
    EXPECT_NO_THROW(s.behaviorOf(v.trash)->checkIncomingLinks(s.nodes, entity));
    ASSERT_TRUE(v.move(entity, v.trash, sink));
    EXPECT_EQ(s.childrenOf(v.trash), (std::vector<uint32_t>{alias, entity}));
}

// Builds nodes with broken link data by hand: an incoming link from slot 77, which does not exist,
// and then a child at slot 88, which does not exist either.
TEST(KolvaBehaviorLinks, BrokenLinkDataIsReported)
{
    KolvaBehaviorTestStore s;
    const uint32_t root = s.addRoot(S, K::InvisibleRoot, "root");
    const uint32_t entity = s.add(root, U, K::LedgerEntity, "主人公");
    s.nodes[entity].m_data.m_linkedFrom.push_back(77);
    // The check is run through the root's behaviour here; the name is local to this test.
    const auto trash = s.behaviorOf(root);
    try {
        trash->checkIncomingLinks(s.nodes, entity);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "リンク元ノード情報が壊れています。");
    }
    // The bad link from slot 77 is still present, yet the broken subtree is what gets reported, so
    // the subtree is walked before the link sources are checked.
    s.nodes[entity].m_data.m_children.push_back(88);
    try {
        trash->checkIncomingLinks(s.nodes, entity);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "削除対象サブツリーが壊れています。");
    }
    // A start index outside the store is an out_of_range error, not a runtime_error.
    EXPECT_THROW(trash->checkIncomingLinks(s.nodes, kNoNodeIndex), std::out_of_range);
}

// Dropping into the trash converts nothing, but each manuscript's metrics are removed once,
// last-first; the memo under the first is neither reported nor converted.
TEST(KolvaBehaviorLinks, TrashKeepsKindsAndReportsEachManuscriptOnce)
{
    Vault v;
    auto& s = v.store;
    const uint32_t folder = s.add(v.manuscripts, U, K::ManuscriptsFolder, "章");
    const uint32_t first = s.add(folder, U, K::Manuscript, "一");
    const uint32_t second = s.add(folder, U, K::Manuscript, "二");
    s.add(first, U, K::Note, "メモ");
    const uint32_t other = s.add(v.generic, U, K::Generic, "案");
    // The trash already holds a note, so the two attaches are made at positions 0 and 1 of a
    // non-empty list.
    s.add(v.trash, U, K::Note, "先客");

    KolvaRecordingSink sink;
    ASSERT_TRUE(s.behaviorOf(v.trash)->attachChild(&sink, s.nodes, other, v.trash, 0));
    s.detach(folder);
    // The folder is detached by hand before being attached at position 1, after the generic node
    // that was attached at position 0.
    ASSERT_TRUE(s.behaviorOf(v.trash)->attachChild(&sink, s.nodes, folder, v.trash, 1));
    EXPECT_EQ(sink.metricsRemoved, (std::vector<uint32_t>{second, first}));
    EXPECT_TRUE(sink.changed.empty());
    EXPECT_EQ(s.kindOf(folder), K::ManuscriptsFolder);
    EXPECT_EQ(s.kindOf(first), K::Manuscript);
    EXPECT_EQ(s.childrenOf(v.trash)[1], folder);
    EXPECT_EQ(s.at(folder).m_parent, v.trash);
}

} // namespace
