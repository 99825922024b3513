// The settings kinds of the modal view: the vault's editor settings (with the installed
// font list on request and the agent memories) and one work's settings, each checked
// field by field and handed whole to the window that asked.
#include "webview/KolvaModalView.h"

#include "KolvaApp.h"
#include "KolvaThemePalette.h"
#include "KolvaWindowMessages.h"
#include "core/KolvaFailureCause.h"
#include "core/KolvaErrors.h"
#include "core/KolvaGuidText.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaTime.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t s_daysFromCivil(int64_t year, unsigned month, unsigned day)
{
    // Years are counted from 1 March, so January and February belong to the year before and the
    // leap day falls at the end of a counted year. For 1970-01-01 the year becomes 1969, era 4 and
    // yearOfEra 369. dayOfYear is (153*10+2)/5+0 = 306, and dayOfEra is 134685+92-3+306 = 135080.
    // The result is 4*146097+135080-719468 = 0.
    year -= month <= 2 ? 1 : 0;
    // Floor division by 400 also for negative years, so yearOfEra stays in 0 to 399 and the
    // unsigned cast below never wraps.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // Maps March to February onto 0 to 11 and adds up month lengths with the 153/5 step, so 1
    // March gives 0 and 29 February gives 365.
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

void s_civilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day)
{
    // Reverses s_daysFromCivil. It moves the count to start on 1 March of year 0, then splits it
    // into 146097-day eras by floor division, so days before 1970 still leave dayOfEra in 0 to
    // 146096.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Takes away the leap days already passed before dividing by 365, so the last day of a leap
    // year still lands in that year.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * mp + 2) / 5 + 1;
    // mp counts months from March; the values 10 and 11 are January and February, which then move
    // into the following year below.
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

bool s_isLeapYear(int year)
{
    // For example, 1900 is a common year and 2000 is a leap year.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

[[noreturn]] void s_throwInvalidParameter()
{
    // Out-of-range dates leave as the Win32 ERROR_INVALID_PARAMETER failure, not as a
    // std::runtime_error carrying a message text.
    s_throwWin32Failure(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), __FILE__, __LINE__);
}

bool s_isJsonInteger(const nlohmann::json& value)
{
    // nlohmann stores parsed non-negative integers as unsigned and negative ones as signed, so
    // both kinds count; a float such as 16.0 does not.
    return value.is_number_integer() || value.is_number_unsigned();
}

// A JSON integer as a signed value; an unsigned value beyond int64 reads as the largest.
int64_t s_jsonInteger(const nlohmann::json& value)
{
    if (value.is_number_unsigned()) {
        const uint64_t v = value.get<uint64_t>();
        // For example, 18446744073709551615 reads as 9223372036854775807 instead of wrapping to a
        // negative number.
        return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
    }
    return value.get<int64_t>();
}

// ---- agent memories ----

nlohmann::json s_guidJson(const GUID& guid)
{
    // A null GUID goes to the page as an empty string instead of formatted text.
    return guid == GUID{} ? std::string() : s_guidToString(guid);
}

nlohmann::json s_agentMemoryToSettingsJson(const KolvaAgentMemory& memory)
{
    // One element of the agentMemories array of the editor-settings open message; times go out as
    // the stored integers and the providers as an array of strings.
    return {{"memoryId", s_guidJson(memory.memoryId)},
            {"displayName", memory.displayName},
            {"body", memory.body},
            {"memoryType", memory.memoryType},
            {"category", memory.category},
            {"scope", memory.scope},
            {"scopeNodeId", s_guidJson(memory.scopeNodeId)},
            {"status", memory.status},
            {"disabledReason", memory.disabledReason},
            {"priority", memory.priority},
            {"confidence", memory.confidence},
            {"source", memory.source},
            {"sourceRef", memory.sourceRef},
            {"createdByProvider", memory.createdByProvider},
            {"lastModifiedByProvider", memory.lastModifiedByProvider},
            {"targetProviders", memory.targetProviders},
            {"pendingAction", memory.pendingAction},
            {"supersedesMemoryId", s_guidJson(memory.supersedesMemoryId)},
            {"expiresAt", memory.expiresAt},
            {"createdAt", memory.createdAt},
            {"updatedAt", memory.updatedAt}};
}

void s_readMemoryText(const nlohmann::json& object, const char* key, std::string& into, const char* fallback)
{
    // The fallback is stored first, so a missing key leaves it in place. A present empty string
    // replaces it, and a present value of any other type throws.
    into = fallback;
    auto it = object.find(key);
    if (it == object.end())
        return;
    if (!it->is_string())
        throw std::runtime_error("AI設定の文字列項目が不正です。");
    into = it->get<std::string>();
}

GUID s_readMemoryId(const nlohmann::json& object, const char* key)
{
    // A missing key reads as the null GUID; a present value that is not a string throws before
    // s_guidFromString sees it.
    auto it = object.find(key);
    if (it == object.end())
        return GUID{};
    if (!it->is_string())
        throw std::runtime_error("AI設定のIDが不正です。");
    return s_guidFromString(it->get<std::string>());
}

int64_t s_readMemoryTime(const nlohmann::json& object, const char* key)
{
    auto it = object.find(key);
    // A missing key reads as 0; floats and strings throw, and an unsigned value past int64 is
    // clamped by s_jsonInteger.
    if (it == object.end())
        return 0;
    if (!s_isJsonInteger(*it))
        throw std::runtime_error("AI設定の数値項目が不正です。");
    return s_jsonInteger(*it);
}

KolvaAgentMemory s_agentMemoryFromJson(const nlohmann::json& object)
{
    // Reads one entry of agentMemoryUpserts. Missing fields take the defaults below, and a wrongly
    // typed field throws, which rejects the whole submit.
    if (!object.is_object())
        throw std::runtime_error("Agent Memory設定が不正です。");
    KolvaAgentMemory memory;
    s_readMemoryText(object, "displayName", memory.displayName, "");
    s_readMemoryText(object, "body", memory.body, "");
    s_readMemoryText(object, "memoryType", memory.memoryType, "preference");
    s_readMemoryText(object, "category", memory.category, "");
    s_readMemoryText(object, "scope", memory.scope, "vault");
    s_readMemoryText(object, "status", memory.status, "active");
    s_readMemoryText(object, "disabledReason", memory.disabledReason, "");
    s_readMemoryText(object, "priority", memory.priority, "normal");
    s_readMemoryText(object, "confidence", memory.confidence, "user_stated");
    s_readMemoryText(object, "source", memory.source, "user_explicit");
    s_readMemoryText(object, "sourceRef", memory.sourceRef, "");
    s_readMemoryText(object, "createdByProvider", memory.createdByProvider, "user");
    s_readMemoryText(object, "lastModifiedByProvider", memory.lastModifiedByProvider, "user");
    // pendingAction must be read after status, because its default depends on it:
    // "pending_approval" gives "remember" and any other status gives "none".
    s_readMemoryText(object, "pendingAction", memory.pendingAction,
                     memory.status == "pending_approval" ? "remember" : "none");
    // Any std::runtime_error raised while reading the three ids leaves with the single id-error
    // text, so the page shows one message for every id problem.
    try {
        memory.memoryId = s_readMemoryId(object, "memoryId");
        memory.scopeNodeId = s_readMemoryId(object, "scopeNodeId");
        memory.supersedesMemoryId = s_readMemoryId(object, "supersedesMemoryId");
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()) == "AI設定のIDが不正です。")
            throw;
        throw std::runtime_error("AI設定のIDが不正です。");
    }
    // An entry that reads as the null id gets a new one from s_newGuid.
    if (memory.memoryId == GUID{})
        memory.memoryId = s_newGuid();
    // A missing key or an empty array leaves the single provider "all"; any non-string element
    // throws for the whole entry.
    memory.targetProviders = {"all"};
    if (auto it = object.find("targetProviders"); it != object.end()) {
        if (!it->is_array())
            throw std::runtime_error("AI設定の対象providerが不正です。");
        std::vector<std::string> providers;
        for (const nlohmann::json& entry : *it) {
            if (!entry.is_string())
                throw std::runtime_error("AI設定の対象providerが不正です。");
            providers.push_back(entry.get<std::string>());
        }
        if (!providers.empty())
            memory.targetProviders = std::move(providers);
    }
    // Only these two times are read from the page; updatedAt keeps the value KolvaAgentMemory
    // starts with.
    memory.expiresAt = s_readMemoryTime(object, "expiresAt");
    memory.createdAt = s_readMemoryTime(object, "createdAt");
    return memory;
}

