// The native side of the contest (公募) page without its browser: builds the dashboard of
// the contest tree for the node shown and carries out the page's saves of contest settings,
// announcement events and entries through the session, answering every failure on the
// page's error line. KolvaKoboView owns one and hands it the page's messages.
//
// Page protocol (JSON object texts with a string "type"):
//   page -> view: "ready", "kobo:copy-text" {text},
//     "kobo:read-clipboard-text" {requestId}, "kobo:save-settings"[-quiet|-reset-entries]
//     {settings payload}, "kobo:save-entry-route", "kobo:save-event"[-quiet], "kobo:delete-event",
//     "kobo:add-entry", "kobo:update-entry"[-quiet], "kobo:delete-entry", "kobo:open-node",
//     "kobo:open-url"
//   view -> page: "kobo:dashboard", "kobo:status", "kobo:error", "kobo:clipboard-text",
//     "ui:theme", "ui:font"
//   Saves carry only the fields the user changed; the settings and an event's fields are
//   written over the record as stored when the save arrives. The form contract's messages
//   (saveId, flush, saved, draft, reset) are KolvaPostingPageHandlerBase's.
//
// Threads: UI thread only.
#pragma once

#include "io/posting/KolvaPostingPageHandlerBase.h"
#include "model/outline/KolvaOutlineNode.h"
#include "model/records/KolvaPostingRecords.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class IKolvaPostingPageHost;
class KolvaOutlineState;
class KolvaWorkspaceSession;
struct KolvaKoboEntryCandidate;
struct KolvaKoboOverview;

class KolvaKoboPageHandler : private KolvaPostingPageHandlerBase {
public:
    explicit KolvaKoboPageHandler(IKolvaPostingPageHost& host);

    // One message of the page; every failure is answered with "kobo:error".
    using KolvaPostingPageHandlerBase::handleMessage;

    // The node shown (all ones: none); the owning pane sets it before showDashboard.
    uint32_t nodeIndex() const { return m_nodeIndex; }
    void setNodeIndex(uint32_t nodeIndex) { m_nodeIndex = nodeIndex; }

    // Posts the dashboard of the node shown; nothing without a page or a node. Throws the
    // dashboard's texts and a failed post.
    void showDashboard();
    // The dashboard message of the node (also for benchmarks and tests).
    nlohmann::json buildDashboard(uint32_t nodeIndex);
    using KolvaPostingPageHandlerBase::postError;
    using KolvaPostingPageHandlerBase::postReset;
    using KolvaPostingPageHandlerBase::postStatus;
    using KolvaPostingPageHandlerBase::requestFlush;
    using KolvaPostingPageHandlerBase::storeDraft;
    using KolvaPostingPageHandlerBase::hasDraft;

    // The page's payloads read into records; identifiers the caller resolves stay null.
    KolvaKoboSettings parseKoboSettings(const nlohmann::json& message) const;
    KolvaKoboEvent parseKoboEvent(const nlohmann::json& message) const;
    // The fields the payload holds written over a stored record; the rest stay as stored.
    KolvaKoboSettings mergeKoboSettings(KolvaKoboSettings stored, const nlohmann::json& message) const;
    KolvaKoboEvent mergeKoboEvent(KolvaKoboEvent stored, const nlohmann::json& message) const;
    KolvaKoboEntry parseKoboEntry(const nlohmann::json& message) const;

    static const KolvaPageFieldTexts kTexts;

private:
    uint32_t _indexOf(const GUID& id) const;
    void _dispatch(const std::string& type, const nlohmann::json& message) override;
    // The draft may hold "kobo:save-settings-quiet" and "kobo:save-event-quiet".
    bool _isDraftSave(const std::string& type) const override;
    // The page's fields over the contest's (or its event's) record as the vault holds it now.
    KolvaKoboSettings _storedSettingsWith(uint32_t kobo, const nlohmann::json& message);
    KolvaKoboEvent _storedEventWith(uint32_t kobo, const nlohmann::json& message);
    bool _isLiveKobo(uint32_t kobo) const;
    void _resetEntries(const nlohmann::json& message);
    void _saveEntryRoute(const nlohmann::json& message);
    void _addEntry(const nlohmann::json& message);
    nlohmann::json _koboJson(KolvaKoboOverview overview, const std::vector<KolvaKoboEntryCandidate>& candidates);

    uint32_t m_nodeIndex = kNoNodeIndex;
};
