// The posting page handlers' shared host, reader, vault and site list.
#include "io/posting/KolvaPostingPageHandlerBase.h"

#include "io/posting/IKolvaPostingPageHost.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <stdexcept>

KolvaPostingPageHandlerBase::KolvaPostingPageHandlerBase(IKolvaPostingPageHost& host, const KolvaPageFieldTexts& texts)
    : m_host(host)
    , m_reader(texts)
{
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

void KolvaPostingPageHandlerBase::_postLine(const char* type, const std::string& message)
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