std::vector<std::string> s_readIdList(const nlohmann::json& payload, const char* key)
{
    // A missing key gives an empty list. A non-array value, a non-string entry or an empty string
    // throws, and since this runs before the post, one bad id stops the whole submit.
    std::vector<std::string> ids;
    auto it = payload.find(key);
    if (it == payload.end())
        return ids;
    if (!it->is_array())
        throw std::runtime_error("Agent Memory操作IDリストが不正です。");
    for (const nlohmann::json& entry : *it) {
        if (!entry.is_string())
            throw std::runtime_error("Agent Memory操作IDが不正です。");
        if (entry.get_ref<const std::string&>().empty())
            throw std::runtime_error("Agent Memory操作IDが空です。");
        ids.push_back(entry.get<std::string>());
    }
    return ids;
}

bool s_isManuscriptState(const std::string& state)
{
    // The four states the work-settings page may send; any other text is refused in
    // _submitWorkSettings.
    return state == "draft" || state == "review" || state == "complete" || state == "unfinished";
}

} // namespace

std::string s_fileTimeToIso8601(int64_t ticks)
{
    // Zero or negative ticks give an empty string. openWorkSettings sends it as targetDeadlineIso,
    // and _submitWorkSettings reads an empty string back as leaving targetDeadlineAt untouched.
    if (ticks <= 0)
        return "";
    // Each term is divided on its own, which drops sub-second ticks; the result is in Unix seconds
    // and is negative for times before 1970.
    const int64_t seconds = ticks / kFileTimeTicksPerSecond - kFileTimeUnixEpoch / kFileTimeTicksPerSecond;
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // C++ division truncates toward zero, so negative seconds leave a negative remainder;
    // borrowing a day keeps rest in 0 to 86399. For example, -1 gives days -1 and rest 86399,
    // which is 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    s_civilFromDays(days, year, month, day);
    // Years above 30827 are refused, the same upper bound that s_iso8601ToFileTime accepts.
    if (year > 30827)
        s_throwInvalidParameter();
    char text[40];
    // The format is fixed: UTC with a Z suffix and no fraction, for example 2024-03-05T09:07:00Z.
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(year), month, day,
                  static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    return text;
}

