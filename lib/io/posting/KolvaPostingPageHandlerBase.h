// What the contest, posting-site and publication-search page handlers share: the view that
// carries their page, a field reader with the page's own error texts, the page's message
// area (the "kobo" of "kobo:status"), the open vault (one error text when none is open) and
// the posting sites a page offers; and for the pages with a dashboard (contest, posting
// site) one message loop, the status and error lines and the messages they answer alike.
//
// The form contract of those pages: a save message may carry "saveId"; once its work is done
// the page hears "<area>:saved" {saveId}, and "<area>:error" {message, saveId} when it failed,
// so the page clears a field's mark only for what was stored. "<area>:flush" {requestId} asks
// the page to save every marked field; its "<area>:flushed" {requestId, message} comes after
// those saves on the same channel, and is handed to the host with the first failure among
// them. "<area>:reset" tells the page the vault went. "<area>:draft" {saves: [save messages]}
// is the page's copy of what it would send for its marked fields now (no saveId), sent shortly
// after each change; it replaces the one before and is stored only when the page can no
// longer send it itself (its renderer ended) or no longer answers (storeDraft).
//
// Threads: UI thread only.
#pragma once

#include "io/posting/KolvaPageFieldReader.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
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
    // Asks the page to save its marked fields; false without a page or when the post failed
    // (nothing is then awaited).
    bool requestFlush(uint64_t requestId);
    // Tells the page the vault closed; flushes still awaited and the page's copy of its
    // fields are forgotten.
    void postReset();
    // Stores the saves of the page's last "<area>:draft" as if the page had sent them, and
    // forgets them: "" when every one was stored (or there were none), else the first
    // failure's text.
    std::string storeDraft();
    // Whether the page's last draft holds saves (the page said it has fields not yet stored).
    bool hasDraft() const { return !m_draft.empty(); }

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
    // The save types a page's draft may hold (its forms' quiet saves); none by default.
    virtual bool _isDraftSave(const std::string& type) const;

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
    // "<area>:flushed": the awaited flush ends with the failures seen since it was asked.
    void _flushAnswered(const nlohmann::json& message);
    // "<area>:draft": keeps the saves of the types _isDraftSave allows (never throws: a copy
    // the page sent wrong must not fail a flush under way).
    void _keepDraft(const nlohmann::json& message);

    // Flushes asked and not yet answered, each with the first failure seen since.
    std::vector<std::pair<uint64_t, std::string>> m_flushes;
    // The saves of the page's last draft.
    std::vector<nlohmann::json> m_draft;
};
