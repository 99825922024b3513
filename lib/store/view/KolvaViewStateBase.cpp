// The part of the row models that does not depend on how the rows are built: the focus
// root, the current and selected rows, the observers and the settings they are kept in.
#include "store/view/KolvaViewStateBase.h"

#include "core/KolvaErrors.h"
#include "core/KolvaGuidText.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaDebugOutput.h"
#include "store/session/KolvaWorkspaceSession.h"

KolvaViewStateBase::KolvaViewStateBase(KolvaWorkspaceSession* session, const std::string& prefix)
    : m_prefix(prefix), m_session(session)
{
}

KolvaViewStateBase::~KolvaViewStateBase() = default;

// Reads through the virtual outlineState(), so it must run only after the derived object is fully
// built. create calls it then.
uint32_t KolvaViewStateBase::_loadStoredNode(const char* key) const
{
    const std::string text = m_session ? m_session->getSetting(m_prefix + key) : std::string();
    const GUID nodeId = s_guidFromString(text);
    if (nodeId.isNull())
        return kNoNodeIndex;
    KolvaOutlineState* outline = outlineState();
    const uint32_t index = outline->indexOf(nodeId);
    // Identifiers of nodes deleted for good stay in the outline's map; such a node counts
    // as absent.
    if (index != kNoNodeIndex && outline->isAlive(index))
        return index;
    return kNoNodeIndex;
}

void KolvaViewStateBase::_loadFocusRoot()
{
    try {
        // Any exception is swallowed, so a malformed setting never stops the view state from being
        // created.
        m_focusRootNodeIndex = _loadStoredNode(".focusRootNodeId");
    } catch (const std::exception&) {
        m_focusRootNodeIndex = kNoNodeIndex;
    }
}

// setFocusRoot calls this before it changes the member. A write or liveness error therefore leaves
// the focus unchanged, unlike _persistCurrentNode, which swallows its errors.
void KolvaViewStateBase::_saveFocusRoot(uint32_t nodeIndex)
{
    if (m_session == nullptr)
        return;
    if (nodeIndex == kNoNodeIndex) {
        m_session->setSetting(m_prefix + ".focusRootNodeId", std::string());
        return;
    }
    KolvaOutlineState* outline = outlineState();
    if (outline == nullptr || !outline->isAlive(nodeIndex))
        s_throwRuntimeError("フォーカス対象ノードが存在しません。");
    m_session->setSetting(m_prefix + ".focusRootNodeId", s_guidToString(outline->getNode(nodeIndex).m_data.m_nodeId));
}

void KolvaViewStateBase::_persistCurrentNode()
{
    if (m_session == nullptr)
        return;
    // Only where the pane opens next time: a vault that cannot store it (a full disk) must not
    // keep the node from being shown now, nor leave the observer behind the rows.
    try {
        const std::string text = s_guidToString(outlineState()->getNode(m_currentNodeIndex).m_data.m_nodeId);
        m_session->setSetting(m_prefix + ".selectedNodeIndex", text);
    } catch (const std::exception& e) {
        s_debugOutput("the current node was not stored in the settings: " + std::string(e.what()));
    }
}

// The row is always updated, because the same node may now sit at another row. The node is stored
// and the observer told only on a real change, and storing happens before the observer is told.
bool KolvaViewStateBase::_makeCurrent(uint32_t row, uint32_t node)
{
    m_currentRow = row;
    if (node == m_currentNodeIndex)
        return true;
    m_currentNodeIndex = node;
    _persistCurrentNode();
    if (m_observer != nullptr)
        m_observer->onCurrentNodeChanged(node);
    return true;
}

void KolvaViewStateBase::_notifyRebuilt()
{
    // A copy: an observer may add or remove observers while it is told.
    const std::set<IKolvaViewStateRebuildObserver*> observers = m_rebuildObservers;
    for (IKolvaViewStateRebuildObserver* observer : observers)
        observer->onViewStateRebuilt(this);
}

void KolvaViewStateBase::setObserver(IKolvaViewStateObserver* observer)
{
    m_observer = observer;
}