int64_t s_iso8601ToFileTime(const std::string& text)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Only the six leading integers are read, so any text after the seconds, such as Z, an offset
    // or a fraction, is ignored. Fewer than six fields throw a message error instead of the Win32
    // failure.
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute, &second) < 6)
        throw std::runtime_error("日時の形式が不正です。");
    // The calendar conversion refuses fields out of range rather than rolling them over
    // into another date (month 13, 31 April, 29 February of a common year, hour 24).
    static constexpr int kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 59)
        s_throwInvalidParameter();
    // For example, 2023-02-29 gets monthDays 28 and is refused, while 2024-02-29 passes.
    const int monthDays = kDaysInMonth[month - 1] + (month == 2 && s_isLeapYear(year) ? 1 : 0);
    if (day > monthDays)
        s_throwInvalidParameter();
    const int64_t days = s_daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // hour, minute and second are bounded above, so their int products cannot overflow; days is
    // int64 and carries the sum.
    const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    return s_fileTimeFromUnixSeconds(seconds);
}

// ---- editor-settings --------------------------------------------------------------------

void KolvaModalView::openEditorSettings(uint64_t token, const KolvaEditorSettingsValues& values, KolvaWindowHandle notify)
{
    // Without a web view nothing is sent, and the token and notify window keep their old values.
    if (!webView())
        return;
    std::string personalization;
    nlohmann::json memories = nlohmann::json::array();
    // Without a session the page gets an empty personalization text and an empty memory list, not
    // an error.
    if (KolvaWorkspaceSession* session = m_app->session()) {
        personalization = session->loadAgentPersonalization();
        for (const KolvaAgentMemory& memory : session->loadAgentMemories())
            memories.push_back(s_agentMemoryToSettingsJson(memory));
    }
    // Tokens are kept per kind, but m_notifyWindow is one field shared with openWorkSettings, so
    // the later open decides where answers of either kind are posted.
    m_tokens[static_cast<int>(KolvaModalKind::EditorSettings)] = token;
    m_notifyWindow = notify;
    nlohmann::json message = _openMessage(KolvaModalKind::EditorSettings, token);
    // The preset goes out under both names; _submitEditorSettings takes editorFontPreset first and
    // falls back to fontPreset.
    message["fontPreset"] = values.editorFontPreset;
    message["editorFontPreset"] = values.editorFontPreset;
    message["editorFontFamily"] = values.editorFontFamily;
    message["fixedFontFamily"] = values.fixedFontFamily;
    message["editorFontSizePx"] = values.editorFontSizePx;
    // The bounds and default travel with the value, so the page can offer the same 10 to 30 px
    // range that the size check in _submitEditorSettings enforces.
    message["editorFontSizeMinPx"] = 10;
    message["editorFontSizeDefaultPx"] = 16;
    message["editorFontSizeMaxPx"] = 30;
    message["verticalPreviewFontPreset"] = values.verticalPreviewFontPreset;
    message["verticalPreviewFontFamily"] = values.verticalPreviewFontFamily;
    message["verticalPreviewFontSizePx"] = values.verticalPreviewFontSizePx;
    message["verticalPreviewFontSizeMinPx"] = 10;
    message["verticalPreviewFontSizeDefaultPx"] = 18;
    message["verticalPreviewFontSizeMaxPx"] = 30;
    message["uiFontPreset"] = values.uiFontPreset;
    message["uiFontFamily"] = values.uiFontFamily;
    message["themeMode"] = values.themeMode;
    message["defaultAuthorName"] = values.defaultAuthorName;
    message["sceneChangeMarker"] = values.sceneChangeMarker;
    message["softSceneChangeLines"] = values.softSceneChangeLines;
    // The same 0 to 20 range that both submit methods enforce for softSceneChangeLines.
    message["softSceneChangeLinesMin"] = 0;
    message["softSceneChangeLinesDefault"] = 2;
    message["softSceneChangeLinesMax"] = 20;
    message["postingSiteBrowserOpenMode"] = values.postingSiteBrowserOpenMode;
    message["agentPersonalizationBody"] = personalization;
    message["agentMemories"] = std::move(memories);
    _post(message);
}

