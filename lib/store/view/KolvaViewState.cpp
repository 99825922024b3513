// The main pane's row model: the row build over the outline, the focus window, the current
// and selected rows and their persistence.
#include "store/view/KolvaViewState.h"

#include "core/KolvaErrors.h"
#include "core/KolvaGuidText.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <stdexcept>

namespace {

constexpr const char* kRowOutOfRange = "表示行インデックスが範囲外です。";

bool s_isManuscriptKind(uint32_t kind)
{
    return kind == KolvaNodeKind::ManuscriptsRoot || kind == KolvaNodeKind::Manuscript ||
           kind == KolvaNodeKind::ManuscriptsFolder;
}

} // namespace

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
    : m_prefix(prefix), m_session(session), m_outline(outline)
{
}

KolvaViewState::~KolvaViewState() = default;

void KolvaViewState::_loadCurrentNode()
{
    try {
        const std::string text = m_session ? m_session->getSetting(m_prefix + ".selectedNodeIndex") : std::string();
        const GUID nodeId = s_guidFromString(text);
        const uint32_t index = nodeId.isNull() ? kNoNodeIndex : m_outline->indexOf(nodeId);
        // Identifiers of nodes deleted for good stay in the outline's map; such a node
        // counts as absent.
        if (index != kNoNodeIndex && m_outline->isAlive(index))
            m_currentNodeIndex = index;
        else
            m_currentNodeIndex = m_outline->novelRootNode().m_data.m_index;
    } catch (const std::exception&) {
        m_currentNodeIndex = 0;
    }
}

void KolvaViewState::_loadFocusRoot()
{
    m_focusRootNodeIndex = kNoNodeIndex;
    if (m_session == nullptr)
        return;
    try {
        const std::string text = m_session->getSetting(m_prefix + ".focusRootNodeId");
        if (text.empty())
            return;
        const uint32_t index = m_outline->indexOf(s_guidFromString(text));
        if (index != kNoNodeIndex && m_outline->isAlive(index))
            m_focusRootNodeIndex = index;
    } catch (const std::exception&) {
        m_focusRootNodeIndex = kNoNodeIndex;
    }
}

void KolvaViewState::_saveFocusRoot(uint32_t nodeIndex)
{
    if (m_session == nullptr)
        return;
    if (nodeIndex == kNoNodeIndex) {
        m_session->setSetting(m_prefix + ".focusRootNodeId", std::string());
        return;
    }
    if (m_outline == nullptr || !m_outline->isAlive(nodeIndex))
        s_throwRuntimeError("フォーカス対象ノードが存在しません。");
    m_session->setSetting(m_prefix + ".focusRootNodeId",
                          s_guidToString(m_outline->getNode(nodeIndex).m_data.m_nodeId));
}

void KolvaViewState::_buildRows()
{
    m_rows.clear();
    m_lines.clear();
    // One consistent view of the outline for the whole walk; nothing else is called under
    // the lock.
    m_outline->readNodes([this](const KolvaOutlineState::NodeStore& nodes) {
        m_rows.reserve(nodes.size());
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
            if (node.m_isExpand)
                pushChildren(node.m_children, entry.depth + 1);
        }
    });
    _updateFocusWindow();
    _updateCurrentRow();
    ++m_revision;
}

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

uint64_t KolvaViewState::_visibleRowCount() const
{
    return m_focusRowCount;
}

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

void KolvaViewState::_updateCurrentRow()
{
    m_currentRow = _firstVisibleRowOf(m_currentNodeIndex);
}

void KolvaViewState::_updateSelectedRow()
{
    m_selectedRow = _firstVisibleRowOf(m_selectedNodeIndex);
}

size_t KolvaViewState::rowCount() const
{
    return static_cast<size_t>(m_focusRowCount);
}

KolvaViewStateRow KolvaViewState::storedRow(size_t index) const
{
    if (index >= m_rows.size())
        throw std::out_of_range(kRowOutOfRange);
    const StoredRow& stored = m_rows[index];
    KolvaViewStateRow row;
    row.nodeIndex = stored.nodeIndex;
    row.depth = stored.depth;
    row.ancestorLines = m_lines.data() + stored.linesOffset;
    row.ancestorLineCount = static_cast<size_t>(stored.depth) + 1;
    row.isManuscriptRow = stored.isManuscriptRow;
    return row;
}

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

void KolvaViewState::setObserver(IKolvaViewStateObserver* observer)
{
    m_observer = observer;
}

void KolvaViewState::addRebuildObserver(IKolvaViewStateRebuildObserver* observer)
{
    if (observer != nullptr)
        m_rebuildObservers.insert(observer);
}

