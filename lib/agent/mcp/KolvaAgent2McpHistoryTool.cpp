// The consultation history tool: the recent user and assistant messages of the bound
// conversation, newest page first, cut when long and masked so that no real folder path
// of an agent tool reaches the agent. Read-only.
#include "agent/mcp/KolvaAgent2McpProvider.h"

#include "agent/history/KolvaAgent2HistoryStore.h"

#include <optional>
#include <stdexcept>

namespace {

constexpr uint32_t kDefaultHistoryLimit = 50;
constexpr uint32_t kMaxHistoryLimit = 50;
constexpr uint32_t kDefaultUserMaxChars = 200;
constexpr uint32_t kDefaultAssistantMaxChars = 300;
constexpr uint32_t kMaxMessageChars = 1000;
constexpr uint64_t kFullLastAssistantChars = 6000;
const std::string kTruncationMarker = "\n[consultation history truncated]";

// 0 becomes the default; above the largest value fails with message.
uint32_t s_effective(uint32_t value, uint32_t defaultValue, uint32_t largest, const char* message)
{
    // Checked before the default is applied, so a value over the limit fails rather than being
    // replaced; for example, 0 becomes 50 and 51 throws.
    if (value > largest)
        throw std::runtime_error(message);
    return value == 0 ? defaultValue : value;
}

} // namespace

// Counts characters by UTF-8 lead byte and keeps the first maxChars of them, adding the marker and
// true when anything is left over. For example, "héllo" with 2 keeps "hé" plus the marker, and
// empty text comes back unchanged with false.
std::pair<std::string, bool> s_truncateUtf8Text(const std::string& text, uint64_t maxChars, const std::string& marker)
{
    size_t at = 0;
    uint64_t count = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        size_t width = 1; // ASCII, or a stray continuation byte
        if ((lead & 0xE0) == 0xC0)
            width = 2;
        else if ((lead & 0xF0) == 0xE0)
            width = 3;
        else if ((lead & 0xF8) == 0xF0)
            width = 4;
        if (count == maxChars || at + width > text.size())
            return {text.substr(0, at) + marker, true}; // a character running past the end is cut too
        at += width;
        ++count;
    }
    return {text, false};
}

KolvaAgent2McpProvider::ConsultationHistoryPage
KolvaAgent2McpProvider::getRecentConsultationHistory(const HistoryRequest& request)
{
    const uint32_t limit =
        s_effective(request.limit, kDefaultHistoryLimit, kMaxHistoryLimit, "相談履歴取得のlimitが不正です。");
    const char* badCursor = "相談履歴取得のcursorが不正です。";
    // The offset counts kept messages back from the newest one.
    const uint64_t offset = s_parseChildrenCursor(request.cursor, badCursor);
    const uint32_t userMax = s_effective(request.userMaxChars, kDefaultUserMaxChars, kMaxMessageChars,
                                         "相談履歴取得のuserMaxCharsが不正です。");
    const uint32_t assistantMax = s_effective(request.assistantMaxChars, kDefaultAssistantMaxChars, kMaxMessageChars,
                                              "相談履歴取得のassistantMaxCharsが不正です。");
    ConsultationHistoryPage page;
    page.limit = limit;
    page.cursor = request.cursor;
    // A bound conversation is not needed to fail here, but an unbound one gives an empty page only
    // after the store check passes.
    if (m_historyStore == nullptr)
        throw std::runtime_error("Agent2 MCP Providerの履歴ストアがありません。");
    const GUID conversation = conversationId();
    if (conversation.isNull())
        return page;

    struct Kept {
        const KolvaAgent2HistoryStore::Message* message;
        std::string masked;
    };
    KolvaAgent2HistoryStore::ThreadLog log;
    {
        std::lock_guard<std::recursive_mutex> lock(s_agentHistoryLock);
        log = m_historyStore->readThreadLog(conversation);
    }
    std::vector<Kept> kept;
    for (const KolvaAgent2HistoryStore::Message& message : log.messages) {
        if ((message.m_role != "user" && message.m_role != "assistant") || message.m_message.empty())
            continue;
        std::lock_guard<std::recursive_mutex> lock(s_agentHistoryLock);
        // Each entry points into log.messages, which lives until the end of the call. Masking
        // comes before truncation, so the allowance is measured on masked text.
        kept.push_back({&message, m_historyStore->applyDisplayMasks(message.m_message)});
    }
    const uint64_t total = kept.size();
    // An offset equal to the total is allowed and gives an empty page with no next cursor.
    if (offset > total)
        throw std::runtime_error(badCursor);
    // Searched over every kept message, so the full-length reply is given only when the newest
    // assistant message falls inside this page.
    std::optional<uint64_t> lastAssistant;
    for (uint64_t i = 0; i < total; ++i) {
        if (kept[i].message->m_role == "assistant")
            lastAssistant = i;
    }
    const uint64_t end = total - offset;
    // For example, with 120 kept messages, limit 50 and offset 0, the page is 70 to 119 and the
    // next cursor is "50". Offset 50 gives 20 to 69 and cursor "100". Offset 100 gives 0 to 19
    // with hasMore false.
    const uint64_t start = end > limit ? end - limit : 0;
    // Within a page, rows go from oldest to newest.
    for (uint64_t i = start; i < end; ++i) {
        const KolvaAgent2HistoryStore::Message& message = *kept[i].message;
        ConsultationHistoryMessage row;
        row.utcTimestamp = message.utcTimestamp;
        row.role = message.m_role;
        uint64_t allowance = message.m_role == "user" ? userMax : assistantMax;
        if (request.includeFullLastAssistant && lastAssistant == i) {
            allowance = kFullLastAssistantChars;
            row.fullLastAssistant = true;
        }
        auto [text, truncated] = s_truncateUtf8Text(kept[i].masked, allowance, kTruncationMarker);
        row.text = std::move(text);
        row.truncated = truncated;
        page.messages.push_back(std::move(row));
    }
    page.hasMore = start > 0;
    if (page.hasMore)
        page.nextCursor = std::to_string(offset + (end - start));
    return page;
}