void KolvaModalView::_submitEditorSettings(const nlohmann::json& message)
{
    auto payloadIt = message.find("payload");
    if (payloadIt == message.end() || !payloadIt->is_object())
        throw std::runtime_error("invalid editor settings payload.");
    const nlohmann::json& payload = *payloadIt;
    // Returns the value only when the key holds a string; missing and non-string values both come
    // back as null, so callers cannot tell them apart.
    auto text = [&](const char* key) -> const nlohmann::json* {
        auto it = payload.find(key);
        return it != payload.end() && it->is_string() ? &*it : nullptr;
    };
    auto answer = std::make_unique<KolvaEditorSettingsAnswer>();
    // Echoes the token that openEditorSettings recorded for this kind.
    answer->token = pendingToken(KolvaModalKind::EditorSettings);
    if (const nlohmann::json* preset = text("editorFontPreset"))
        answer->editorFontPreset = preset->get<std::string>();
    else if (const nlohmann::json* fallback = text("fontPreset"))
        answer->editorFontPreset = fallback->get<std::string>();
    else
        throw std::runtime_error("本文フォントを選択してください。");
    const nlohmann::json* uiPreset = text("uiFontPreset");
    if (!uiPreset)
        throw std::runtime_error("UIフォントを選択してください。");
    const nlohmann::json* verticalPreset = text("verticalPreviewFontPreset");
    if (!verticalPreset)
        throw std::runtime_error("縦書きプレビューフォントを選択してください。");
    const nlohmann::json* themeMode = text("themeMode");
    if (!themeMode)
        throw std::runtime_error("表示テーマを選択してください。");
    answer->uiFontPreset = uiPreset->get<std::string>();
    answer->verticalPreviewFontPreset = verticalPreset->get<std::string>();

    // Both font sizes share the 10 to 30 px bound sent in openEditorSettings. A missing or
    // non-integer value throws the first text and an integer outside the bound throws the second;
    // 9 and 31 fail, and 16.0 counts as missing.
    auto size = [&](const char* key, const char* missing, const char* invalid) {
        auto it = payload.find(key);
        if (it == payload.end() || !s_isJsonInteger(*it))
            throw std::runtime_error(missing);
        const int64_t value = s_jsonInteger(*it);
        if (value < 10 || value > 30)
            throw std::runtime_error(invalid);
        return static_cast<uint32_t>(value);
    };
    answer->editorFontSizePx =
        size("editorFontSizePx", "本文フォントサイズを選択してください。", "本文フォントサイズ設定が不正です。");
    answer->verticalPreviewFontSizePx =
        size("verticalPreviewFontSizePx", "縦書きプレビューフォントサイズを選択してください。",
             "縦書きプレビューフォントサイズ設定が不正です。");

    const std::string mode = themeMode->get<std::string>();
    // The name is checked against this fixed list before s_themeKindFromName sees it, so only
    // these seven names are converted.
    static constexpr const char* kModes[] = {"light", "paper", "sepia", "dark", "sumi", "kuro", "system"};
    bool known = false;
    for (const char* candidate : kModes)
        known = known || mode == candidate;
    if (!known)
        throw std::runtime_error("表示テーマ設定が不正です。");
    answer->themeKind = static_cast<uint32_t>(s_themeKindFromName(mode));

    // These texts are optional: when one is absent or not a string, the answer keeps its own
    // default.
    if (const nlohmann::json* author = text("defaultAuthorName"))
        answer->defaultAuthorName = author->get<std::string>();
    if (const nlohmann::json* marker = text("sceneChangeMarker"))
        answer->sceneChangeMarker = marker->get<std::string>();
    // Also optional: a missing or non-integer count is skipped silently, but an integer outside 0
    // to 20 throws.
    if (auto it = payload.find("softSceneChangeLines"); it != payload.end() && s_isJsonInteger(*it)) {
        const int64_t lines = s_jsonInteger(*it);
        if (lines < 0 || lines > 20)
            throw std::runtime_error("ソフトシーンチェンジ空行数設定が不正です。");
        answer->softSceneChangeLines = static_cast<uint32_t>(lines);
    }
    // When present, only "external" and "internal" are accepted.
    if (const nlohmann::json* browser = text("postingSiteBrowserOpenMode")) {
        answer->postingSiteBrowserOpenMode = browser->get<std::string>();
        if (answer->postingSiteBrowserOpenMode != "external" && answer->postingSiteBrowserOpenMode != "internal")
            throw std::runtime_error("投稿/公募ブラウザー設定が不正です。");
    }
    // Checked before the free texts and memory lists are read; a window that has gone stops the
    // submit before anything is posted.
    if (!KolvaWindowBase::s_isWindow(m_notifyWindow))
        throw std::runtime_error("設定元ビューが見つかりません。");
    // Font families are optional; a missing or non-string value becomes an empty string.
    auto family = [&](const char* key) {
        const nlohmann::json* value = text(key);
        return value ? value->get<std::string>() : std::string();
    };
    answer->editorFontFamily = family("editorFontFamily");
    answer->fixedFontFamily = family("fixedFontFamily");
    answer->verticalPreviewFontFamily = family("verticalPreviewFontFamily");
    answer->uiFontFamily = family("uiFontFamily");
    // Unlike the other free texts this one must be present, though an empty string is accepted.
    const nlohmann::json* personalization = text("agentPersonalizationBody");
    if (!personalization)
        throw std::runtime_error("AIパーソナライズ本文が不正です。");
    answer->agentPersonalizationBody = personalization->get<std::string>();
    // Each entry goes through s_agentMemoryFromJson; one bad entry throws, and the answer is
    // discarded unposted.
    if (auto it = payload.find("agentMemoryUpserts"); it != payload.end()) {
        if (!it->is_array())
            throw std::runtime_error("Agent Memory設定リストが不正です。");
        for (const nlohmann::json& entry : *it)
            answer->agentMemoryUpserts.push_back(s_agentMemoryFromJson(entry));
    }
    answer->agentMemoryApproveIds = s_readIdList(payload, "agentMemoryApproveIds");
    answer->agentMemoryRejectIds = s_readIdList(payload, "agentMemoryRejectIds");
    // Ownership of the answer moves into the message parameter. The view closes whether or not the
    // post succeeds, and a failed post then also throws.
    if (!KolvaWindowBase::s_postMessage(m_notifyWindow, WM_KOLVA_MODAL_EDITOR_SETTINGS_SUBMIT, 0,
                                        KolvaMessageParam::fromPayload(std::move(answer)))) {
        close();
        throw std::runtime_error("設定の反映に失敗しました。");
    }
    close();
}

