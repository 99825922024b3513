#include "views/editor/KolvaEditorDraft.h"

#include "core/KolvaJsonText.h"
#include "model/text/KolvaManuscriptText.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <utility>
#include <vector>

namespace {

// The UTF-16 units the page gets for text the view posts (Qt's reading of the UTF-8), with
// every line break as one LF, as the editor splits its text.
std::u16string s_pageText(std::string_view utf8)
{
    const QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    const auto* units = reinterpret_cast<const char16_t*>(text.utf16());
    const size_t size = static_cast<size_t>(text.size());
    std::u16string out;
    out.reserve(size);
    for (size_t i = 0; i < size; ++i) {
        if (units[i] != u'\r') {
            out.push_back(units[i]);
            continue;
        }
        out.push_back(u'\n');
        if (i + 1 < size && units[i + 1] == u'\n')
            ++i;
    }
    return out;
}

struct Edit {
    size_t from = 0;
    size_t to = 0;
    std::u16string inserted;
};

} // namespace

void KolvaEditorDraft::opened(const std::optional<GUID>& nodeId, const std::string& textUtf8)
{
    ++m_opensAwaited;
    // The same node opened again while the copy holds text of its own (typed against another
    // editor's text, or kept beside the node): should the page keep showing that text, it still
    // grew from the old base, not from what the vault holds now.
    const bool ownTextOfNode = nodeId && m_held && *nodeId == m_nodeId && m_text != m_base;
    std::u16string baseOfOwnText = ownTextOfNode ? std::move(m_base) : std::u16string();
    forget();
    if (!nodeId)
        return;
    m_held = true;
    m_nodeId = *nodeId;
    m_text = s_pageText(textUtf8);
    m_base = m_text;
    m_baseOfOwnText = ownTextOfNode ? std::move(baseOfOwnText) : m_text;
}

void KolvaEditorDraft::forget()
{
    m_held = false;
    m_inStep = false;
    m_changed = false;
    m_nodeId = GUID{};
    m_seq = 0;
    m_text.clear();
    m_base.clear();
    m_baseOfOwnText.clear();
    m_ownTextMayFollow = false;
}

void KolvaEditorDraft::clear()
{
    forget();
    m_opensAwaited = 0;
}

bool KolvaEditorDraft::_follows(const GUID& nodeId) const
{
    return m_opensAwaited == 0 && m_held && nodeId == m_nodeId;
}

KolvaEditorDraft::Outcome KolvaEditorDraft::_outOfStep()
{
    m_inStep = false;
    return Outcome::OutOfStep;
}

KolvaEditorDraft::Outcome KolvaEditorDraft::pageOpened(const GUID& nodeId, uint64_t seq)
{
    if (m_opensAwaited == 0)
        return Outcome::Ignored;
    --m_opensAwaited;
    if (!_follows(nodeId))
        return Outcome::Ignored;
    m_seq = seq;
    m_inStep = true;
    m_ownTextMayFollow = true;
    return Outcome::Applied;
}

KolvaEditorDraft::Outcome KolvaEditorDraft::whole(const GUID& nodeId, uint64_t seq, const std::string& textUtf8)
{
    // The page's numbers only grow: an older number is a message out of its place.
    if (!_follows(nodeId) || seq <= m_seq)
        return Outcome::Ignored;
    std::u16string text = s_pageText(textUtf8);
    // Right after its answer to an open, the page shows its own text of the node instead of the
    // view's: that text grew from the base it had before the open.
    if (std::exchange(m_ownTextMayFollow, false) && seq == m_seq + 1)
        m_base = m_baseOfOwnText;
    // The page's own text of the node (shown at an open, or handed before a refusal): unsaved
    // unless it is what the copy holds already.
    if (text != m_text) {
        m_text = std::move(text);
        m_changed = true;
    }
    m_seq = seq;
    m_inStep = true;
    return Outcome::Applied;
}

KolvaEditorDraft::Outcome KolvaEditorDraft::base(const GUID& nodeId, uint64_t seq, const std::string& textUtf8)
{
    if (!_follows(nodeId) || seq <= m_seq)
        return Outcome::Ignored;
    // Taken from the vault or another view: the page holds no text of its own any more.
    m_ownTextMayFollow = false;
    m_text = s_pageText(textUtf8);
    m_base = m_text;
    m_seq = seq;
    m_inStep = true;
    m_changed = false;
    return Outcome::Applied;
}

