// What the contest, posting-site and publication-search page handlers share: the view that
// carries their page, a field reader with the page's own error texts, the page's message
// area (the "kobo" of "kobo:status"), the open vault (one error text when none is open) and
// the posting sites a page offers; and for the pages with a dashboard (contest, posting
// site) one message loop, the status and error lines and the messages they answer alike.
//
// Threads: UI thread only.
#pragma once

#include "io/posting/KolvaPageFieldReader.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class IKolvaPostingPageHost;
class KolvaOutlineState;
class KolvaWorkspaceSession;

class KolvaPostingPageHandlerBase {
public:
    // One message of the page, dispatched by its type; every failure is answered on the
    // page's error line ("<area>:error").
    void handleMessage(std::string_view text);
    // "<area>:status" and "<area>:error" {message}, when the page exists.
    void postStatus(const std::string& message);
    void postError(const std::string& message);

protected:
    // area: the prefix of the page's own message types.
    KolvaPostingPageHandlerBase(IKolvaPostingPageHost& host, const KolvaPageFieldTexts& texts, std::string area);
    ~KolvaPostingPageHandlerBase() = default;

    // The page's own messages, by type (handleMessage answers what this throws).
    virtual void _dispatch(const std::string& type, const nlohmann::json& message) = 0;
    // The messages a dashboard page answers alike, handled here; false for any other type:
    // the ready handshake (theme and fonts, then firstPost, whose failure goes to the error
    // line so the page still reaches the start-up gate, then the gate), the mouse's back and
    // forward buttons, and "<area>:copy-text" {text} and "<area>:read-clipboard-text" {requestId}.
    bool _answerSharedMessage(const std::string& type, const nlohmann::json& message,
                              const std::function<void()>& firstPost);
    // Posts one message; throws "PostWebMessageAsString failed." when it could not go out.
    void _post(const nlohmann::json& message);

    // The open vault's session with its outline; throws "保管庫が開かれていません。" otherwise.
    KolvaWorkspaceSession& _session() const;
    KolvaOutlineState& _outline() const;
    // The open vault's session with its outline, or null.
    KolvaWorkspaceSession* _sessionOrNull() const;

    // The live posting sites of the posting-site root, in the tree's order.
    static std::vector<uint32_t> s_postingSites(const KolvaOutlineState& outline);

    IKolvaPostingPageHost& m_host;
    KolvaPageFieldReader m_reader;
    const std::string m_area;

private:
    // Posts {type, message} when the page exists.
    void _postLine(const std::string& type, const std::string& message);
};