void KolvaModalView::_sendFontList()
{
    // The token is read before the slow listing, and the reply is tagged with it.
    const uint64_t token = pendingToken(KolvaModalKind::EditorSettings);
    std::vector<std::string> families;
    try {
        // Any std::exception from the listing becomes an error message to the page, and no list is
        // sent.
        families = m_app->listFontFamilies();
    } catch (const std::exception& e) {
        // The page shows it in its status line; no message box for a list.
        _postWebJsonMessage({{"type", "modal:editor-settings:error"}, {"text", s_failureText("フォントの一覧を読み込めませんでした。", e)}});
        return;
    }
    _post({{"type", "modal:editor-settings:font-list"}, {"token", token}, {"fontFamilies", families}});
}

// ---- work-settings ----------------------------------------------------------------------

void KolvaModalView::openWorkSettings(uint64_t token, uint32_t workIndex, const std::string& workTitle,
                                      const KolvaWorkSettings& settings, KolvaWindowHandle notify)
{
    // Same early return as openEditorSettings: with no web view, no member is changed.
    if (!webView())
        return;
    // Converted before any member is written, so a deadline year past 30827 throws here and leaves
    // the token, work index and notify window as they were.
    const std::string deadline = s_fileTimeToIso8601(settings.targetDeadlineAt);
    m_tokens[static_cast<int>(KolvaModalKind::WorkSettings)] = token;
    // _submitWorkSettings copies this into the answer's workNodeIndex, so the answer names the
    // work this dialog was opened for.
    m_workIndex = workIndex;
    m_notifyWindow = notify;
    nlohmann::json message = _openMessage(KolvaModalKind::WorkSettings, token);
    message["workTitle"] = workTitle;
    message["allowAi"] = settings.allowAi;
    message["goalChars"] = settings.goalChars;
    message["targetDeadlineIso"] = deadline;
    message["author"] = settings.author;
    message["sceneChangeMarker"] = settings.sceneChangeMarker;
    message["softSceneChangeLines"] = settings.softSceneChangeLines;
    message["softSceneChangeLinesMin"] = 0;
    message["softSceneChangeLinesDefault"] = 2;
    message["softSceneChangeLinesMax"] = 20;
    message["manuscriptState"] = settings.manuscriptState;
    _post(message);
}