void KolvaViewState::removeRebuildObserver(IKolvaViewStateRebuildObserver* observer)
{
    m_rebuildObservers.erase(observer);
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

bool KolvaViewState::hasFocusRoot() const
{
    return m_focusRootNodeIndex != kNoNodeIndex;
}

uint32_t KolvaViewState::focusRootNodeIndex() const
{
    return m_focusRootNodeIndex;
}

void KolvaViewState::setFocusRoot(uint32_t nodeIndex)
{
    if (nodeIndex == m_focusRootNodeIndex)
        return;
    _saveFocusRoot(nodeIndex);
    m_focusRootNodeIndex = nodeIndex;
    _onFocusChanged();
}

void KolvaViewState::clearFocusRoot()
{
    if (m_focusRootNodeIndex == kNoNodeIndex)
        return;
    _saveFocusRoot(kNoNodeIndex);
    m_focusRootNodeIndex = kNoNodeIndex;
    _onFocusChanged();
}

void KolvaViewState::_onFocusChanged()
{
    _updateFocusWindow();
    _updateCurrentRow();
    m_selectedRow = kNoViewStateRow;
    _updateSelectedRow();
    ++m_revision;
    _notifyRebuilt();
}

KolvaOutlineState* KolvaViewState::outlineState() const
{
    return m_outline;
}

uint64_t KolvaViewState::revision() const
{
    return m_revision;
}

uint32_t KolvaViewState::currentNodeIndex() const
{
    return m_currentNodeIndex;
}

bool KolvaViewState::getCurrentRow(uint32_t* row) const
{
    if (m_currentRow == kNoViewStateRow || m_currentRow >= m_focusRowCount)
        return false;
    if (row != nullptr)
        *row = m_currentRow;
    return true;
}

bool KolvaViewState::isCurrentNode(uint32_t nodeIndex) const
{
    return nodeIndex == m_currentNodeIndex;
}

bool KolvaViewState::isContextOnlyRow(uint32_t) const
{
    return false;
}

uint32_t KolvaViewState::selectedNodeIndex() const
{
    return m_selectedNodeIndex;
}

bool KolvaViewState::getSelectedRow(uint32_t* row) const
{
    if (m_selectedRow == kNoViewStateRow || m_selectedRow >= m_focusRowCount)
        return false;
    if (row != nullptr)
        *row = m_selectedRow;
    return true;
}

bool KolvaViewState::isSelectedNode(uint32_t nodeIndex) const
{
    return nodeIndex == m_selectedNodeIndex;
}

void KolvaViewState::rebuild()
{
    const uint32_t current = m_currentNodeIndex;
    const uint32_t selected = m_selectedNodeIndex;
    _buildRows();
    // The current node is told and stored again when a row shows it; it stays current
    // (without a row) otherwise.
    m_currentRow = kNoViewStateRow;
    m_currentNodeIndex = kNoNodeIndex;
    setCurrentNode(current);
    m_currentNodeIndex = current;
    m_selectedRow = kNoViewStateRow;
    m_selectedNodeIndex = kNoNodeIndex;
    const uint32_t selectedRow = _firstVisibleRowOf(selected);
    if (selectedRow != kNoViewStateRow) {
        m_selectedRow = selectedRow;
        m_selectedNodeIndex = selected;
    }
    _notifyRebuilt();
}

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
    const uint32_t node = m_rows[m_focusFirstRow + row].nodeIndex;
    if (m_currentRow == row && m_currentNodeIndex == node)
        return false;
    m_currentRow = row;
    if (node == m_currentNodeIndex)
        return true;
    m_currentNodeIndex = node;
    if (m_session != nullptr) {
        const std::string text = s_guidToString(m_outline->getNode(node).m_data.m_nodeId);
        m_session->setSetting(m_prefix + ".selectedNodeIndex", text);
    }
    if (m_observer != nullptr)
        m_observer->onCurrentNodeChanged(node);
    return true;
}

bool KolvaViewState::moveCurrentUp()
{
    if (m_focusRowCount == 0)
        return false;
    uint32_t current = 0;
    if (!getCurrentRow(&current))
        return setCurrentRow(0);
    if (current == 0)
        return false;
    return setCurrentRow(current - 1);
}

bool KolvaViewState::moveCurrentDown()
{
    if (m_focusRowCount == 0)
        return false;
    uint32_t current = 0;
    if (!getCurrentRow(&current))
        return setCurrentRow(0);
    if (static_cast<uint64_t>(current) + 1 < m_focusRowCount)
        return setCurrentRow(current + 1);
    return false;
}

bool KolvaViewState::setSelectedRow(uint32_t row)
{
    if (row >= m_focusRowCount)
        return false;
    const uint32_t node = m_rows[m_focusFirstRow + row].nodeIndex;
    if (m_selectedRow == row && m_selectedNodeIndex == node)
        return false;
    m_selectedRow = row;
    m_selectedNodeIndex = node;
    return true;
}

bool KolvaViewState::clearSelectedRow()
{
    if (m_selectedRow == kNoViewStateRow && m_selectedNodeIndex == kNoNodeIndex)
        return false;
    m_selectedRow = kNoViewStateRow;
    m_selectedNodeIndex = kNoNodeIndex;
    return true;
}

void KolvaViewState::_notifyRebuilt()
{
    // A copy: an observer may add or remove observers while it is told.
    const std::set<IKolvaViewStateRebuildObserver*> observers = m_rebuildObservers;
    for (IKolvaViewStateRebuildObserver* observer : observers)
        observer->onViewStateRebuilt(this);
}
