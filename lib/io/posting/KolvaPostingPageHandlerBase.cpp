// The posting page handlers' shared host, reader, vault, site list and message loop.
#include "io/posting/KolvaPostingPageHandlerBase.h"

#include "io/posting/IKolvaPostingPageHost.h"
#include "core/KolvaFailureCause.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

// area prefixes every message type this handler sends and matches, e.g. "kobo" gives "kobo:error"
// and "kobo:saved".
KolvaPostingPageHandlerBase::KolvaPostingPageHandlerBase(IKolvaPostingPageHost& host, const KolvaPageFieldTexts& texts,
                                                         std::string area)
    : m_host(host)
    , m_reader(texts)
    , m_area(std::move(area))
{
}

namespace {

// The page's name for one save, or "" for a message that is none.
std::string s_saveIdOf(const nlohmann::json& message)
{
    // Only a string saveId counts; a numeric one makes the message an ordinary, non-save message.
    const auto it = message.find("saveId");
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

namespace {

// What the page and the pane read when a field could not be stored.
constexpr const char* kFieldSaveFailedText = "入力内容を保存できませんでした。";

} // namespace

void KolvaPostingPageHandlerBase::handleMessage(std::string_view text)
{
    // saveId is set only after parsing succeeds, so a message that cannot be parsed is answered on
    // the general error line, never as a failed save.
    std::string saveId;
    try {
        const nlohmann::json message = m_reader.parseMessage(text);
        saveId = s_saveIdOf(message);
        _dispatch(KolvaPageFieldReader::s_type(message), message);
    } catch (const std::exception& e) {
        // A flush waiting for its answer ends failed: the page's fields were not all stored.
        const std::string saveFailure = s_failureText(kFieldSaveFailedText, e);
        // Only flushes without a recorded failure take this one, so each pending flush keeps the
        // first failure that occurred while it waited.
        for (auto& flush : m_flushes) {
            if (flush.second.empty())
                flush.second = saveFailure;
        }
        // A save failure goes back with its saveId so the page can keep that field marked; other
        // messages get the general error line.
        if (saveId.empty()) {
            postError(s_withoutForeignText(kOperationFailedText, e));
        } else if (m_host.hasPage()) {
            m_host.postToPage({{"type", m_area + ":error"}, {"message", saveFailure}, {"saveId", saveId}});
        }
        return;
    }
    // The page clears a field's mark only once its save is known to be stored.
    if (!saveId.empty() && m_host.hasPage())
        m_host.postToPage({{"type", m_area + ":saved"}, {"saveId", saveId}});
}

// The flush is recorded only after its post succeeded, so a failed post leaves nothing waiting for
// an answer. The id goes out as decimal text and _flushAnswered reads it back with stoull.
bool KolvaPostingPageHandlerBase::requestFlush(uint64_t requestId)
{
    if (!m_host.hasPage())
        return false;
    if (!m_host.postToPage({{"type", m_area + ":flush"}, {"requestId", std::to_string(requestId)}}))
        return false;
    m_flushes.emplace_back(requestId, std::string());
    return true;
}

// Pending flushes and the kept draft are dropped before the page is told to reset.
void KolvaPostingPageHandlerBase::postReset()
{
    m_flushes.clear();
    m_draft.clear();
    if (m_host.hasPage())
        m_host.postToPage({{"type", m_area + ":reset"}});
}

// The draft is emptied before the replay, so a save that fails here is not kept for another
// attempt. Each save is dispatched on its own, every failure is traced, and only the first becomes
// the returned text; "" means all were stored.
std::string KolvaPostingPageHandlerBase::storeDraft()
{
    const std::vector<nlohmann::json> saves = std::exchange(m_draft, {});
    std::string failure;
    for (const nlohmann::json& save : saves) {
        try {
            _dispatch(KolvaPageFieldReader::s_type(save), save);
        } catch (const std::exception& e) {
            m_host.traceLine(m_area + ": a kept field could not be stored: " + e.what());
            if (failure.empty())
                failure = s_failureText(kFieldSaveFailedText, e);
        }
    }
    return failure;
}

// By default no type qualifies, so a handler that does not override this keeps no draft.
bool KolvaPostingPageHandlerBase::_isDraftSave(const std::string&) const
{
    return false;
}

// Each draft message replaces the whole draft. A missing or non-array "saves" leaves it empty.
void KolvaPostingPageHandlerBase::_keepDraft(const nlohmann::json& m)
{
    m_draft.clear();
    const auto saves = m.find("saves");
    if (saves == m.end() || !saves->is_array())
        return;
    for (const nlohmann::json& save : *saves) {
        const auto type = save.is_object() ? save.find("type") : save.end();
        // Only the quiet saves of the page's forms: never a deletion or anything else.
        if (type != save.end() && type->is_string() && _isDraftSave(type->get<std::string>()))
            m_draft.push_back(save);
        else
            m_host.traceLine(m_area + ": a draft entry that is no form's save was dropped");
    }
}

// A requestId that stoull rejects, or one with no pending flush, is ignored without an answer to
// the host.
void KolvaPostingPageHandlerBase::_flushAnswered(const nlohmann::json& m)
{
    const std::string idText = m_reader.readString(m, "requestId");
    uint64_t requestId = 0;
    try {
        requestId = std::stoull(idText);
    } catch (const std::exception&) {
        return;
    }
    const auto it = std::find_if(m_flushes.begin(), m_flushes.end(), [&](const auto& f) { return f.first == requestId; });
    if (it == m_flushes.end())
        return;
    // The page's own refusal (a field it cannot read) comes first; else a save's failure.
    std::string failure = m_reader.readString(m, "message");
    if (failure.empty())
        failure = it->second;
    m_flushes.erase(it);
    m_host.onFlushAnswered(requestId, failure);
}

void KolvaPostingPageHandlerBase::postStatus(const std::string& message)
{
    _postLine(m_area + ":status", message);
}

void KolvaPostingPageHandlerBase::postError(const std::string& message)
{
    _postLine(m_area + ":error", message);
}

// Returns false for types the derived handler must handle itself. On "ready", a failing firstPost
// is reported on the error line and finishPageReady still runs. A failed clipboard answer throws,
// so handleMessage reports it.
bool KolvaPostingPageHandlerBase::_answerSharedMessage(const std::string& type, const nlohmann::json& m,
                                                       const std::function<void()>& firstPost)
{
    if (type == "ready") {
        m_host.applyPageThemeAndFont();
        try {
            firstPost();
        } catch (const std::exception& e) {
            postError(s_failureText("ページを表示できませんでした。", e));
        }
        m_host.finishPageReady();
    } else if (type == m_area + ":flushed") {
        _flushAnswered(m);
    } else if (type == m_area + ":draft") {
        _keepDraft(m);
    } else if (type == m_area + ":copy-text") {
        const std::string text = m_reader.readString(m, "text");
        if (!text.empty())
            m_host.copyTextToClipboard(text);
    } else if (type == m_area + ":read-clipboard-text") {
        const std::string requestId = m_reader.readString(m, "requestId");
        const std::string text = m_host.readClipboardText();
        if (!m_host.postToPage({{"type", m_area + ":clipboard-text"}, {"requestId", requestId}, {"text", text}}))
            throw std::runtime_error("postHr");
    } else {
        return false;
    }
    return true;
}

// Unlike _postLine, this throws when the post fails, including when there is no page, so the
// caller's message fails.
void KolvaPostingPageHandlerBase::_post(const nlohmann::json& message)
{
    if (!m_host.postToPage(message))
        throw std::runtime_error("PostWebMessageAsString failed.");
}

// A session counts only while it has an outline state, so _session and _outline throw when no
// vault is open.
KolvaWorkspaceSession* KolvaPostingPageHandlerBase::_sessionOrNull() const
{
    KolvaWorkspaceSession* session = m_host.pageSession();
    return session && session->outlineState() ? session : nullptr;
}

KolvaWorkspaceSession& KolvaPostingPageHandlerBase::_session() const
{
    KolvaWorkspaceSession* session = _sessionOrNull();
    if (!session)
        throw std::runtime_error("保管庫が開かれていません。");
    return *session;
}

KolvaOutlineState& KolvaPostingPageHandlerBase::_outline() const
{
    return *_session().outlineState();
}

// Nothing is sent when there is no page, and a failed post is ignored.
void KolvaPostingPageHandlerBase::_postLine(const std::string& type, const std::string& message)
{
    if (m_host.hasPage())
        m_host.postToPage({{"type", type}, {"message", message}});
}

// Only the first alive posting-site root among the novel root's children is searched. Its alive
// PostingSite children are returned in child order; the result is empty without such a root.
std::vector<uint32_t> KolvaPostingPageHandlerBase::s_postingSites(const KolvaOutlineState& outline)
{
    std::vector<uint32_t> sites;
    const KolvaOutlineNode novel = outline.novelRootNode();
    for (const uint32_t child : novel.children()) {
        if (!outline.isAlive(child) || outline.getNode(child).kind() != KolvaNodeKind::PostingSiteRoot)
            continue;
        // The posting-site root is a fixed node: there is one.
        const KolvaOutlineNode siteRoot = outline.getNode(child);
        for (const uint32_t site : siteRoot.children()) {
            if (outline.isAlive(site) && outline.getNode(site).kind() == KolvaNodeKind::PostingSite)
                sites.push_back(site);
        }
        break;
    }
    return sites;
}
