// The consultation view's record of the held tool calls it showed the page.
#include "views/consultation/KolvaConsultationApprovalBook.h"

#include <algorithm>
#include <iterator>

namespace {

// Gives the string at key, or an empty string when object is not a JSON object, has no such key,
// or holds a non-string there; callers treat empty as absent, so an empty string value counts the
// same as a missing one.
std::string s_stringMember(const nlohmann::json& object, const char* key)
{
    if (!object.is_object())
        return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

void KolvaConsultationApprovalBook::record(const std::string& provider, const nlohmann::json& payload)
{
    const std::string approvalId = s_stringMember(payload, "approvalId");
    // A payload whose approvalId is missing, not a string or empty is dropped, since with no held
    // call there is nothing a later grant could be checked against.
    if (approvalId.empty())
        return;
    // targetNodeId stays empty unless targetNode exists and is an object with a string nodeId,
    // because s_stringMember returns empty for any other shape.
    Notice notice{s_stringMember(payload, "requiredScope"), {}};
    if (payload.is_object()) {
        if (const auto target = payload.find("targetNode"); target != payload.end())
            notice.targetNodeId = s_stringMember(*target, "nodeId");
    }
    Key key{provider, approvalId};
    std::lock_guard lock(m_mutex);
    // insert_or_assign replaces the notice of a key already recorded and reports false, so m_order
    // gets no second entry and the key keeps its original age.
    if (m_notices.insert_or_assign(key, std::move(notice)).second)
        m_order.push_back(std::move(key));
    // Trims from the oldest end of both containers together; with kMaxNotices 256, recording a
    // 257th distinct key erases the first key recorded, so m_order and m_notices always hold the
    // same keys.
    while (m_order.size() > kMaxNotices) {
        m_notices.erase(m_order.front());
        m_order.pop_front();
    }
}

std::optional<KolvaConsultationApprovalBook::Notice> KolvaConsultationApprovalBook::find(const std::string& provider,
                                                                                        const std::string& approvalId) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_notices.find(Key{provider, approvalId});
    if (it == m_notices.end())
        return std::nullopt;
    return it->second;
}

void KolvaConsultationApprovalBook::forget(const std::string& provider, const std::string& approvalId)
{
    const Key key{provider, approvalId};
    std::lock_guard lock(m_mutex);
    // The linear scan of m_order runs only when the map really held the key, so forgetting an
    // unknown id costs one map lookup.
    if (m_notices.erase(key) == 0)
        return;
    m_order.erase(std::remove(m_order.begin(), m_order.end(), key), m_order.end());
}

void KolvaConsultationApprovalBook::forgetProvider(const std::string& provider)
{
    std::lock_guard lock(m_mutex);
    for (auto it = m_notices.begin(); it != m_notices.end();)
        it = it->first.first == provider ? m_notices.erase(it) : std::next(it);
    m_order.erase(std::remove_if(m_order.begin(), m_order.end(), [&](const Key& key) { return key.first == provider; }),
                  m_order.end());
}

void KolvaConsultationApprovalBook::clear()
{
    std::lock_guard lock(m_mutex);
    m_notices.clear();
    m_order.clear();
}

size_t KolvaConsultationApprovalBook::size() const
{
    std::lock_guard lock(m_mutex);
    return m_notices.size();
}
