// The main pane's row model: the row build over the outline, the focus window over it and
// the visible rows of the current and selected nodes.
#include "store/view/KolvaViewState.h"

#include "core/KolvaErrors.h"
#include "model/outline/KolvaOutlineState.h"

#include <stdexcept>

namespace {

// Message of the std::out_of_range that storedRow and row raise for an index past their range.
constexpr const char* kRowOutOfRange = "表示行インデックスが範囲外です。";

// Decides StoredRow::isManuscriptRow, which the row hands on unchanged as
// KolvaViewStateRow::isManuscriptRow.
bool s_isManuscriptKind(uint32_t kind)
{
    return kind == KolvaNodeKind::ManuscriptsRoot || kind == KolvaNodeKind::Manuscript ||
           kind == KolvaNodeKind::ManuscriptsFolder;
}

} // namespace

// Order matters: _buildRows ends by computing the focus window and the current row, so the current
// node and the focus root must be loaded first. _buildRows raises m_revision from 0 to 1. No
// observer can be registered yet, so nobody is told.
std::unique_ptr<KolvaViewState> KolvaViewState::create(KolvaWorkspaceSession* session, KolvaOutlineState* outline,
                                                       const std::string& prefix)
{
    if (outline == nullptr)
        throw std::logic_error("引数の省略はできません。");
    std::unique_ptr<KolvaViewState> state(new KolvaViewState(session, outline, prefix));
    state->_loadCurrentNode();
    state->_loadFocusRoot();
    state->_buildRows();
    return state;
}

KolvaViewState::KolvaViewState(KolvaWorkspaceSession* session, KolvaOutlineState* outline, const std::string& prefix)
    : KolvaViewStateBase(session, prefix), m_outline(outline)
{
}

KolvaViewState::~KolvaViewState() = default;

// _loadStoredNode gives kNoNodeIndex for no session, a null value or a dead node, and that case
// falls back to the novel root. Any exception gives node 0, including one raised while looking up
// the novel root.
void KolvaViewState::_loadCurrentNode()
{
    try {
        const uint32_t index = _loadStoredNode(".selectedNodeIndex");
        m_currentNodeIndex = index != kNoNodeIndex ? index : m_outline->novelRootNode().m_data.m_index;
    } catch (const std::exception&) {
        m_currentNodeIndex = 0;
    }
}