KolvaEditorDraft::Outcome KolvaEditorDraft::changes(const GUID& nodeId, uint64_t seq, uint64_t lengthBefore,
                                                    uint64_t lengthAfter, std::string_view edits)
{
    if (!_follows(nodeId) || !m_inStep)
        return Outcome::Ignored;
    m_ownTextMayFollow = false;
    if (seq != m_seq + 1 || lengthBefore != m_text.size())
        return _outOfStep();
    // Everything is checked before the copy is touched.
    const nlohmann::json list = s_parseJsonTextOrDiscarded(edits);
    if (!list.is_array() || list.empty() || list.size() % 3 != 0)
        return _outOfStep();
    std::vector<Edit> parsed;
    parsed.reserve(list.size() / 3);
    uint64_t length = lengthBefore;
    size_t previousEnd = 0;
    for (size_t i = 0; i < list.size(); i += 3) {
        const nlohmann::json& from = list[i];
        const nlohmann::json& to = list[i + 1];
        const nlohmann::json& inserted = list[i + 2];
        if (!from.is_number_unsigned() || !to.is_number_unsigned() || !inserted.is_string())
            return _outOfStep();
        const uint64_t start = from.get<uint64_t>();
        const uint64_t end = to.get<uint64_t>();
        if (start < previousEnd || start > end || end > lengthBefore)
            return _outOfStep();
        Edit edit{static_cast<size_t>(start), static_cast<size_t>(end), s_pageText(inserted.get_ref<const std::string&>())};
        length = length - (end - start) + edit.inserted.size();
        previousEnd = edit.to;
        parsed.push_back(std::move(edit));
    }
    if (length != lengthAfter)
        return _outOfStep();
    // From the last to the first, so that each edit's positions still hold.
    for (auto it = parsed.rbegin(); it != parsed.rend(); ++it)
        m_text.replace(it->from, it->to - it->from, it->inserted);
    m_seq = seq;
    m_changed = true;
    return Outcome::Applied;
}

void KolvaEditorDraft::saved(const GUID& nodeId, const std::string& bodyUtf8)
{
    if (!m_held || nodeId != m_nodeId)
        return;
    // A copy in step holds every change the page made before it sent the save, perhaps more;
    // one out of step or still waiting for its open may be older than the save.
    m_base = s_pageText(bodyUtf8);
    // The page's own text, should it show it at the open still awaited, is that save's too.
    m_baseOfOwnText = m_base;
    m_changed = m_inStep && m_opensAwaited == 0 && m_text != m_base;
}

void KolvaEditorDraft::refused(const GUID& nodeId, const std::string& bodyUtf8)
{
    if (!m_held || nodeId != m_nodeId)
        return;
    // The page sends its changes before a save, so a copy in step holds this text already; one
    // out of step takes it and stays out of step until the page's whole text comes.
    m_text = s_pageText(bodyUtf8);
    m_changed = true;
}

void KolvaEditorDraft::stored()
{
    m_changed = false;
    m_base = m_text;
    m_baseOfOwnText = m_base;
}

void KolvaEditorDraft::keptAside()
{
    m_changed = false;
}

bool KolvaEditorDraft::holdsUnsaved(const std::optional<GUID>& nodeId) const
{
    // Typed and undone again is nothing to keep.
    return m_held && m_changed && (!nodeId || *nodeId == m_nodeId) && m_text != m_base;
}

bool KolvaEditorDraft::grewFrom(const std::string& storedBodyUtf8) const
{
    return m_held && s_pageText(storedBodyUtf8) == m_base;
}

std::optional<KolvaEditorDraft::Unsaved> KolvaEditorDraft::unsaved() const
{
    if (!holdsUnsaved())
        return std::nullopt;
    Unsaved copy;
    copy.nodeId = m_nodeId;
    copy.text = QString::fromUtf16(m_text.data(), static_cast<qsizetype>(m_text.size())).toStdString();
    copy.charCount = s_countManuscriptChars(m_text);
    return copy;
}
