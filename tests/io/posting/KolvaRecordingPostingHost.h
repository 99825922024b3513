// A page host for the posting and contest handlers that records what they post and ask
// for, over a real session: the handlers run exactly as behind their views, without a
// browser.
#pragma once

#include "io/posting/IKolvaPostingPageHost.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class KolvaRecordingPostingHost : public IKolvaPostingPageHost {
public:
    explicit KolvaRecordingPostingHost(KolvaWorkspaceSession* session) : session(session) {}

    KolvaWorkspaceSession* pageSession() override { return session; }
    bool hasPage() const override { return pageExists; }
    bool postToPage(const nlohmann::json& message) override
    {
        posted.push_back(message);
        return postSucceeds;
    }
    void applyPageThemeAndFont() override { calls.push_back("theme+font"); }
    void finishPageReady() override { calls.push_back("ready"); }
    void openNodeFromPage(uint32_t nodeIndex) override { openedNodes.push_back(nodeIndex); }
    void openUrlInBrowserPane(const std::string& url, uint32_t nodeIndex) override
    {
        paneUrls.emplace_back(url, nodeIndex);
    }
    void openUrlExternally(const std::string& url) override { externalUrls.push_back(url); }
    void copyTextToClipboard(const std::string& text) override { clipboard = text; }
    std::string readClipboardText() override { return clipboard; }
    void traceLine(const std::string& line) override { traces.push_back(line); }
    void onFlushAnswered(uint64_t requestId, const std::string& failure) override
    {
        flushAnswers.emplace_back(requestId, failure);
    }

    // The posted messages of one type, in order.
    std::vector<nlohmann::json> ofType(const std::string& type) const
    {
        std::vector<nlohmann::json> out;
        for (const nlohmann::json& m : posted)
            if (m.value("type", "") == type)
                out.push_back(m);
        return out;
    }
    std::vector<std::string> types() const
    {
        std::vector<std::string> out;
        for (const nlohmann::json& m : posted)
            out.push_back(m.value("type", ""));
        return out;
    }
    // The last message's "message" member (status or error lines).
    std::string lastMessage() const { return posted.empty() ? "" : posted.back().value("message", ""); }

    KolvaWorkspaceSession* session;
    bool pageExists = true;
    bool postSucceeds = true;
    std::vector<nlohmann::json> posted;
    std::vector<std::string> calls;
    std::vector<uint32_t> openedNodes;
    std::vector<std::pair<std::string, uint32_t>> paneUrls;
    std::vector<std::string> externalUrls;
    std::vector<std::string> traces;
    std::vector<std::pair<uint64_t, std::string>> flushAnswers;
    std::string clipboard;
};
