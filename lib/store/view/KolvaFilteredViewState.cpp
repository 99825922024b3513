// The side pane's row model: the ContextFilter and All row builds over the main pane's
// stored rows, the AI memo rows, the posting-site and contest rules, the focus window and
// the current and selected rows.
#include "store/view/KolvaFilteredViewState.h"

#include "core/KolvaCoreHelpers.h"
#include "core/KolvaErrors.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaDebugOutput.h"
#include "platform/KolvaTime.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "store/view/KolvaViewState.h"

#include <cstdio>
#include <functional>
#include <stdexcept>

namespace {

using K = KolvaNodeKind::Value;
using NodeStore = KolvaOutlineState::NodeStore;

constexpr const char* kRowOutOfRange = "表示行インデックスが範囲外です。";

// True only for an index inside the store whose slot is still alive, so kNoNodeIndex and deleted
// nodes both read as false.
bool s_alive(const NodeStore& nodes, uint32_t index)
{
    return index < nodes.size() && nodes[index].m_alive;
}

// The nearest node of the kind from index upwards, as the outline's lookup walks it.
uint32_t s_ancestorOfKind(const NodeStore& nodes, uint32_t index, uint32_t kind)
{
    // The walk starts at the node itself, so a node of the kind is its own answer. It throws
    // std::out_of_range for an index past the store and std::runtime_error when it meets a deleted
    // node on the way up.
    size_t steps = 0;
    while (index != kNoNodeIndex) {
        if (index >= nodes.size())
            throw std::out_of_range("ancestor index is out of range.");
        if (!nodes[index].m_alive)
            s_throwRuntimeError("ancestor node has been deleted.");
        const KolvaOutlineNodeData& node = nodes[index].m_data;
        if (node.m_kind == kind)
            return index;
        // A parent loop ends the walk instead of looping for ever.
        if (++steps > nodes.size())
            return kNoNodeIndex;
        index = node.m_parent;
    }
    return kNoNodeIndex;
}

// The parent's first alive child of the kind; none when the parent is none or not alive.
uint32_t s_firstAliveChildOfKind(const NodeStore& nodes, uint32_t parent, uint32_t kind)
{
    if (!s_alive(nodes, parent))
        return kNoNodeIndex;
    // Children are tried in stored order, so the earliest alive child of the kind wins and later
    // ones are never returned.
    for (const uint32_t child : nodes[parent].m_data.m_children) {
        if (s_alive(nodes, child) && nodes[child].m_data.m_kind == kind)
            return child;
    }
    return kNoNodeIndex;
}

// A registration or contest entry belongs to the work when it links to a live published
// manuscript whose live revision lies in that work.
bool s_belongsToWork(const NodeStore& nodes, uint32_t index, uint32_t works)
{
    if (!s_alive(nodes, index))
        return false;
    // The chain is entry → published manuscript (must be PostingSitePublication's or KoboEntry's
    // link, of kind PublishedRevision) → revision (the published node's own link) → the Works
    // ancestor of that revision. Any dead or missing link on the way makes the entry not belong.
    const uint32_t published = nodes[index].m_data.m_linkTo;
    if (!s_alive(nodes, published) || nodes[published].m_data.m_kind != K::PublishedRevision)
        return false;
    const uint32_t revision = nodes[published].m_data.m_linkTo;
    if (!s_alive(nodes, revision))
        return false;
    // s_ancestorOfKind can still throw here if a deleted node sits between the revision and its
    // Works node.
    return s_ancestorOfKind(nodes, revision, K::Works) == works;
}

// Whether any contest entry below the contest (expanded or not) belongs to the work.
bool s_koboHasEntryOfWork(const NodeStore& nodes, uint32_t kobo, uint32_t works)
{
    // Works on the node store, not on the visible rows, so entries under collapsed folders still
    // count. Children are pushed reversed so they pop in stored order; the first matching entry
    // ends the search. The caller has already checked that the contest is alive.
    std::vector<uint32_t> stack(nodes[kobo].m_data.m_children.rbegin(), nodes[kobo].m_data.m_children.rend());
    while (!stack.empty()) {
        const uint32_t index = stack.back();
        stack.pop_back();
        if (!s_alive(nodes, index))
            continue;
        const KolvaOutlineNodeData& node = nodes[index].m_data;
        if (node.m_kind == K::KoboEntry && s_belongsToWork(nodes, index, works))
            return true;
        // Every alive node's children are explored, whatever its kind, so entries nested at any
        // depth below the contest are found.
        stack.insert(stack.end(), node.m_children.rbegin(), node.m_children.rend());
    }
    return false;
}

// Which rows of the posting-site tree concern the work.
class PostingSiteRule {
public:
    PostingSiteRule(const NodeStore& nodes, uint32_t works) : m_nodes(nodes), m_works(works) {}