void KolvaModalView::_submitWorkSettings(const nlohmann::json& message)
{
    auto payloadIt = message.find("payload");
    if (payloadIt == message.end() || !payloadIt->is_object())
        throw std::runtime_error("作品設定が不正です。");
    const nlohmann::json& payload = *payloadIt;
    // Filled one field at a time and posted only after every check passes; unlike the editor
    // settings, every field except the deadline is required.
    KolvaWorkSettings settings;
    auto allowAi = payload.find("allowAi");
    if (allowAi == payload.end() || !allowAi->is_boolean())
        throw std::runtime_error("AI相談許可設定が不正です。");
    settings.allowAi = allowAi->get<bool>();
    auto goal = payload.find("goalChars");
    if (goal == payload.end() || !s_isJsonInteger(*goal))
        throw std::runtime_error("目標文字数を指定してください。");
    // A huge unsigned goal is clamped to INT64_MAX, while negative goals are refused just below.
    settings.goalChars = s_jsonInteger(*goal);
    if (settings.goalChars < 0)
        throw std::runtime_error("目標文字数設定が不正です。");
    // A missing, null or empty deadline leaves targetDeadlineAt at the KolvaWorkSettings default.
    // Any other string must parse: 2025-02-29T00:00:00 throws the Win32 invalid-parameter failure.
    if (auto deadline = payload.find("targetDeadlineIso"); deadline != payload.end() && !deadline->is_null()) {
        if (!deadline->is_string())
            throw std::runtime_error("目標締切設定が不正です。");
        if (!deadline->get_ref<const std::string&>().empty())
            settings.targetDeadlineAt = s_iso8601ToFileTime(deadline->get<std::string>());
    }
    auto author = payload.find("author");
    if (author == payload.end() || !author->is_string())
        throw std::runtime_error("著者名設定が不正です。");
    settings.author = author->get<std::string>();
    auto marker = payload.find("sceneChangeMarker");
    if (marker == payload.end() || !marker->is_string())
        throw std::runtime_error("ハードシーンチェンジ記号設定が不正です。");
    settings.sceneChangeMarker = marker->get<std::string>();
    auto lines = payload.find("softSceneChangeLines");
    if (lines == payload.end() || !s_isJsonInteger(*lines))
        throw std::runtime_error("ソフトシーンチェンジ空行数を指定してください。");
    const int64_t lineCount = s_jsonInteger(*lines);
    // The same 0 to 20 bound that openWorkSettings sends as min and max.
    if (lineCount < 0 || lineCount > 20)
        throw std::runtime_error("ソフトシーンチェンジ空行数設定が不正です。");
    settings.softSceneChangeLines = static_cast<uint32_t>(lineCount);
    auto state = payload.find("manuscriptState");
    if (state == payload.end() || !state->is_string())
        throw std::runtime_error("作品状態を選択してください。");
    if (!s_isManuscriptState(state->get<std::string>()))
        throw std::runtime_error("作品状態設定が不正です。");
    settings.manuscriptState = state->get<std::string>();
    // Checked after every field, so nothing is posted to a window that has gone.
    if (!KolvaWindowBase::s_isWindow(m_notifyWindow))
        throw std::runtime_error("設定元ビューが見つかりません。");
    auto answer = std::make_unique<KolvaWorkSettingsAnswer>();
    answer->token = pendingToken(KolvaModalKind::WorkSettings);
    answer->workNodeIndex = m_workIndex;
    answer->settings = settings;
    // The same order as the editor settings: the view closes either way, and a failed post also
    // throws.
    if (!KolvaWindowBase::s_postMessage(m_notifyWindow, WM_KOLVA_MODAL_WORK_SETTINGS_SUBMIT, 0,
                                        KolvaMessageParam::fromPayload(std::move(answer)))) {
        close();
        throw std::runtime_error("作品設定の反映に失敗しました。");
    }
    close();
}

