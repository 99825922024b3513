// Where a URL from the contest, posting-site or publication-search page opens: the vault
// setting "browser" exactly "internal" sends it to the posting-site browser pane, anything
// else to the system browser. Both openers accept only http and https.
#pragma once

#include <cstdint>
#include <string>

class IKolvaPostingPageHost;

// Nothing for an empty URL. paneNeedsNode: the pane is used only when nodeIndex names a
// node (the posting-site and search pages); the contest page passes none and still uses it.
void s_routePostingPageUrl(IKolvaPostingPageHost& host, const std::string& url, uint32_t nodeIndex,
                           bool paneNeedsNode);