// Walks the outline depth-first from the root slot (node 0), which gets no row of its own. Only
// children of expanded nodes get rows. The members are cleared first and then refilled inside the
// outline's read lock.
void KolvaViewState::_buildRows()
{
    m_rows.clear();
    m_lines.clear();
    // One consistent view of the outline for the whole walk; nothing else is called under
    // the lock.
    m_outline->readNodes([this](const KolvaOutlineState::NodeStore& nodes) {
        // Sized for the case where every node in the store gets a row.
        m_rows.reserve(nodes.size());
        // An index past the store raises std::out_of_range and a deleted node raises a runtime
        // error. Either one aborts the whole build, even when only one child entry is dangling.
        auto requireLive = [&nodes](uint32_t index) -> const KolvaOutlineNodeData& {
            if (index >= nodes.size())
                throw std::out_of_range("invalid node index");
            if (!nodes[index].m_alive)
                s_throwRuntimeError("node has been deleted.");
            return nodes[index].m_data;
        };
        const KolvaOutlineNodeData& root = requireLive(0);
        if (!root.m_isExpand)
            return;
        struct Entry {
            uint32_t nodeIndex;
            uint32_t depth;
            uint8_t flag; // the node has a following sibling
        };
        // An explicit stack: outlines may be far deeper than the call stack allows.
        std::vector<Entry> stack;
        // Children are pushed last-first so that the first child is popped first, which gives
        // document order. For example, children [a, b, c] are pushed as c(flag 0), b(1), a(1).
        // Only the last child has flag 0.
        auto pushChildren = [&stack](const std::vector<uint32_t>& children, uint32_t depth) {
            const size_t n = children.size();
            for (size_t p = n; p-- > 0;)
                stack.push_back({children[p], depth, static_cast<uint8_t>(p + 1 < n ? 1 : 0)});
        };
        pushChildren(root.m_children, 0);
        // The flags of the path to the row being appended, one per level.
        std::vector<uint8_t> path;
        while (!stack.empty()) {
            const Entry entry = stack.back();
            stack.pop_back();
            const KolvaOutlineNodeData& node = requireLive(entry.nodeIndex);
            // Drops the flags of a deeper branch the walk has just left and appends the row's own
            // flag. After this, path holds depth + 1 flags: the ancestors' flags followed by the
            // row's own.
            path.resize(entry.depth);
            path.push_back(entry.flag);
            StoredRow row;
            row.nodeIndex = node.m_index;
            row.depth = entry.depth;
            row.isManuscriptRow = s_isManuscriptKind(node.m_kind);
            // Right below its parent's row, whose flags end the buffer: extend them in place.
            const bool extendsPrevious = !m_rows.empty() && m_rows.back().depth + 1 == entry.depth &&
                                         m_rows.back().linesOffset + entry.depth == m_lines.size();
            if (extendsPrevious) {
                row.linesOffset = m_rows.back().linesOffset;
                m_lines.push_back(entry.flag);
            } else {
                row.linesOffset = m_lines.size();
                m_lines.insert(m_lines.end(), path.begin(), path.end());
            }
            m_rows.push_back(row);
            // A collapsed node's children are never pushed, so its whole subtree is skipped.
            if (node.m_isExpand)
                pushChildren(node.m_children, entry.depth + 1);
        }
    });
    // Only the current row is recomputed here. The selected row is left to rebuild.
    _updateFocusWindow();
    _updateCurrentRow();
    ++m_revision;
}

// Without a focus root the window is every row. With one, the window is the root's first row plus
// the run of deeper rows after it. Example: depths [0,1,2,1,0] with the root at row 1 give first
// 1, count 2 and depth 1.
void KolvaViewState::_updateFocusWindow()
{
    m_focusFirstRow = 0;
    m_focusDepth = 0;
    m_focusRowCount = m_rows.size();
    if (m_focusRootNodeIndex == kNoNodeIndex)
        return;
    for (size_t i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].nodeIndex != m_focusRootNodeIndex)
            continue;
        const uint32_t d = m_rows[i].depth;
        size_t end = i + 1;
        while (end < m_rows.size() && m_rows[end].depth > d)
            ++end;
        m_focusFirstRow = i;
        m_focusRowCount = end - i;
        m_focusDepth = d;
        return;
    }
    // The focus root is not on an expanded path: nothing shows.
    m_focusRowCount = 0;
}

// A linear scan of the window only. The result is a visible row number, not a stored index.
uint32_t KolvaViewState::_firstVisibleRowOf(uint32_t nodeIndex) const
{
    if (nodeIndex == kNoNodeIndex)
        return kNoViewStateRow;
    for (uint64_t r = 0; r < m_focusRowCount; ++r) {
        if (m_rows[m_focusFirstRow + r].nodeIndex == nodeIndex)
            return static_cast<uint32_t>(r);
    }
    return kNoViewStateRow;
}

// Does not check bounds. setCurrentRow and setSelectedRow check row < m_focusRowCount before
// calling it.
uint32_t KolvaViewState::_nodeAtVisibleRow(uint32_t row) const
{
    return m_rows[m_focusFirstRow + row].nodeIndex;
}

void KolvaViewState::_updateCurrentRow()
{
    m_currentRow = _firstVisibleRowOf(m_currentNodeIndex);
}

void KolvaViewState::_updateSelectedRow()
{
    m_selectedRow = _firstVisibleRowOf(m_selectedNodeIndex);
}

