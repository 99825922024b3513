// The graph-alias target kind of the modal view: the ledgers a setting can see, sent as a
// nested tree; the page may add categories and entities to the work's own ledger, and
// the submit creates them with the link node in one bulk, all or nothing.
#include "webview/KolvaModalView.h"

#include "KolvaApp.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaGuid.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <map>
#include <set>
#include <stdexcept>
#include <unordered_set>

namespace {

using NodeStore = KolvaOutlineState::NodeStore;

// Maps an outline node kind to the kind text the page sees. The submit compares the page's kind
// against this same text, so changing a string here changes what is sent and what is accepted
// back. Any kind other than root, category or entity gives "unknown".
const char* s_ledgerKindName(uint32_t kind)
{
    switch (kind) {
    case KolvaNodeKind::LedgerRoot:
        return "root";
    case KolvaNodeKind::LedgerCategory:
        return "category";
    case KolvaNodeKind::LedgerEntity:
        return "entity";
    default:
        return "unknown";
    }
}

// A node counts only if its index lies inside the store and it is marked alive. This guards
// indices taken from child lists and from the visible-ledger lookups, which may point at dead
// nodes or past the end.
bool s_isLive(const NodeStore& nodes, uint32_t index)
{
    return index < nodes.size() && nodes[index].m_alive;
}

// Only roots and categories hold children in the ledger tree. Entities are leaves, so the
// recursion below and the choice of parents for new nodes both stop at them.
bool s_isLedgerContainer(uint32_t kind)
{
    return kind == KolvaNodeKind::LedgerRoot || kind == KolvaNodeKind::LedgerCategory;
}

// Builds the JSON for one ledger node and, recursively, its live category and entity children in
// child order. Other kinds under a container are left out. The ref is "n:" plus the outline index,
// so index 42 gives ref "n:42" with existingIndex 42. readOnly is copied unchanged to every
// descendant.
nlohmann::json s_buildLedgerTreeNode(const NodeStore& nodes, uint32_t index, bool readOnly)
{
    const KolvaOutlineNodeData& data = nodes[index].m_data;
    nlohmann::json children = nlohmann::json::array();
    if (s_isLedgerContainer(data.m_kind)) {
        for (uint32_t child : data.m_children) {
            if (!s_isLive(nodes, child))
                continue;
            const uint32_t kind = nodes[child].m_data.m_kind;
            if (kind == KolvaNodeKind::LedgerCategory || kind == KolvaNodeKind::LedgerEntity)
                children.push_back(s_buildLedgerTreeNode(nodes, child, readOnly));
        }
    }
    return {{"ref", "n:" + std::to_string(index)},
            {"existingIndex", index},
            {"kind", s_ledgerKindName(data.m_kind)},
            {"name", data.m_name},
            {"readOnly", readOnly},
            {"children", std::move(children)}};
}

// Gathers the same node set that s_buildLedgerTreeNode sends, starting at index. A start that
// fails s_isLive adds nothing. So a setting whose work ledger root is not live gives an empty
// editable set, and nothing new can be added.
void s_collectLedgerIndices(const NodeStore& nodes, uint32_t index, std::unordered_set<uint32_t>& into)
{
    if (!s_isLive(nodes, index))
        return;
    into.insert(index);
    const KolvaOutlineNodeData& data = nodes[index].m_data;
    if (!s_isLedgerContainer(data.m_kind))
        return;
    for (uint32_t child : data.m_children) {
        if (!s_isLive(nodes, child))
            continue;
        const uint32_t kind = nodes[child].m_data.m_kind;
        if (kind == KolvaNodeKind::LedgerCategory || kind == KolvaNodeKind::LedgerEntity)
            s_collectLedgerIndices(nodes, child, into);
    }
}

// The ledger roots a setting sees: its own, and those of the universes linked into its
// revision (each link followed to its end), with the universe each belongs to.
struct VisibleLedgers {
    // Whatever ledgerRootOfSetting returns. Readers check it with s_isLive before use.
    uint32_t workLedger = kNoNodeIndex;
    // One entry per resolved link. The ledger root is stored unchecked, so it may be dead. The
    // tree build and the index collection both skip such roots.
    std::vector<std::pair<uint32_t, uint32_t>> universeLedgers; // universe, ledger root
};

// Walks a copy of the linked-universe root's child list. Links that are not alive, or that resolve
// to kNoNodeIndex, are skipped. Each remaining link adds its own entry, so two links resolving to
// the same universe give two entries.
VisibleLedgers s_visibleLedgers(const KolvaOutlineState& outline, uint32_t settingIndex)
{
    VisibleLedgers visible;
    visible.workLedger = outline.ledgerRootOfSetting(settingIndex);
    const uint32_t linkedRoot = outline.linkedUniverseRootOf(settingIndex);
    // A setting with no linked-universe root sees only its own ledger.
    if (linkedRoot == kNoNodeIndex)
        return visible;
    for (uint32_t link : std::vector<uint32_t>(outline.getNode(linkedRoot).children())) {
        if (!outline.isAlive(link))
            continue;
        const uint32_t universe = outline.resolveLink(link);
        if (universe == kNoNodeIndex)
            continue;
        visible.universeLedgers.emplace_back(universe, outline.ledgerRootOfUniverse(universe));
    }
    return visible;
}

// What the submit learns of each ref of the page's tree.
struct RefInfo {
    std::string kind;
    // For existing nodes, the index from existingIndex. For new nodes, kNoNodeIndex until the
    // submit appends them. The created index is then written here so that later children and the
    // selection can resolve to it.
    uint32_t index = kNoNodeIndex; // existing nodes, and new ones once created
    // True only for existing editable containers (the work ledger root and its categories) and for
    // new categories. Universe nodes, entities and groups stay false, which is what refuses new
    // nodes under them.
    bool mayBeParent = false;
};

// One node the page added. parentRef names either an existing node's ref or another new node's
// ref.
struct NewLedgerNode {
    std::string ref;
    std::string parentRef;
    std::string kind;
    std::string name;
};

// The page's tree as the submit reads it.
struct LedgerTreeParse {
    // Sets owned by the caller; they must outlive the parse. allowed holds every visible ledger
    // index, and editable just the work ledger's.
    const std::unordered_set<uint32_t>& allowed;
    const std::unordered_set<uint32_t>& editable;
    const NodeStore& nodes;
    std::map<std::string, RefInfo> refs;
    std::vector<NewLedgerNode> newNodes;
};

// Reads one node of the page's tree and, depth first, its children; the root comes with an
// empty parent ref. Existing nodes must be allowed and keep their kind; new ones name a parent.
void s_parseLedgerTreeNode(LedgerTreeParse& tree, const nlohmann::json& node, const std::string& parentRef)
{
    // Every required field is checked before this node touches tree. A throw from deeper in the
    // recursion leaves refs partly filled, but the submit drops them, because the exception leaves
    // its readNodes call.
    if (!node.is_object())
        throw std::runtime_error("invalid ledger node payload.");
    auto ref = node.find("ref");
    if (ref == node.end() || !ref->is_string())
        throw std::runtime_error("invalid ledger node ref.");
    auto kind = node.find("kind");
    if (kind == node.end() || !kind->is_string())
        throw std::runtime_error("invalid ledger node kind.");
    auto children = node.find("children");
    if (children == node.end() || !children->is_array())
        throw std::runtime_error("invalid ledger node children.");
    const std::string refText = ref->get<std::string>();
    const std::string kindText = kind->get<std::string>();
    if (refText.empty())
        throw std::runtime_error("invalid ledger node ref.");
    // Refs must be unique across the whole tree, because the submit finds parents and the
    // selection by ref. A second "n:42" is refused.
    if (tree.refs.count(refText))
        throw std::runtime_error("duplicated ledger node ref.");
    RefInfo info;
    info.kind = kindText;
    auto existing = node.find("existingIndex");
    // Groups are the page's own folders. They may not claim an outline index and are recorded by
    // kind only, so they can never be selected or parent a new node.
    if (kindText == "group") {
        if (existing != node.end())
            throw std::runtime_error("invalid ledger group payload.");
    } else if (existing != node.end()) {
        // Accepts existingIndex as an unsigned or a non-negative signed JSON integer. -1 and 2.5
        // are both refused.
        uint64_t value = 0;
        if (existing->is_number_unsigned())
            value = existing->get<uint64_t>();
        else if (existing->is_number_integer() && existing->get<int64_t>() >= 0)
            value = static_cast<uint64_t>(existing->get<int64_t>());
        else
            throw std::runtime_error("invalid existing ledger node index.");
        // The range test runs before the cast, so 4294967296 is refused instead of wrapping to 0.
        // Membership in allowed means the node was live when the sets were built, which keeps the
        // nodes[] lookup below in range.
        if (value > 0xFFFFFFFFull || !tree.allowed.count(static_cast<uint32_t>(value)))
            throw std::runtime_error("invalid existing ledger node index.");
        const auto index = static_cast<uint32_t>(value);
        const uint32_t outlineKind = tree.nodes[index].m_data.m_kind;
        // The page cannot relabel a node. For example, an entity sent as "category" is refused
        // here instead of being offered as a parent.
        if (kindText != s_ledgerKindName(outlineKind))
            throw std::runtime_error("ledger node kind mismatch.");
        info.index = index;
        info.mayBeParent = tree.editable.count(index) && s_isLedgerContainer(outlineKind);
    } else {
        // A new node may only be a category or an entity; a new root or group is refused.
        if (kindText != "category" && kindText != "entity")
            throw std::runtime_error("invalid ledger node kind.");
        auto name = node.find("name");
        if (name == node.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
            throw std::runtime_error("名前を入力してください。");
        // Only the tree's root comes with an empty parent ref, so the root itself can never be
        // new.
        if (parentRef.empty())
            throw std::runtime_error("invalid new ledger node parent.");
        // Pushed before the children are read, so newNodes is in depth-first order: a new category
        // always precedes any new child of it. The submit relies on this order when it creates
        // them.
        tree.newNodes.push_back({refText, parentRef, kindText, name->get<std::string>()});
        info.mayBeParent = kindText == "category";
    }
    // Stored before the children are parsed. A child reusing its parent's ref is therefore caught
    // as a duplicate, and every child's parentRef is already a key of refs.
    tree.refs.emplace(refText, info);
    for (const nlohmann::json& child : *children)
        s_parseLedgerTreeNode(tree, child, refText);
}

} // namespace

// Builds the tree the page shows and records the context the submit needs. aliasIndex
// KOLVA_NO_NODE means add mode. Any other value means replace mode, with the alias's current
// target sent as the preselection.
void KolvaModalView::openChooseGraphAliasTarget(uint64_t token, uint32_t settingIndex, uint32_t aliasParent,
                                                uint32_t position, KolvaWindowHandle notify, uint32_t aliasIndex)
{
    // Without a web view nothing is recorded or posted.
    if (!webView())
        return;
    KolvaOutlineState& outline = *_session().outlineState();
    nlohmann::json current = nullptr;
    // Replace mode requires a graph alias node. current stays null when the alias has no target,
    // so the page gets no preselection.
    if (aliasIndex != KOLVA_NO_NODE) {
        const KolvaOutlineNode alias = outline.getNode(aliasIndex);
        if (alias.kind() != KolvaNodeKind::GraphAlias)
            throw std::runtime_error("関係図リンクノードを選択してください。");
        if (alias.m_data.m_linkTo != kNoNodeIndex)
            current = alias.m_data.m_linkTo;
    }
    // The submit recomputes this from m_graphSetting, so the shown tree and the accepted indices
    // follow the same rules.
    const VisibleLedgers visible = s_visibleLedgers(outline, settingIndex);
    // The lambda's return value becomes root. All node reads happen on the store that readNodes
    // hands over.
    nlohmann::json root = outline.readNodes([&](const NodeStore& nodes) {
        nlohmann::json universes = nlohmann::json::array();
        for (const auto& [universe, ledger] : visible.universeLedgers) {
            // Each universe becomes a read-only group whose ref carries the universe index. Its
            // ledger subtree is added only if the ledger root is live, so a universe without one
            // shows as an empty group.
            nlohmann::json group = {{"ref", "group:universe:" + std::to_string(universe)},
                                    {"kind", "group"},
                                    {"name", nodes[universe].m_data.m_name},
                                    {"readOnly", true},
                                    {"children", nlohmann::json::array()}};
            if (s_isLive(nodes, ledger))
                group["children"].push_back(s_buildLedgerTreeNode(nodes, ledger, true));
            universes.push_back(std::move(group));
        }
        // The work group is the only branch built with readOnly false.
        nlohmann::json work = {{"ref", "group:work-ledger"},
                               {"kind", "group"},
                               {"name", "作品内台帳"},
                               {"readOnly", false},
                               {"children", nlohmann::json::array()}};
        if (s_isLive(nodes, visible.workLedger))
            work["children"].push_back(s_buildLedgerTreeNode(nodes, visible.workLedger, false));
        // The final nesting is: a ledger-root group holding the read-only universe-ledgers group
        // and the work group. The parse accepts this because groups carry no index.
        return nlohmann::json{{"ref", "group:ledger-root"},
                              {"kind", "group"},
                              {"name", "台帳"},
                              {"readOnly", false},
                              {"children",
                               {{{"ref", "group:universe-ledgers"},
                                 {"kind", "group"},
                                 {"name", "ユニバース台帳"},
                                 {"readOnly", true},
                                 {"children", std::move(universes)}},
                                std::move(work)}}};
    });
    // Token and context are stored only after the tree is built. A throw above, such as a
    // non-alias node, leaves the previous state.
    m_tokens[static_cast<int>(KolvaModalKind::ChooseGraphAliasTarget)] = token;
    m_graphSetting = settingIndex;
    m_graphAliasParent = aliasParent;
    m_graphAlias = aliasIndex;
    m_graphPosition = position;
    m_notifyWindow = notify;
    nlohmann::json message = _openMessage(KolvaModalKind::ChooseGraphAliasTarget, token);
    message["ledgerRoot"] = std::move(root);
    message["mode"] = aliasIndex != KOLVA_NO_NODE ? "replace" : "add";
    message["currentLedgerEntityIndex"] = current;
    _post(message);
}

// Validates the payload and parses the page's tree against freshly collected index sets. It then
// checks the selection and every new parent. Only after all of that does it write: new nodes
// first, then the alias is added or retargeted, all inside one bulk.
void KolvaModalView::_submitGraphAliasTarget(const nlohmann::json& message)
{
    auto payloadIt = message.find("payload");
    if (payloadIt == message.end() || !payloadIt->is_object())
        throw std::runtime_error("invalid graph alias target payload.");
    const nlohmann::json& payload = *payloadIt;
    auto selectedIt = payload.find("selectedRef");
    if (selectedIt == payload.end() || !selectedIt->is_string())
        throw std::runtime_error("原本を選択してください。");
    auto rootIt = payload.find("root");
    if (rootIt == payload.end() || !rootIt->is_object())
        throw std::runtime_error("invalid ledger tree payload.");
    const std::string selectedRef = selectedIt->get<std::string>();
    if (selectedRef.empty())
        throw std::runtime_error("原本を選択してください。");
    std::string aliasName;
    // aliasName is optional but must be a string if present. Empty falls back to the entity's name
    // in add mode, and replace mode ignores it.
    if (auto nameIt = payload.find("aliasName"); nameIt != payload.end()) {
        if (!nameIt->is_string())
            throw std::runtime_error("invalid graph alias name.");
        aliasName = nameIt->get<std::string>();
    }

    KolvaWorkspaceSession& session = _session();
    KolvaOutlineState& outline = *session.outlineState();
    // Rebuilt from the current outline, so nodes deleted since the dialog opened are no longer
    // accepted.
    const VisibleLedgers visible = s_visibleLedgers(outline, m_graphSetting);
    std::unordered_set<uint32_t> allowed;
    std::unordered_set<uint32_t> editable;
    std::map<std::string, RefInfo> refs;
    std::vector<NewLedgerNode> newNodes;
    outline.readNodes([&](const NodeStore& nodes) {
        // editable is filled first, and allowed starts as a copy of it before the universe ledgers
        // are added. So every editable index is also allowed.
        s_collectLedgerIndices(nodes, visible.workLedger, editable);
        allowed = editable;
        for (const auto& ledger : visible.universeLedgers)
            s_collectLedgerIndices(nodes, ledger.second, allowed);
        LedgerTreeParse parse{allowed, editable, nodes, {}, {}};
        // The root is parsed with an empty parent ref, which the parse uses to refuse a new root.
        s_parseLedgerTreeNode(parse, *rootIt, "");
        refs = std::move(parse.refs);
        newNodes = std::move(parse.newNodes);
        // The 0 is only the lambda's result; the parsed data leaves through refs and newNodes.
        return 0;
    });
    // The selection must be an entity ref present in the tree, either existing or new. A new
    // entity is resolved once it has been created.
    auto selected = refs.find(selectedRef);
    if (selected == refs.end() || selected->second.kind != "entity")
        throw std::runtime_error("原本を選択してください。");
    // Every new node's parentRef was emplaced during the parse, so at() finds it. Checking
    // mayBeParent here refuses a bad parent before anything is written.
    for (const NewLedgerNode& node : newNodes) {
        if (!refs.at(node.parentRef).mayBeParent)
            throw std::runtime_error("invalid new ledger node parent.");
    }

    const bool replace = m_graphAlias != KOLVA_NO_NODE;
    uint32_t target = kNoNodeIndex;
    // Busy is set for the whole write and cleared on both the success path and the failure path.
    session.setBusy(true);
    try {
        // Every write from here up to commit() is part of one bulk.
        KolvaBulkPersistenceGuard bulk = session.beginBulk();
        for (const NewLedgerNode& node : newNodes) {
            // Thanks to the depth-first order, a new parent's index was filled in by an earlier
            // iteration. Its kind is rechecked against the outline as it stands now.
            const uint32_t parent = refs.at(node.parentRef).index;
            if (parent == kNoNodeIndex || !s_isLedgerContainer(outline.getNode(parent).kind()))
                throw std::runtime_error("invalid new ledger node parent.");
            const uint32_t kind = node.kind == "category" ? KolvaNodeKind::LedgerCategory : KolvaNodeKind::LedgerEntity;
            const KolvaOutlineNodeData record(KolvaNodeType::User, kind, s_newGuid(), false, node.name);
            const uint32_t index = session.appendChild(parent, record);
            // The parent is expanded so the newly added node shows in the outline.
            session.setExpanded(parent, true);
            refs.at(node.ref).index = index;
        }
        // Resolved after creation, so a freshly made entity can be the target. The kind is checked
        // again on the written outline.
        const uint32_t entity = refs.at(selectedRef).index;
        if (entity == kNoNodeIndex || outline.getNode(entity).kind() != KolvaNodeKind::LedgerEntity)
            throw std::runtime_error("原本を選択してください。");
        uint32_t alias = m_graphAlias;
        // Replace mode retargets the existing alias. Add mode inserts a new alias under
        // m_graphAliasParent at m_graphPosition, linked to the entity and named aliasName or the
        // entity's name.
        if (replace) {
            session.changeGraphAliasTarget(alias, entity);
        } else {
            KolvaOutlineNodeData record(KolvaNodeType::User, KolvaNodeKind::GraphAlias, s_newGuid(), false,
                                        aliasName.empty() ? outline.getNode(entity).name().str() : aliasName);
            record.m_linkTo = entity;
            alias = session.insertChild(m_graphAliasParent, record, m_graphPosition);
        }
        // target is set only after commit(), so it names a committed alias.
        bulk.commit();
        target = alias;
    } catch (...) {
        // The bulk's rollback has put the vault and the outline back: the appended nodes,
        // the expand flags and a replaced link target are as they were.
        session.setBusy(false);
        throw;
    }
    session.setBusy(false);
    // Copied before close(), so what close() leaves in the member does not matter.
    const KolvaWindowHandle notify = m_notifyWindow;
    close();
    QWidget* origin = KolvaWindowBase::s_fromHandle(notify);
    // After a replace the alias is just selected. After an add, its title also takes focus for
    // editing.
    if (replace)
        m_app->selectNode(target, origin);
    else
        m_app->selectNodeAndFocusTitle(target, origin);
}

// Returns true for both graph-alias message types, whatever the guarded call does. false lets the
// caller try other handlers.
bool KolvaModalView::_handleGraphAliasMessage(const std::string& type, const nlohmann::json& message, uint64_t token)
{
    if (type == "modal:choose-graph-alias-target:submit") {
        _guarded(KolvaModalKind::ChooseGraphAliasTarget, token, [&] { _submitGraphAliasTarget(message); });
        return true;
    }
    if (type == "modal:choose-graph-alias-target:cancel") {
        _guarded(KolvaModalKind::ChooseGraphAliasTarget, token, [&] { close(); });
        return true;
    }
    return false;
}