    // Called once per source row of the posting-site subtree, in row order, with the subtree's
    // first row as isRoot. The rule is stateful, so one instance serves exactly one pass. A
    // publication of the work is accepted together with every deeper row after it, until a row at
    // its depth or shallower appears.
    bool accept(uint32_t index, uint32_t depth, bool isRoot)
    {
        if (m_accepted != kNoNodeIndex) {
            // Example: publication accepted at depth 2; rows at depth 3 and 4 that follow are
            // taken without checks; the next row at depth 2 clears the state and is judged on its
            // own.
            if (depth > m_acceptedDepth)
                return true;
            m_accepted = kNoNodeIndex;
        }
        // The subtree root row is always kept so the filtered branch has its heading.
        if (isRoot)
            return true;
        if (!s_alive(m_nodes, index))
            return false;
        const KolvaOutlineNodeData& node = m_nodes[index].m_data;
        if (node.m_kind == K::PostingSitePublication) {
            if (!s_belongsToWork(m_nodes, index, m_works))
                return false;
            m_accepted = index;
            m_acceptedDepth = depth;
            return true;
        }
        // A posting site is shown only when one of its direct alive children is a publication of
        // the work; other kinds below the root are dropped.
        if (node.m_kind == K::PostingSite) {
            for (const uint32_t child : node.m_children) {
                if (s_alive(m_nodes, child) && m_nodes[child].m_data.m_kind == K::PostingSitePublication &&
                    s_belongsToWork(m_nodes, child, m_works))
                    return true;
            }
        }
        return false;
    }

private:
    // Refers to the store passed to readNodes, so an instance must not outlive that callback.
    const NodeStore& m_nodes;
    uint32_t m_works;
    // The publication whose subtree is being taken whole, with its depth; kNoNodeIndex when none.
    uint32_t m_accepted = kNoNodeIndex;
    uint32_t m_acceptedDepth = 0;
};

// Which rows of the contest tree concern the work: contests with an entry of the work,
// with their folders and events, and the work's entries.
class KoboRule {
public:
    KoboRule(const NodeStore& nodes, uint32_t works) : m_nodes(nodes), m_works(works) {}

    // Same row-by-row contract as PostingSiteRule::accept. Two states are kept: the entry or event
    // whose whole subtree is being taken, and the contest currently being walked with whether it
    // has an entry of the work.
    bool accept(uint32_t index, uint32_t depth, bool isRoot)
    {
        if (m_accepted != kNoNodeIndex) {
            if (depth > m_acceptedDepth)
                return true;
            m_accepted = kNoNodeIndex;
        }
        // A row at or above the contest's depth means the walk has left that contest, so its match
        // no longer gates later rows.
        if (m_kobo != kNoNodeIndex && depth <= m_koboDepth) {
            m_kobo = kNoNodeIndex;
            m_match = false;
        }
        if (isRoot)
            return true;
        if (!s_alive(m_nodes, index))
            return false;
        const uint32_t kind = m_nodes[index].m_data.m_kind;
        if (kind == K::Kobo) {
            m_kobo = index;
            m_koboDepth = depth;
            // The contest row itself is shown only when some entry anywhere below it belongs to
            // the work; when it does not, every row inside it is rejected by the m_match check
            // below.
            m_match = s_koboHasEntryOfWork(m_nodes, index, m_works);
            return m_match;
        }
        if (!m_match)
            return false;
        switch (kind) {
        case K::KoboEntry:
            // Within a matching contest, entries of other works are hidden, while entries of the
            // work bring their whole subtree.
            if (!s_belongsToWork(m_nodes, index, m_works))
                return false;
            m_accepted = index;
            m_acceptedDepth = depth;
            return true;
        case K::KoboEntriesFolder:
        case K::KoboEventsFolder:
            return true;
        // Events are not tied to a work: inside a matching contest each event is kept with all
        // rows under it.
        case K::KoboEvent:
            m_accepted = index;
            m_acceptedDepth = depth;
            return true;
        default:
            return false;
        }
    }

private:
    const NodeStore& m_nodes;
    uint32_t m_works;
    uint32_t m_accepted = kNoNodeIndex;
    uint32_t m_acceptedDepth = 0;
    // The contest being walked and its depth; m_match caches s_koboHasEntryOfWork for it so the
    // subtree search runs once per contest row.
    uint32_t m_kobo = kNoNodeIndex;
    uint32_t m_koboDepth = 0;
    bool m_match = false;
};

} // namespace

