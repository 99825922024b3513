// Node history of a workspace pane and the stored caret position's text form.
#include "views/workspace/KolvaNodeHistory.h"

#include <limits>
#include <stdexcept>

void KolvaNodeHistory::clear()
{
    m_entries.clear();
    m_position = 0;
}

void KolvaNodeHistory::push(uint32_t nodeIndex, const AliveCheck& alive)
{
    if (!alive(nodeIndex))
        return;
    if (!m_entries.empty()) {
        if (m_entries[m_position].nodeIndex == nodeIndex)
            return;
        m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(m_position) + 1, m_entries.end());
    }
    m_entries.push_back({nodeIndex, 1, 1});
    m_position = m_entries.size() - 1;
}

// Example: [A, B, C, D] at position 2, with B and C gone, gives [A, D] at position 0. When every
// entry up to the position is gone, the position falls to 0, which can be an entry that came after
// it: [A, B, C] at 1, with A and B gone, gives [C] at 0.
void KolvaNodeHistory::prune(const AliveCheck& alive)
{
    if (m_entries.empty()) {
        m_position = 0;
        return;
    }
    std::vector<KolvaNodeHistoryEntry> kept;
    size_t position = 0;
    bool keptBefore = false;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        if (!alive(m_entries[i].nodeIndex))
            continue;
        kept.push_back(m_entries[i]);
        if (i <= m_position) {
            position = kept.size() - 1;
            keptBefore = true;
        }
    }
    if (!keptBefore)
        position = 0;
    if (!kept.empty() && position >= kept.size())
        position = kept.size() - 1;
    m_entries = std::move(kept);
    m_position = m_entries.empty() ? 0 : position;
}

bool KolvaNodeHistory::goTo(size_t index, const AliveCheck& alive, const MakeCurrent& makeCurrent)
{
    if (index >= m_entries.size())
        return false;
    // A dead entry is removed on the spot. The position is pulled back only when it now lies past
    // the end.
    if (!alive(m_entries[index].nodeIndex)) {
        m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(index));
        if (m_entries.empty())
            m_position = 0;
        else if (m_position >= m_entries.size())
            m_position = m_entries.size() - 1;
        return false;
    }
    // The entry is copied, so makeCurrent gets a value that changes to m_entries during the call
    // cannot invalidate. The position moves only when makeCurrent succeeds.
    const KolvaNodeHistoryEntry entry = m_entries[index];
    if (!makeCurrent(entry))
        return false;
    m_position = index;
    return true;
}

void KolvaNodeHistory::back(const AliveCheck& alive, const MakeCurrent& makeCurrent)
{
    prune(alive);
    // Counts down from position - 1 to 0; the i-- > 0 test stops at 0 without wrapping the
    // unsigned index. Pruning first means each index tried refers to a live entry.
    for (size_t i = m_position; i-- > 0;) {
        if (goTo(i, alive, makeCurrent))
            return;
    }
}

void KolvaNodeHistory::forward(const AliveCheck& alive, const MakeCurrent& makeCurrent)
{
    prune(alive);
    for (size_t i = m_position + 1; i < m_entries.size(); ++i) {
        if (goTo(i, alive, makeCurrent))
            return;
    }
}

KolvaNodeHistoryEntry* KolvaNodeHistory::currentEntry()
{
    return m_position < m_entries.size() ? &m_entries[m_position] : nullptr;
}

namespace {

// As std::stoul: leading blanks and a sign allowed, trailing text ignored; false for no
// number or one beyond 32 bits.
bool s_readUnsigned(const std::string& text, uint32_t& out)
{
    try {
        const unsigned long value = std::stoul(text);
        if (value > std::numeric_limits<uint32_t>::max())
            return false;
        out = static_cast<uint32_t>(value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

// Splits at the first two colons, so everything after the second is the column text. "n:12:5"
// gives n, 12 and 5, and "n:1:2x" gives column 2, because stoul ignores trailing text. The id is
// only checked for being non-empty.
bool s_parseEditorPosition(const std::string& value, std::string& nodeId, uint32_t& line, uint32_t& column)
{
    const size_t first = value.find(':');
    if (first == std::string::npos)
        return false;
    const size_t second = value.find(':', first + 1);
    if (second == std::string::npos)
        return false;
    std::string id = value.substr(0, first);
    const std::string lineText = value.substr(first + 1, second - first - 1);
    const std::string columnText = value.substr(second + 1);
    if (id.empty() || lineText.empty() || columnText.empty())
        return false;
    uint32_t parsedLine = 0;
    uint32_t parsedColumn = 0;
    if (!s_readUnsigned(lineText, parsedLine) || !s_readUnsigned(columnText, parsedColumn))
        return false;
    // Zero is refused because both values are 1-based.
    if (parsedLine == 0 || parsedColumn == 0)
        return false;
    nodeId = std::move(id);
    line = parsedLine;
    column = parsedColumn;
    return true;
}
