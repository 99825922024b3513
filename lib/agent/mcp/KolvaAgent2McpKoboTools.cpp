// The contest tools: contests paged, one contest with its entries or its events, a new
// contest with settings and events, and the date range of one event; with the date
// parsers their arguments use. The contest area is open in every consultation scope;
// only entries of works whose settings deny AI are left out of the entry rows (the
// contest's totals and events stay as the overview gives them).
#include "agent/mcp/KolvaAgent2McpProvider.h"

#include "core/KolvaGuidText.h"
#include "io/import/KolvaLocalCalendar.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaPostingOverview.h"
#include "platform/KolvaSystemTime.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <stdexcept>
#include <unordered_map>

namespace {

namespace Kind = KolvaNodeKind;
using Mcp = KolvaAgent2McpProvider;

// One minute in 100-nanosecond ticks, 10,000,000 a second times 60: the unit the file times here
// count in. A date-time's offset is turned into ticks with it before it is applied.
constexpr int64_t kTicksPerMinute = 600000000LL;

// Gives no reference for the no-node index, for an index past the outline's node count, or for a
// dead node. A stale index from a view or a setting therefore comes back empty instead of reaching
// s_nodeRefOf.
std::optional<Mcp::NodeRef> s_makeOptionalNodeRef(const KolvaOutlineState* outline, uint32_t index)
{
    if (index == kNoNodeIndex || index >= outline->nodeCount() || !outline->isAlive(index))
        return std::nullopt;
    return s_nodeRefOf(outline, index);
}

// Copies the overview's settings and totals into the tool's summary. The posting site is looked up
// only when its identifier is set, and a site that has since gone comes back as no reference.
Mcp::KoboSummary s_makeKoboSummary(const KolvaOutlineState* outline, const KolvaKoboOverview& overview)
{
    Mcp::KoboSummary summary;
    summary.node = s_nodeRefOf(outline, overview.koboIndex);
    const KolvaKoboSettings& settings = overview.settings;
    summary.entryRoute = settings.entryRoute;
    if (!settings.postingSiteNodeId.isNull())
        summary.postingSite = s_makeOptionalNodeRef(outline, outline->indexOf(settings.postingSiteNodeId));
    summary.entryStartAt = settings.entryStartAt;
    summary.entryEndAt = settings.entryEndAt;
    summary.requirementMinCharCount = settings.requirementMinCharCount;
    summary.requirementMaxCharCount = settings.requirementMaxCharCount;
    summary.requirementText = settings.requirementText;
    summary.entryPeriodStatus = overview.entryPeriodStatus;
    summary.eventCount = overview.eventCount;
    summary.entryCount = overview.entryCount;
    summary.manuscriptCount = overview.manuscriptCount;
    summary.charCount = static_cast<int64_t>(overview.charCount);
    return summary;
}

// The entry node, posting site and revision may each be gone and become empty references; the
// published revision is passed to s_nodeRefOf as it is.
Mcp::KoboEntryRow s_makeKoboEntryRow(const KolvaOutlineState* outline, const KolvaKoboEntryView& view)
{
    Mcp::KoboEntryRow row;
    row.entryNode = s_makeOptionalNodeRef(outline, view.entryNodeIndex);
    row.postingSite = s_makeOptionalNodeRef(outline, view.postingSiteIndex);
    row.publishedRevision = s_nodeRefOf(outline, view.publishedRevisionIndex);
    row.revision = s_makeOptionalNodeRef(outline, view.revisionIndex);
    row.postingSiteDisplayName = view.postingSiteDisplayName;
    row.publishedDisplayName = view.publishedDisplayName;
    row.revisionDisplayName = view.revisionDisplayName;
    row.manuscriptCount = view.manuscriptCount;
    row.charCount = static_cast<int64_t>(view.charCount);
    row.entryStatus = view.entry.entryStatus;
    return row;
}

// The event's node is looked up in the outline under the event's own identifier; without a live
// node there, eventNode is empty while eventId is still given.
Mcp::KoboEventRow s_makeKoboEventRow(const KolvaOutlineState* outline, const KolvaKoboEventView& view)
{
    Mcp::KoboEventRow row;
    row.eventId = view.event.eventId;
    row.eventNode = s_makeOptionalNodeRef(outline, outline->indexOf(view.event.eventId));
    row.eventName = view.event.eventName;
    row.timingText = view.event.timingText;
    row.rangeStartAt = view.event.rangeStartAt;
    row.rangeEndAt = view.event.rangeEndAt;
    row.active = view.active;
    return row;
}

// Resolves the identifier to a node of kind Kobo; the message is the one s_nodeIndexFromGuidOfKind
// is given for an identifier that names no such node.
uint32_t s_requireKobo(const KolvaOutlineState* outline, const GUID& koboNodeId)
{
    return s_nodeIndexFromGuidOfKind(outline, koboNodeId, Kind::Kobo, "公募が見つかりません。");
}

// The contest root is looked for among the novel root's children. kNoNodeIndex here makes getKobos
// answer an empty page and createKobo refuse.
uint32_t s_findKoboRoot(const KolvaOutlineState* outline)
{
    const uint32_t novelRoot = outline->indexOf(outline->novelRootNode().m_data.m_nodeId);
    return s_mcpFindChildOfKind(outline, novelRoot, Kind::KoboRoot);
}

bool s_isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads count characters from at as one decimal number, with no checks: callers first check the
// length and that these positions are digits. For "0930" at 0 with count 4: 0, 9, 93, 930.
int s_digits(const std::string& text, size_t at, size_t count)
{
    int value = 0;
    for (size_t i = at; i < at + count; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

// Every position not listed as a separator must be an ASCII digit.
bool s_digitsExcept(const std::string& text, std::initializer_list<size_t> separators)
{
    for (size_t i = 0; i < text.size(); ++i) {
        bool separator = false;
        // Each position is compared against the whole separator list.
        for (size_t s : separators)
            separator = separator || s == i;
        if (!separator && !s_isDigit(text[i]))
            return false;
    }
    return true;
}

// The session's checks of contest settings, made before the contest node exists: a node
// appended inside a bulk that then fails would stay in the outline in memory.
void s_checkKoboSettings(const KolvaOutlineState* outline, const KolvaKoboSettings& settings)
{
    // Any route but the two known ones is refused here, the empty one too; createKobo turns an
    // empty route into "unpublished" before this check.
    if (settings.entryRoute != "unpublished" && settings.entryRoute != "postingSite")
        throw std::runtime_error("公募応募形式が不正です。");
    if (settings.entryRoute == "postingSite") {
        const uint32_t site = s_findNodeIndexFromGuid(outline, settings.postingSiteNodeId);
        if (site == kNoNodeIndex)
            throw std::runtime_error("投稿サイト応募では対象の投稿サイトを選択してください。");
        if (outline->getNode(site).kind() != Kind::PostingSite)
            throw std::runtime_error("投稿サイト設定は投稿サイトエンティティでのみ使用できます。");
    }
    // 0 means no bound, so the end-before-start check applies only when both bounds are set;
    // negative values are refused outright.
    if (settings.entryStartAt < 0 || settings.entryEndAt < 0)
        throw std::runtime_error("募集期間設定が不正です。");
    if (settings.entryStartAt != 0 && settings.entryEndAt != 0 && settings.entryEndAt < settings.entryStartAt)
        throw std::runtime_error("募集終了日時は募集開始日時以降にしてください。");
    // The character counts are optional: each is checked only when present, and the order check
    // only when both are.
    if (settings.requirementMinCharCount && *settings.requirementMinCharCount < 0)
        throw std::runtime_error("募集下限文字数が不正です。");
    if (settings.requirementMaxCharCount && *settings.requirementMaxCharCount < 0)
        throw std::runtime_error("募集上限文字数が不正です。");
    if (settings.requirementMinCharCount && settings.requirementMaxCharCount &&
        *settings.requirementMaxCharCount < *settings.requirementMinCharCount)
        throw std::runtime_error("募集上限文字数は下限文字数以上にしてください。");
}

} // namespace

// Gregorian rule: a year divisible by 400 is leap, one divisible by 100 but not 400 is not.
// February is 29 days in year 2000 and 28 in 1900. A month outside 1..12 gives 0, so every day
// then fails the callers' range check and the string is refused.
int s_daysInMonth(int year, int month)
{
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        return 0;
    const bool leap = year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// Accepts only the fixed 25-character form YYYY-MM-DDTHH:MM:SS±HH:MM, with T or t: no fraction, no
// Z, no missing offset. The wall-clock fields become a file time and the offset then moves it to
// UTC. Every failure throws the caller's message.
int64_t s_parseMcpDateTime(const std::string& text, const char* message)
{
    if (text.size() != 25 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
        text[13] != ':' || text[16] != ':' || (text[19] != '+' && text[19] != '-') || text[22] != ':' ||
        !s_digitsExcept(text, {4, 7, 10, 13, 16, 19, 22}))
        throw std::runtime_error(message);
    KolvaSystemTime time;
    time.year = s_digits(text, 0, 4);
    time.month = s_digits(text, 5, 2);
    time.day = s_digits(text, 8, 2);
    time.hour = s_digits(text, 11, 2);
    time.minute = s_digits(text, 14, 2);
    time.second = s_digits(text, 17, 2);
    const int offsetHours = s_digits(text, 20, 2);
    const int offsetMinutes = s_digits(text, 23, 2);
    // Years before 1601 are refused, that being where the file-time count starts; a bad month
    // shows up here as a day above s_daysInMonth's 0.
    if (time.year < 1601 || time.day < 1 || time.day > s_daysInMonth(time.year, time.month) || time.hour > 23 ||
        time.minute > 59 || time.second > 59 || offsetHours > 23 || offsetMinutes > 59)
        throw std::runtime_error(message);
    const std::optional<int64_t> utc = s_systemTimeToFileTime(time); // refuses a year past 30827
    if (!utc)
        throw std::runtime_error(message);
    // For "+09:30": (9 * 60 + 30) * 600000000 = 342000000000 ticks. A plus offset means local time
    // is ahead of UTC, so it is subtracted; a minus offset is added.
    const int64_t offset = (int64_t{offsetHours} * 60 + offsetMinutes) * kTicksPerMinute;
    const int64_t result = text[19] == '+' ? *utc - offset : *utc + offset;
    // A moment at or before the start of the count is refused, as in the first hours of year 1601
    // given with a plus offset.
    if (result <= 0)
        throw std::runtime_error(message);
    return result;
}

// A bare YYYY-MM-DD read as a day of the local calendar; with endOfDay it is that day's
// 23:59:59.999. Start and end dates then cover both whole days, so a single-day range uses the
// same date twice.
int64_t s_parseMcpDate(const std::string& text, bool endOfDay, const char* message)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !s_digitsExcept(text, {4, 7}))
        throw std::runtime_error(message);
    KolvaCalendarFields fields;
    fields.year = s_digits(text, 0, 4);
    fields.month = s_digits(text, 5, 2);
    fields.day = s_digits(text, 8, 2);
    if (fields.year < 1601 || fields.day < 1 || fields.day > s_daysInMonth(fields.year, fields.month))
        throw std::runtime_error(message);
    if (endOfDay) {
        fields.hour = 23;
        fields.minute = 59;
        fields.second = 59;
        fields.millisecond = 999;
    }
    // The day as a day of the local calendar, converted with the zone's rules (mktime).
    int64_t fileTime = 0;
    if (!s_localCalendarToFileTime(fields, fileTime))
        throw std::runtime_error(message);
    return fileTime;
}

// Pages the contest root's children. The cursor is a position among all children, not among
// contests, so a skipped non-contest child still advances it. Example: children [K, X, K, K],
// limit 2, cursor 0. Positions 0 and 2 are taken and the loop stops at position 3. A contest at 3
// sets hasMore and nextCursor "3".
KolvaAgent2McpProvider::KoboPage KolvaAgent2McpProvider::getKobos(const PageRequest& request)
{
    KolvaOutlineState* outline = nullptr;
    _beginCall(outline);
    const char* badCursor = "公募一覧取得のcursorが不正です。";
    // A limit of 0 asks for the default of 1000; anything above 1000 is refused rather than cut
    // down.
    if (request.limit > 1000)
        throw std::runtime_error("公募一覧取得のlimitが不正です。");
    KoboPage page;
    page.limit = request.limit == 0 ? 1000 : request.limit;
    uint64_t position = s_parseChildrenCursor(request.cursor, badCursor);
    page.cursor = request.cursor;
    const uint32_t root = s_findKoboRoot(outline);
    // Without a contest root the page is empty and koboRoot stays unset; limit and cursor are
    // still echoed.
    if (root == kNoNodeIndex)
        return page;
    page.koboRoot = s_nodeRefOf(outline, root);
    const std::vector<uint32_t> children = outline->getNode(root).children();
    // A cursor equal to the child count is allowed and gives an empty page with hasMore false.
    if (position > children.size())
        throw std::runtime_error(badCursor);
    const auto isKobo = [&](uint32_t child) {
        // An index past the outline's nodes throws rather than being skipped like a dead or
        // non-contest child.
        if (child >= outline->nodeCount())
            throw std::out_of_range("node index is out of range.");
        return outline->isAlive(child) && outline->getNode(child).kind() == Kind::Kobo;
    };
    while (position < children.size() && page.kobos.size() < page.limit) {
        const uint32_t child = children[position++];
        if (!isKobo(child))
            continue; // still consumes its position
        page.kobos.push_back(s_makeKoboSummary(outline, m_session->loadKoboOverview(child)));
    }
    // hasMore is set only when a contest lies ahead; trailing non-contest children leave it false
    // and nextCursor unset.
    for (uint64_t ahead = position; ahead < children.size(); ++ahead) {
        if (isKobo(children[ahead])) {
            page.hasMore = true;
            page.nextCursor = std::to_string(position);
            break;
        }
    }
    return page;
}

KolvaAgent2McpProvider::KoboDetail KolvaAgent2McpProvider::getKobo(const GUID& koboNodeId)
{
    KolvaOutlineState* outline = nullptr;
    _beginCall(outline);
    const uint32_t kobo = s_requireKobo(outline, koboNodeId);
    const KolvaKoboOverview overview = m_session->loadKoboOverview(kobo);
    KoboDetail detail;
    detail.kobo = s_makeKoboSummary(outline, overview);
    std::unordered_map<uint32_t, bool> allows; // by work, read once per call
    for (const KolvaKoboEntryView& view : overview.entries) {
        // An entry of a work denying AI is not shown; one whose revision is gone names no work.
        const uint32_t work = view.revisionIndex != kNoNodeIndex && outline->isAlive(view.revisionIndex)
                                  ? outline->findAncestorOfKind(view.revisionIndex, Kind::Works)
                                  : kNoNodeIndex;
        if (work == kNoNodeIndex)
            continue;
        auto it = allows.find(work);
        // Each work's settings are loaded at most once per call, however many of its entries the
        // contest holds.
        if (it == allows.end())
            it = allows.emplace(work, m_session->loadWorkSettings(work).allowAi).first;
        if (it->second)
            detail.entries.push_back(s_makeKoboEntryRow(outline, view));
    }
    return detail;
}

// Unlike getKobo, every event of the contest is listed; no work setting filters them.
KolvaAgent2McpProvider::KoboEvents KolvaAgent2McpProvider::getKoboEvents(const GUID& koboNodeId)
{
    KolvaOutlineState* outline = nullptr;
    _beginCall(outline);
    const uint32_t kobo = s_requireKobo(outline, koboNodeId);
    const KolvaKoboOverview overview = m_session->loadKoboOverview(kobo);
    KoboEvents events;
    events.kobo = s_makeKoboSummary(outline, overview);
    for (const KolvaKoboEventView& view : overview.events)
        events.events.push_back(s_makeKoboEventRow(outline, view));
    return events;
}

// Every argument is parsed and checked before beginBulk, so a refused request writes nothing. The
// node, its settings and its events are then written in one bulk, committed only after the last
// event.
KolvaAgent2McpNodeRef KolvaAgent2McpProvider::createKobo(const KoboCreateRequest& request)
{
    KolvaOutlineState* outline = nullptr;
    _beginCall(outline);
    const uint32_t root = s_findKoboRoot(outline);
    if (root == kNoNodeIndex)
        throw std::runtime_error("公募管理ルートが見つかりません。");

    // Every check on the request before anything is written.
    KolvaKoboSettings settings;
    // An empty route is stored as the session stores it: "unpublished".
    settings.entryRoute = request.entryRoute.value_or("");
    if (settings.entryRoute.empty())
        settings.entryRoute = "unpublished";
    if (request.postingSiteNodeId)
        settings.postingSiteNodeId = *request.postingSiteNodeId;
    // Either date may be left out and stays 0, meaning no bound; a given one must parse in the
    // full offset form.
    if (request.entryStartAt)
        settings.entryStartAt =
            s_parseMcpDateTime(*request.entryStartAt, "募集開始日時はYYYY-MM-DDTHH:MM:SS+09:00形式で指定してください。");
    if (request.entryEndAt)
        settings.entryEndAt =
            s_parseMcpDateTime(*request.entryEndAt, "募集終了日時はYYYY-MM-DDTHH:MM:SS+09:00形式で指定してください。");
    settings.requirementMinCharCount = request.requirementMinCharCount;
    settings.requirementMaxCharCount = request.requirementMaxCharCount;
    settings.requirementText = request.requirementText;
    // Stored as given, as the contest page stores them; opening them is limited to http(s).
    settings.koboUrl = request.koboUrl.value_or(std::string());
    settings.announcementUrl = request.announcementUrl.value_or(std::string());

    std::vector<KolvaKoboEvent> events;
    for (const KoboEventInput& input : request.events) {
        KolvaKoboEvent event;
        event.eventName = input.eventName;
        event.timingText = input.timingText.value_or(std::string());
        // An event range needs both dates or neither; an event with neither keeps no range.
        if (input.rangeStartDate.has_value() != input.rangeEndDate.has_value())
            throw std::runtime_error("公募イベント期間は開始日と終了日の両方を指定してください。");
        if (input.rangeStartDate) {
            event.rangeStartAt =
                s_parseMcpDate(*input.rangeStartDate, false, "公募イベント開始日はYYYY-MM-DD形式で指定してください。");
            event.rangeEndAt =
                s_parseMcpDate(*input.rangeEndDate, true, "公募イベント終了日はYYYY-MM-DD形式で指定してください。");
            if (event.rangeEndAt < event.rangeStartAt)
                throw std::runtime_error("公募イベント終了日は開始日以降にしてください。");
        }
        events.push_back(std::move(event)); // the null identifier: a new one is made when stored
    }

    s_checkKoboSettings(outline, settings);

    // An exception between here and commit leaves the bulk uncommitted.
    KolvaBulkPersistenceGuard bulk = m_session->beginBulk();
    const KolvaOutlineNodeData record(KolvaNodeType::User, Kind::Kobo, s_newGuid(), false, request.displayName);
    const uint32_t kobo = m_session->appendChild(root, record);
    m_session->saveKoboSettings(kobo, settings);
    for (const KolvaKoboEvent& event : events)
        m_session->addKoboEvent(kobo, event);
    bulk.commit();
    return s_nodeRefOf(outline, outline->indexOf(record.m_nodeId));
}

// Replaces one event's date range. The dates are parsed and ordered first, and the event is looked
// for only among this contest's events. It is added again under its own identifier, and the
// outline's fresh overview gives the summary and event row of the answer.
KolvaAgent2McpProvider::KoboEventUpdate
KolvaAgent2McpProvider::updateKoboEventPeriod(const KoboEventPeriodRequest& request)
{
    KolvaOutlineState* outline = nullptr;
    _beginCall(outline);
    const uint32_t kobo = s_requireKobo(outline, request.koboNodeId);
    // An empty identifier becomes the null identifier, which the search below never matches, so it
    // ends as not found.
    const GUID eventId = request.eventId.empty() ? GUID{} : s_guidFromString(request.eventId);
    const int64_t start =
        s_parseMcpDate(request.rangeStartDate, false, "公募イベント開始日はYYYY-MM-DD形式で指定してください。");
    const int64_t end = s_parseMcpDate(request.rangeEndDate, true, "公募イベント終了日はYYYY-MM-DD形式で指定してください。");
    if (end < start)
        throw std::runtime_error("公募イベント期間の終了日は開始日以降にしてください。");

    // Only this contest's events: an identifier of another contest's event is not found.
    const KolvaKoboOverview before = m_session->loadKoboOverview(kobo);
    const KolvaKoboEventView* found = nullptr;
    for (const KolvaKoboEventView& view : before.events) {
        if (view.event.eventId == eventId && !eventId.isNull()) {
            found = &view;
            break;
        }
    }
    if (found == nullptr)
        throw std::runtime_error("公募イベントが見つかりません。");
    // Copied whole so that name and timing text stay as stored; only the range is replaced.
    KolvaKoboEvent event = found->event;
    event.rangeStartAt = start;
    event.rangeEndAt = end;
    {
        KolvaBulkPersistenceGuard bulk = m_session->beginBulk();
        m_session->addKoboEvent(kobo, event); // keeps the identifier: updates the event and its node
        bulk.commit();
    }

    // The answer is read from the outline's overview after the write, and that node must still be
    // a contest.
    if (outline->getNode(kobo).kind() != Kind::Kobo)
        throw std::runtime_error("公募設定は公募エンティティでのみ使用できます。");
    const KolvaKoboOverview after = outline->koboOverview(kobo);
    KoboEventUpdate update;
    update.kobo = s_makeKoboSummary(outline, after);
    for (const KolvaKoboEventView& view : after.events) {
        if (view.event.eventId == eventId) {
            update.event = s_makeKoboEventRow(outline, view);
            return update;
        }
    }
    // Thrown when the written event is not among the contest's events read back.
    throw std::runtime_error("更新後の公募イベントが見つかりません。");
}
