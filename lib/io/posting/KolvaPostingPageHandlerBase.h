// What the contest, posting-site and publication-search page handlers share: the view that
// carries their page, a field reader with the page's own error texts, the open vault (one
// error text when none is open) and the posting sites a page offers.
//
// Threads: UI thread only.
#pragma once

#include "io/posting/KolvaPageFieldReader.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

class IKolvaPostingPageHost;
class KolvaOutlineState;
class KolvaWorkspaceSession;

class KolvaPostingPageHandlerBase {
protected:
    KolvaPostingPageHandlerBase(IKolvaPostingPageHost& host, const KolvaPageFieldTexts& texts);
    ~KolvaPostingPageHandlerBase() = default;

    // The open vault's session with its outline; throws "保管庫が開かれていません。" otherwise.
    KolvaWorkspaceSession& _session() const;
    KolvaOutlineState& _outline() const;
    // The open vault's session with its outline, or null.
    KolvaWorkspaceSession* _sessionOrNull() const;
    // Posts {type, message} when the page exists.
    void _postLine(const char* type, const std::string& message);

    // The live posting sites of the posting-site root, in the tree's order.
    static std::vector<uint32_t> s_postingSites(const KolvaOutlineState& outline);

    IKolvaPostingPageHost& m_host;
    KolvaPageFieldReader m_reader;
};