// Fails with std::logic_error on a null source and std::invalid_argument when the source is not a
// KolvaViewState.
std::unique_ptr<KolvaFilteredViewState> KolvaFilteredViewState::create(IKolvaTreeViewState* source,
                                                                       KolvaWorkspaceSession* session,
                                                                       const std::string& prefix)
{
    if (source == nullptr)
        throw std::logic_error("引数の省略はできません。");
    // The rows are derived from the source's stored rows, which only the main view state has.
    auto* mainState = dynamic_cast<KolvaViewState*>(source);
    if (mainState == nullptr)
        throw std::invalid_argument("filtered view state needs a main view state as its source.");
    std::unique_ptr<KolvaFilteredViewState> state(new KolvaFilteredViewState(mainState, session, prefix));
    // The order matters: the focus root must be loaded before the rows are built because
    // _buildRows ends by computing the focus window, and the current and selected rows can only be
    // looked up once rows exist.
    state->_loadCurrentNode();
    state->_loadFocusRoot();
    state->_buildRows();
    state->_updateCurrentRow();
    state->_updateSelectedRow();
    return state;
}

KolvaFilteredViewState::KolvaFilteredViewState(KolvaViewState* source, KolvaWorkspaceSession* session,
                                               const std::string& prefix)
    : KolvaViewStateBase(session, prefix), m_source(source)
{
    // The filtered state registers itself with the source and unregisters in the destructor, so
    // the source must outlive it.
    m_source->addRebuildObserver(this);
}

KolvaFilteredViewState::~KolvaFilteredViewState()
{
    m_source->removeRebuildObserver(this);
}

void KolvaFilteredViewState::_loadCurrentNode()
{
    try {
        // Any failure to read the stored node (missing, unparsable or otherwise) leaves the side
        // pane with no current node rather than failing creation.
        m_currentNodeIndex = _loadStoredNode(".selectedNodeIndex");
    } catch (const std::exception&) {
        m_currentNodeIndex = kNoNodeIndex;
    }
}

void KolvaFilteredViewState::_persistCurrentNode()
{
    KolvaOutlineState* outline = outlineState();
    // Nothing is written without a session, an outline or a current node, nor for an index outside
    // the outline or no longer alive; otherwise the base class does the writing.
    if (m_session == nullptr || outline == nullptr || m_currentNodeIndex == kNoNodeIndex)
        return;
    if (m_currentNodeIndex >= outline->nodeCount() || !outline->isAlive(m_currentNodeIndex))
        return;
    KolvaViewStateBase::_persistCurrentNode();
}

