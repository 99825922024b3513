// The URL routing of the posting and contest pages.
#include "io/posting/KolvaPostingUrlRouting.h"

#include "io/posting/IKolvaPostingPageHost.h"
#include "model/outline/KolvaOutlineNode.h"
#include "store/session/KolvaWorkspaceSession.h"

void s_routePostingPageUrl(IKolvaPostingPageHost& host, const std::string& url, uint32_t nodeIndex,
                           bool paneNeedsNode)
{
    // An empty URL opens nothing, not even the system browser.
    if (url.empty())
        return;
    KolvaWorkspaceSession* session = host.pageSession();
    // No session counts as not internal. With paneNeedsNode true and nodeIndex kNoNodeIndex, the
    // URL goes external even in internal mode, while false keeps the pane.
    const bool internal = session && session->browserMode() == "internal";
    if (internal && (!paneNeedsNode || nodeIndex != kNoNodeIndex)) {
        host.openUrlInBrowserPane(url, nodeIndex);
        return;
    }
    host.openUrlExternally(url);
}