bool KolvaModalView::_handleSettingsMessage(const std::string& type, const nlohmann::json& message, uint64_t token)
{
    // Each type this method knows returns true, even on a token mismatch or a failed submit, so no
    // other handler sees it; submit and cancel run inside _guarded with their kind and token.
    if (type == "modal:editor-settings:submit") {
        _guarded(KolvaModalKind::EditorSettings, token, [&] { _submitEditorSettings(message); });
        return true;
    }
    if (type == "modal:editor-settings:request-font-list") {
        // Font-list requests skip _guarded, and a zero or stale token is dropped silently.
        if (token != 0 && token == pendingToken(KolvaModalKind::EditorSettings))
            _sendFontList();
        return true;
    }
    if (type == "modal:editor-settings:cancel") {
        _guarded(KolvaModalKind::EditorSettings, token, [&] {
            // The cancel notice goes only to a window that still exists; the view closes in either
            // case.
            if (KolvaWindowBase::s_isWindow(m_notifyWindow))
                KolvaWindowBase::s_postMessage(m_notifyWindow, WM_KOLVA_MODAL_EDITOR_SETTINGS_CANCEL);
            close();
        });
        return true;
    }
    if (type == "modal:work-settings:submit") {
        _guarded(KolvaModalKind::WorkSettings, token, [&] { _submitWorkSettings(message); });
        return true;
    }
    if (type == "modal:work-settings:cancel") {
        _guarded(KolvaModalKind::WorkSettings, token, [&] {
            if (KolvaWindowBase::s_isWindow(m_notifyWindow))
                KolvaWindowBase::s_postMessage(m_notifyWindow, WM_KOLVA_MODAL_WORK_SETTINGS_CANCEL);
            close();
        });
        return true;
    }
    // Unknown types return false so other handlers can try them.
    return false;
}