void KolvaFilteredViewState::_buildRows()
{
    m_rows.clear();
    m_ownLines.clear();
    // Recording the source's revision lets rebuild() skip work until the main pane's rows change
    // again.
    m_sourceRevision = m_source->revision();
    ++m_revision;
    const size_t sourceCount = m_source->storedRowCount();
    // All mode mirrors every stored row of the main pane one for one, with no own rows and no
    // filtering.
    if (m_displayMode == KolvaViewStateDisplayMode::All) {
        m_rows.reserve(sourceCount);
        for (size_t i = 0; i < sourceCount; ++i) {
            FilteredRow row;
            row.sourceRow = i;
            m_rows.push_back(row);
        }
        _updateFocusWindow();
        return;
    }

    KolvaOutlineState* outline = outlineState();
    const uint32_t novelRoot = outline->indexOf(KolvaFixedNodeId::NovelRoot);
    const uint32_t genericRoot = outline->indexOf(KolvaFixedNodeId::GenericRoot);
    const uint32_t trash = outline->indexOf(KolvaFixedNodeId::Trash);
    uint32_t maxOwnDepth = 0;
    bool hasOwnRows = false;

    // One consistent view of the outline for the whole build.
    outline->readNodes([&](const NodeStore& nodes) {
        auto sourceNode = [this](size_t i) { return m_source->storedRow(i); };
        // Linear scan for the first stored row showing the node; sourceCount when no row shows it,
        // which makes the caller skip that subtree entirely.
        auto firstSourceRowOf = [&](uint32_t node) -> size_t {
            for (size_t i = 0; i < sourceCount; ++i) {
                if (sourceNode(i).nodeIndex == node)
                    return i;
            }
            return sourceCount;
        };

        uint32_t revision = kNoNodeIndex;
        uint32_t works = kNoNodeIndex;
        std::vector<uint32_t> contextRoots;
        // Keeps insertion order and drops kNoNodeIndex and duplicates, so one subtree is never
        // copied twice.
        auto addContextRoot = [&contextRoots](uint32_t index) {
            if (index == kNoNodeIndex)
                return;
            for (const uint32_t known : contextRoots) {
                if (known == index)
                    return;
            }
            contextRoots.push_back(index);
        };
        // The context roots come from the context node's Revision ancestor (its agent root,
        // setting and binder children) and its Works ancestor (its generic root). With no alive
        // context node, only the generic root and trash are copied.
        if (s_alive(nodes, m_contextNodeIndex)) {
            revision = s_ancestorOfKind(nodes, m_contextNodeIndex, K::Revision);
            if (revision != kNoNodeIndex) {
                addContextRoot(s_firstAliveChildOfKind(nodes, revision, K::VirtualAgentRoot));
                addContextRoot(s_firstAliveChildOfKind(nodes, revision, K::Setting));
                addContextRoot(s_firstAliveChildOfKind(nodes, revision, K::Binder));
            }
            works = s_ancestorOfKind(nodes, m_contextNodeIndex, K::Works);
            if (works != kNoNodeIndex)
                addContextRoot(s_firstAliveChildOfKind(nodes, works, K::GenericRoot));
        }

        // The AI memos and tasks of the revision outside the folder's own branch, with the
        // notes inside expanded memos, as context-only rows right below the folder's row.
        auto appendMemoRows = [&](uint32_t folder, uint32_t folderDepth) {
            // Nothing is added for a collapsed folder or when the context node has no Revision
            // ancestor.
            if (revision == kNoNodeIndex || !s_alive(nodes, folder) || !nodes[folder].m_data.m_isExpand)
                return;
            // The folder's parent is the revision child holding the folder's own branch; that
            // branch is skipped so its memos are not listed again here.
            const uint32_t skipped = nodes[folder].m_data.m_parent;
            struct Entry {
                uint32_t node;
                uint32_t depth;
                bool inside;
            };
            std::vector<Entry> stack;
            const std::vector<uint32_t>& top = nodes[revision].m_data.m_children;
            // Children are pushed in reverse so the stack pops them in stored order, giving a
            // depth-first listing in outline order.
            for (size_t p = top.size(); p-- > 0;) {
                if (top[p] != skipped)
                    stack.push_back({top[p], folderDepth, false});
            }
            while (!stack.empty()) {
                const Entry entry = stack.back();
                stack.pop_back();
                if (entry.node == kNoNodeIndex)
                    continue;
                if (entry.node >= nodes.size())
                    throw std::out_of_range("node index is out of range.");
                if (!nodes[entry.node].m_alive)
                    continue;
                const KolvaOutlineNodeData& node = nodes[entry.node].m_data;
                const bool isMemo = node.m_kind == K::AgentsNote || node.m_kind == K::AgentsTask;
                // AI notes and tasks are listed wherever they are; plain notes only when they lie
                // inside a memo.
                const bool emitted = isMemo || (entry.inside && node.m_kind == K::Note);
                if (emitted) {
                    FilteredRow row;
                    row.nodeIndex = entry.node;
                    row.depth = entry.depth + 1;
                    row.isContextOnly = true;
                    m_rows.push_back(row);
                    hasOwnRows = true;
                    maxOwnDepth = std::max(maxOwnDepth, row.depth);
                    // A collapsed memo hides its children, just as a collapsed row would in the
                    // tree.
                    if (!node.m_isExpand)
                        continue;
                }
                // Nodes that are not listed add no depth. Example: folder at relative depth 2; a
                // memo under an unlisted child gets depth 3, and a note inside that expanded memo
                // gets depth 4.
                const uint32_t childDepth = emitted ? entry.depth + 1 : entry.depth;
                const bool inside = entry.inside || isMemo;
                for (size_t p = node.m_children.size(); p-- > 0;)
                    stack.push_back({node.m_children[p], childDepth, inside});
            }
        };

        auto copySubtree = [&](uint32_t root) {
            const size_t first = firstSourceRowOf(root);
            if (first == sourceCount)
                return;
            // d0 is the root's depth in the main pane; stored as baseDepth so the root converts to
            // depth 0 in the side pane.
            const uint32_t d0 = sourceNode(first).depth;
            for (size_t j = first; j < sourceCount; ++j) {
                const KolvaViewStateRow source = sourceNode(j);
                // The copy stops at the first later row at the root's depth or shallower, which
                // ends the root's subtree in the row list.
                if (j != first && source.depth <= d0)
                    break;
                FilteredRow row;
                row.sourceRow = j;
                row.baseDepth = d0;
                m_rows.push_back(row);
                if (s_alive(nodes, source.nodeIndex) &&
                    nodes[source.nodeIndex].m_data.m_kind == K::VirtualAgentMemoFolder)
                    appendMemoRows(source.nodeIndex, source.depth - d0);
            }
        };

        // Like copySubtree, but each row must pass the stateful rule, and memo folders are not
        // expanded here.
        auto copyFilteredSubtree = [&](uint32_t root, auto& rule) {
            const size_t first = firstSourceRowOf(root);
            if (first == sourceCount)
                return;
            const uint32_t d0 = sourceNode(first).depth;
            for (size_t j = first; j < sourceCount; ++j) {
                const KolvaViewStateRow source = sourceNode(j);
                if (j != first && source.depth <= d0)
                    break;
                if (!rule.accept(source.nodeIndex, source.depth, j == first))
                    continue;
                FilteredRow row;
                row.sourceRow = j;
                row.baseDepth = d0;
                m_rows.push_back(row);
            }
        };

        for (const uint32_t root : contextRoots)
            copySubtree(root);
        // Posting-site and contest rows are only relevant to a work, so both trees are left out
        // when the context node has no Works ancestor.
        if (works != kNoNodeIndex) {
            PostingSiteRule postingRule(nodes, works);
            copyFilteredSubtree(s_firstAliveChildOfKind(nodes, novelRoot, K::PostingSiteRoot), postingRule);
            KoboRule koboRule(nodes, works);
            copyFilteredSubtree(s_firstAliveChildOfKind(nodes, novelRoot, K::KoboRoot), koboRule);
        }
        copySubtree(genericRoot);
        copySubtree(trash);
    });
    // Own rows draw their ancestor lines from a shared array of ones, long enough for the deepest
    // own row.
    if (hasOwnRows)
        m_ownLines.assign(static_cast<size_t>(maxOwnDepth) + 1, 1);
    _updateFocusWindow();
}