KolvaViewStateRow KolvaViewState::storedRow(size_t index) const
{
    if (index >= m_rows.size())
        throw std::out_of_range(kRowOutOfRange);
    const StoredRow& stored = m_rows[index];
    KolvaViewStateRow row;
    row.nodeIndex = stored.nodeIndex;
    row.depth = stored.depth;
    // The pointer into m_lines stays valid until the next _buildRows, which clears and refills the
    // vector.
    row.ancestorLines = m_lines.data() + stored.linesOffset;
    row.ancestorLineCount = static_cast<size_t>(stored.depth) + 1;
    row.isManuscriptRow = stored.isManuscriptRow;
    return row;
}

// Drops the flags of the levels above the focus root. Example: with the focus root at depth 2, a
// row at depth 3 with 4 flags becomes depth 1 with 2 flags. The focus root's own row becomes depth
// 0 with 1 flag. Without a focus root, m_focusDepth is 0 and nothing changes.
KolvaViewStateRow KolvaViewState::row(size_t row) const
{
    if (row >= m_focusRowCount)
        throw std::out_of_range(kRowOutOfRange);
    KolvaViewStateRow result = storedRow(static_cast<size_t>(m_focusFirstRow + row));
    const size_t skip = std::min<size_t>(result.ancestorLineCount, m_focusDepth);
    result.depth = result.depth > m_focusDepth ? result.depth - m_focusDepth : 0;
    result.ancestorLineCount -= skip;
    result.ancestorLines = result.ancestorLineCount == 0 ? nullptr : result.ancestorLines + skip;
    return result;
}

KolvaViewStateDisplayMode KolvaViewState::displayMode() const
{
    return KolvaViewStateDisplayMode::All;
}

void KolvaViewState::setDisplayMode(KolvaViewStateDisplayMode mode)
{
    if (mode != KolvaViewStateDisplayMode::All)
        s_throwRuntimeError("KolvaViewState does not support filtered display mode.");
}

KolvaOutlineState* KolvaViewState::outlineState() const
{
    return m_outline;
}

bool KolvaViewState::isContextOnlyRow(uint32_t) const
{
    return false;
}

// _buildRows recomputes only m_currentRow, so the current and selected node indices are saved
// first.
void KolvaViewState::rebuild()
{
    const uint32_t current = m_currentNodeIndex;
    const uint32_t selected = m_selectedNodeIndex;
    _buildRows();
    // The current node is told and stored again when a row shows it; it stays current
    // (without a row) otherwise.
    m_currentRow = kNoViewStateRow;
    // Clearing the index makes _makeCurrent treat the same node as a change, so it stores the node
    // and tells the observer.
    m_currentNodeIndex = kNoNodeIndex;
    setCurrentNode(current);
    m_currentNodeIndex = current;
    // Unlike the current node, the selected node is dropped for good when no visible row shows it.
    m_selectedRow = kNoViewStateRow;
    m_selectedNodeIndex = kNoNodeIndex;
    const uint32_t selectedRow = _firstVisibleRowOf(selected);
    if (selectedRow != kNoViewStateRow) {
        m_selectedRow = selectedRow;
        m_selectedNodeIndex = selected;
    }
    // Runs after the current and selected state has settled. The revision was already raised once
    // by _buildRows.
    _notifyRebuilt();
}

// Returns false when no visible row shows the node: it is collapsed away, outside the focus
// window, or kNoNodeIndex.
bool KolvaViewState::setCurrentNode(uint32_t nodeIndex)
{
    const uint32_t row = _firstVisibleRowOf(nodeIndex);
    if (row == kNoViewStateRow)
        return false;
    return setCurrentRow(row);
}

bool KolvaViewState::setCurrentRow(uint32_t row)
{
    if (row >= m_focusRowCount)
        return false;
    const uint32_t node = _nodeAtVisibleRow(row);
    // The same row now showing a different node, for example after a rebuild, still goes through.
    if (m_currentRow == row && m_currentNodeIndex == node)
        return false;
    return _makeCurrent(row, node);
}
