// What the consultation view told the page about each held tool call: per provider and
// approval id, the scope the call needs and the node it asked for. A grant the page sends
// for a held call is checked against this record, so a page message cannot widen the
// agent's access beyond what the agent actually asked for.
//
// Threads: any. The view records on a provider's endpoint thread (as the notice goes to
// the page) and looks up on the UI thread; one leaf lock guards the record.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

class KolvaConsultationApprovalBook {
public:
    struct Notice {
        std::string requiredScope;
        std::string targetNodeId;
    };

    // A "consultation:permission-required" payload as forwarded to the page; one without
    // an approval id (nothing is held) is not recorded.
    void record(const std::string& provider, const nlohmann::json& payload);
    // The notice of that held call, or null when the view never forwarded one.
    std::optional<Notice> find(const std::string& provider, const std::string& approvalId) const;
    void forget(const std::string& provider, const std::string& approvalId);
    // Every notice of one provider: its approval identifiers start again with a new one.
    void forgetProvider(const std::string& provider);
    void clear();
    size_t size() const;

    // Held calls wait minutes at most; more notices than this means old ones were never
    // decided, and the oldest go first.
    static constexpr size_t kMaxNotices = 256;

private:
    using Key = std::pair<std::string, std::string>;
    mutable std::mutex m_mutex;
    std::map<Key, Notice> m_notices; // m_mutex
    std::deque<Key> m_order;         // m_mutex, oldest first
};