KolvaFilteredViewState::ConvertedRow KolvaFilteredViewState::_convert(const FilteredRow& stored,
                                                                      uint32_t focusDepth) const
{
    ConvertedRow out{};
    size_t skip = focusDepth;
    // The all-ones sourceRow marks an own row holding its node and depth itself; any other value
    // indexes the main pane's stored rows.
    if (stored.sourceRow != ~0ull) {
        const KolvaViewStateRow source = m_source->storedRow(static_cast<size_t>(stored.sourceRow));
        out.nodeIndex = source.nodeIndex;
        out.isManuscriptRow = source.isManuscriptRow;
        // Example: source depth 5, baseDepth 3 and focusDepth 1 give depth 1, and the first 4
        // ancestor-line entries are dropped.
        const uint32_t relative = source.depth > stored.baseDepth ? source.depth - stored.baseDepth : 0;
        out.depth = relative > focusDepth ? relative - focusDepth : 0;
        out.lines = source.ancestorLines;
        out.lineCount = source.ancestorLineCount;
        skip += stored.baseDepth;
    } else {
        out.nodeIndex = stored.nodeIndex;
        out.isManuscriptRow = stored.isManuscriptRow;
        out.depth = stored.depth > focusDepth ? stored.depth - focusDepth : 0;
        out.lines = m_ownLines.data();
        // An own row at depth d uses d + 1 entries of m_ownLines.
        out.lineCount = static_cast<size_t>(stored.depth) + 1;
    }
    // The clamp keeps the pointer inside the line array; with nothing left the row gets no lines
    // and a null pointer.
    skip = std::min(skip, out.lineCount);
    out.lineCount -= skip;
    out.lines = out.lineCount == 0 ? nullptr : out.lines + skip;
    return out;
}

