// The posting page handlers' shared host, reader, vault, site list and message loop.
#include "io/posting/KolvaPostingPageHandlerBase.h"

#include "io/posting/IKolvaPostingPageHost.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <stdexcept>
#include <utility>

KolvaPostingPageHandlerBase::KolvaPostingPageHandlerBase(IKolvaPostingPageHost& host, const KolvaPageFieldTexts& texts,
                                                         std::string area)
    : m_host(host)
    , m_reader(texts)
    , m_area(std::move(area))
{
}

void KolvaPostingPageHandlerBase::handleMessage(std::string_view text)
{
    try {
        const nlohmann::json message = m_reader.parseMessage(text);
        _dispatch(KolvaPageFieldReader::s_type(message), message);
    } catch (const std::exception& e) {
        postError(e.what());
    }
}

void KolvaPostingPageHandlerBase::postStatus(const std::string& message)
{
    _postLine(m_area + ":status", message);
}

void KolvaPostingPageHandlerBase::postError(const std::string& message)
{
    _postLine(m_area + ":error", message);
}

bool KolvaPostingPageHandlerBase::_answerSharedMessage(const std::string& type, const nlohmann::json& m,
                                                       const std::function<void()>& firstPost)
{
    if (type == "ready") {
        m_host.applyPageThemeAndFont();
        try {
            firstPost();
        } catch (const std::exception& e) {
            postError(e.what());
        }
        m_host.finishPageReady();
    } else if (type == "mouse-navigation:back" || type == "mouse-navigation:forward") {
        m_host.postMouseNavigation(type == "mouse-navigation:back");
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

void KolvaPostingPageHandlerBase::_post(const nlohmann::json& message)
{
    if (!m_host.postToPage(message))
        throw std::runtime_error("PostWebMessageAsString failed.");
}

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

void KolvaPostingPageHandlerBase::_postLine(const std::string& type, const std::string& message)
{
    if (m_host.hasPage())
        m_host.postToPage({{"type", type}, {"message", message}});
}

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