// A null observer is ignored. The set folds duplicates, so one removal drops an observer.
void KolvaViewStateBase::addRebuildObserver(IKolvaViewStateRebuildObserver* observer)
{
    if (observer != nullptr)
        m_rebuildObservers.insert(observer);
}

void KolvaViewStateBase::removeRebuildObserver(IKolvaViewStateRebuildObserver* observer)
{
    m_rebuildObservers.erase(observer);
}

bool KolvaViewStateBase::hasFocusRoot() const
{
    return m_focusRootNodeIndex != kNoNodeIndex;
}

uint32_t KolvaViewStateBase::focusRootNodeIndex() const
{
    return m_focusRootNodeIndex;
}

void KolvaViewStateBase::setFocusRoot(uint32_t nodeIndex)
{
    if (nodeIndex == m_focusRootNodeIndex)
        return;
    _saveFocusRoot(nodeIndex);
    m_focusRootNodeIndex = nodeIndex;
    _onFocusChanged();
}

void KolvaViewStateBase::clearFocusRoot()
{
    if (m_focusRootNodeIndex == kNoNodeIndex)
        return;
    _saveFocusRoot(kNoNodeIndex);
    m_focusRootNodeIndex = kNoNodeIndex;
    _onFocusChanged();
}

// The window comes first, because the current and selected rows are positions inside it.
void KolvaViewStateBase::_onFocusChanged()
{
    _updateFocusWindow();
    _updateCurrentRow();
    _updateSelectedRow();
    ++m_revision;
    _notifyRebuilt();
}

uint64_t KolvaViewStateBase::revision() const
{
    return m_revision;
}

size_t KolvaViewStateBase::rowCount() const
{
    return static_cast<size_t>(m_focusRowCount);
}

uint32_t KolvaViewStateBase::currentNodeIndex() const
{
    return m_currentNodeIndex;
}

// The bound check also rejects a row left over from a larger window.
bool KolvaViewStateBase::getCurrentRow(uint32_t* row) const
{
    if (m_currentRow == kNoViewStateRow || m_currentRow >= m_focusRowCount)
        return false;
    if (row != nullptr)
        *row = m_currentRow;
    return true;
}

bool KolvaViewStateBase::isCurrentNode(uint32_t nodeIndex) const
{
    return nodeIndex == m_currentNodeIndex;
}

uint32_t KolvaViewStateBase::selectedNodeIndex() const
{
    return m_selectedNodeIndex;
}

bool KolvaViewStateBase::getSelectedRow(uint32_t* row) const
{
    if (m_selectedRow == kNoViewStateRow || m_selectedRow >= m_focusRowCount)
        return false;
    if (row != nullptr)
        *row = m_selectedRow;
    return true;
}

bool KolvaViewStateBase::isSelectedNode(uint32_t nodeIndex) const
{
    return nodeIndex == m_selectedNodeIndex;
}

// With no current row, both up and down move to row 0.
bool KolvaViewStateBase::moveCurrentUp()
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

bool KolvaViewStateBase::moveCurrentDown()
{
    if (m_focusRowCount == 0)
        return false;
    uint32_t current = 0;
    if (!getCurrentRow(&current))
        return setCurrentRow(0);
    // Compared in 64 bits, the width of m_focusRowCount, so that current + 1 cannot wrap.
    if (static_cast<uint64_t>(current) + 1 < m_focusRowCount)
        return setCurrentRow(current + 1);
    return false;
}

// Unlike the current row, the selection is neither stored in the settings nor told to the
// observer.
bool KolvaViewStateBase::setSelectedRow(uint32_t row)
{
    if (row >= m_focusRowCount)
        return false;
    const uint32_t node = _nodeAtVisibleRow(row);
    if (m_selectedRow == row && m_selectedNodeIndex == node)
        return false;
    m_selectedRow = row;
    m_selectedNodeIndex = node;
    return true;
}

bool KolvaViewStateBase::clearSelectedRow()
{
    if (m_selectedRow == kNoViewStateRow && m_selectedNodeIndex == kNoNodeIndex)
        return false;
    m_selectedRow = kNoViewStateRow;
    m_selectedNodeIndex = kNoNodeIndex;
    return true;
}