void KolvaFilteredViewState::_updateFocusWindow()
{
    m_focusFirstRow = 0;
    m_focusDepth = 0;
    m_focusRowCount = m_rows.size();
    if (m_focusRootNodeIndex == kNoNodeIndex)
        return;
    // Depths are compared without the focus offset; the first row showing the focus root starts
    // the window, which runs over every following deeper row.
    for (size_t i = 0; i < m_rows.size(); ++i) {
        const ConvertedRow root = _convert(m_rows[i], 0);
        if (root.nodeIndex != m_focusRootNodeIndex)
            continue;
        size_t end = i + 1;
        while (end < m_rows.size() && _convert(m_rows[end], 0).depth > root.depth)
            ++end;
        m_focusFirstRow = i;
        m_focusRowCount = end - i;
        // The focus root's own depth becomes the offset that _convert subtracts, so the root shows
        // at depth 0.
        m_focusDepth = root.depth;
        return;
    }
    // A focus root that no row shows leaves the pane empty rather than showing every row.
    m_focusRowCount = 0;
}

KolvaViewStateRow KolvaFilteredViewState::row(size_t row) const
{
    // Row numbers are relative to the focus window; anything at or beyond its size throws
    // std::out_of_range.
    if (row >= m_focusRowCount)
        throw std::out_of_range(kRowOutOfRange);
    const ConvertedRow converted = _convert(m_rows[static_cast<size_t>(m_focusFirstRow + row)], m_focusDepth);
    KolvaViewStateRow result;
    result.nodeIndex = converted.nodeIndex;
    result.depth = converted.depth;
    result.ancestorLines = converted.lines;
    result.ancestorLineCount = converted.lineCount;
    result.isManuscriptRow = converted.isManuscriptRow;
    return result;
}

uint32_t KolvaFilteredViewState::_nodeAtVisibleRow(uint32_t row) const
{
    return this->row(row).nodeIndex;
}

void KolvaFilteredViewState::_updateCurrentRow()
{
    m_currentRow = kNoViewStateRow;
    if (m_currentNodeIndex == kNoNodeIndex)
        return;
    for (uint64_t r = 0; r < m_focusRowCount; ++r) {
        const FilteredRow& stored = m_rows[static_cast<size_t>(m_focusFirstRow + r)];
        // Matching the context-only flag as well keeps the current row on the same kind of row
        // when a node appears both as a copied row and as a memo row.
        if (stored.isContextOnly == m_currentRowContextOnly && row(static_cast<size_t>(r)).nodeIndex == m_currentNodeIndex) {
            m_currentRow = static_cast<uint32_t>(r);
            return;
        }
    }
}

void KolvaFilteredViewState::_updateSelectedRow()
{
    m_selectedRow = kNoViewStateRow;
    if (m_selectedNodeIndex == kNoNodeIndex)
        return;
    for (uint64_t r = 0; r < m_focusRowCount; ++r) {
        // The selection takes the first row showing the node, whichever kind it is.
        if (row(static_cast<size_t>(r)).nodeIndex == m_selectedNodeIndex) {
            m_selectedRow = static_cast<uint32_t>(r);
            return;
        }
    }
}

void KolvaFilteredViewState::_applyDefaultCurrentRow()
{
    // Only when no node is current: the first visible row becomes current through setCurrentRow,
    // with its usual storing and notifying.
    if (m_currentNodeIndex == kNoNodeIndex && m_focusRowCount != 0)
        setCurrentRow(0);
}

void KolvaFilteredViewState::_rebuildAndNotify(bool applyDefaultCurrentRow)
{
    // Rows first, then the current and selected rows are found in them, then observers hear of the
    // new rows.
    _buildRows();
    _updateCurrentRow();
    _updateSelectedRow();
    if (applyDefaultCurrentRow)
        _applyDefaultCurrentRow();
    _notifyRebuilt();
}

void KolvaFilteredViewState::setContextNode(uint32_t nodeIndex)
{
    if (nodeIndex == m_contextNodeIndex)
        return;
    m_contextNodeIndex = nodeIndex;
    // All mode does not depend on the context node, so only ContextFilter rows are rebuilt.
    if (m_displayMode == KolvaViewStateDisplayMode::ContextFilter)
        _rebuildAndNotify(true);
}

bool KolvaFilteredViewState::syncCurrentNodeWithSource()
{
    const uint32_t node = m_source->currentNodeIndex();
    KolvaOutlineState* outline = outlineState();
    // Returns false without changes when the main pane has no current node or it is out of range
    // or deleted.
    if (node == kNoNodeIndex || outline == nullptr || node >= outline->nodeCount() || !outline->isAlive(node))
        return false;
    const uint32_t oldNode = m_currentNodeIndex;
    const bool wasContextOnly = m_currentRowContextOnly;
    // The main pane's node is taken as a copied row, never a memo row.
    m_currentRowContextOnly = false;
    m_currentNodeIndex = node;
    _updateCurrentRow();
    _persistCurrentNode();
    const bool changed = oldNode != node;
    if (changed && m_observer != nullptr)
        m_observer->onCurrentNodeChanged(node);
    // True also when the node is the same but the current row was a context-only one, because the
    // current row may have moved to the copied row.
    return changed || wasContextOnly;
}

KolvaViewStateDisplayMode KolvaFilteredViewState::displayMode() const
{
    return m_displayMode;
}

void KolvaFilteredViewState::setDisplayMode(KolvaViewStateDisplayMode mode)
{
    if (mode == m_displayMode)
        return;
    m_displayMode = mode;
    // All mode lists no context-only rows, so the flag would match nothing there.
    if (mode == KolvaViewStateDisplayMode::All)
        m_currentRowContextOnly = false;
    // No default current row here, unlike the other rebuild paths.
    _rebuildAndNotify(false);
}

KolvaOutlineState* KolvaFilteredViewState::outlineState() const
{
    return m_source->outlineState();
}

bool KolvaFilteredViewState::isContextOnlyRow(uint32_t row) const
{
    // Out-of-window rows read as false instead of throwing.
    if (row >= m_focusRowCount)
        return false;
    return m_rows[static_cast<size_t>(m_focusFirstRow + row)].isContextOnly;
}

void KolvaFilteredViewState::rebuild()
{
    const int64_t start = s_queryPerformanceCounter();
    // An unchanged source revision means the rows are already built from the current source rows;
    // the skip happens before any rebuild or log.
    if (m_source->revision() == m_sourceRevision)
        return;
    _rebuildAndNotify(true);
    char line[64];
    // The elapsed milliseconds are written to the debug output only when a rebuild happened.
    std::snprintf(line, sizeof line, "Side ViewState再構築:%.3f(ms)\n",
                  s_elapsedMilliseconds(start, s_queryPerformanceCounter()));
    s_debugOutput(line);
}

void KolvaFilteredViewState::onViewStateRebuilt(IKolvaTreeViewState* source)
{
    // Notices from any other view state are ignored; the source's notice always rebuilds, without
    // the revision check rebuild() makes.
    if (source != m_source)
        return;
    _rebuildAndNotify(true);
}

bool KolvaFilteredViewState::setCurrentNode(uint32_t nodeIndex)
{
    uint32_t contextOnlyRow = kNoViewStateRow;
    for (uint64_t r = 0; r < m_focusRowCount; ++r) {
        if (row(static_cast<size_t>(r)).nodeIndex != nodeIndex)
            continue;
        // A copied row showing the node wins over any context-only row; the first context-only row
        // is used only when none exists.
        if (!m_rows[static_cast<size_t>(m_focusFirstRow + r)].isContextOnly)
            return setCurrentRow(static_cast<uint32_t>(r));
        if (contextOnlyRow == kNoViewStateRow)
            contextOnlyRow = static_cast<uint32_t>(r);
    }
    if (contextOnlyRow == kNoViewStateRow)
        return false;
    return setCurrentRow(contextOnlyRow);
}

bool KolvaFilteredViewState::setCurrentRow(uint32_t row)
{
    // False for a row outside the focus window, and when the row, its node and its context-only
    // flag all match what is already current.
    if (row >= m_focusRowCount)
        return false;
    const uint32_t node = _nodeAtVisibleRow(row);
    const bool contextOnly = m_rows[static_cast<size_t>(m_focusFirstRow + row)].isContextOnly;
    if (row == m_currentRow && node == m_currentNodeIndex && contextOnly == m_currentRowContextOnly)
        return false;
    m_currentRowContextOnly = contextOnly;
    return _makeCurrent(row, node);
}
