// Reading, normalising and writing the consultation settings of settings.json.
#include "agent/KolvaConsultationSettings.h"

#include "core/KolvaErrors.h"
#include "core/KolvaSettingsFile.h"

#include <array>
#include <stdexcept>
#include <string_view>

namespace {

// Tests whether item is one whole entry of the comma-separated list. Each piece is compared
// exactly, with no trimming. Example: list "notes,binder" with item "binder": "notes" differs, the
// prefix through the comma is dropped, and the last piece "binder" matches. An empty list yields
// one empty piece, so it matches no non-empty item.
bool s_listHasItem(std::string_view list, std::string_view item)
{
    while (true) {
        const size_t comma = list.find(',');
        if (list.substr(0, comma) == item)
            return true;
        // The last piece has no comma after it, and substr(0, npos) already took the rest, so the
        // search ends here.
        if (comma == std::string_view::npos)
            return false;
        list.remove_prefix(comma + 1);
    }
}

} // namespace

std::string s_validateConsultationProvider(const std::string& provider)
{
    if (provider.empty())
        s_throwRuntimeError("AIプロバイダが指定されていません。");
    // Matching is exact, so a differently cased name such as "Codex" is refused.
    if (provider == "codex" || provider == "lmstudio" || provider == "claude")
        return provider;
    s_throwRuntimeError("AIプロバイダが不正です。");
}

std::string s_normalizeConsultationMode(const std::string& mode)
{
    if (mode == "impression" || mode == "proofreading" || mode == "structure")
        return mode;
    return "free";
}

std::string s_normalizeConsultationScope(const std::string& scope)
{
    static constexpr std::array<std::string_view, 6> fixedScopes = {
        "subtree", "revision", "binder", "settingsAndManuscripts", "settings", "manuscripts"};
    for (std::string_view fixed : fixedScopes) {
        if (scope == fixed)
            return scope;
    }
    static constexpr std::string_view customPrefix = "custom:";
    // Any text that is neither a fixed scope nor prefixed with "custom:", including "", falls back
    // to "current".
    if (!std::string_view(scope).starts_with(customPrefix))
        return "current";
    const std::string_view list = std::string_view(scope).substr(customPrefix.size());
    // The result follows this array's order, not the stored one, and holds each part at most once.
    // Example: "custom:notes,foo,manuscripts,notes" becomes "custom:manuscripts,notes", and
    // "custom:" with no known part stays "custom:".
    static constexpr std::array<std::string_view, 4> parts = {"manuscripts", "settings", "binder", "notes"};
    std::string result(customPrefix);
    bool first = true;
    for (std::string_view part : parts) {
        if (!s_listHasItem(list, part))
            continue;
        if (!first)
            result += ',';
        result += part;
        first = false;
    }
    return result;
}

std::string s_normalizeLmStudioBaseUrl(std::string baseUrl)
{
    while (!baseUrl.empty() && baseUrl.back() == '/')
        baseUrl.pop_back();
    if (baseUrl.empty())
        return KOLVA_LMSTUDIO_DEFAULT_BASE_URL;
    return baseUrl;
}

KolvaConsultationSettings s_loadConsultationSettings(const KolvaSettingsFile& file)
{
    const std::string provider = file.getString(KOLVA_KEY_CONSULTATION_PROVIDER);
    // Unlike the keeping variant, an unknown stored provider surfaces here as the exception. An
    // empty one is left to the default "codex".
    if (!provider.empty())
        s_validateConsultationProvider(provider);
    return s_loadConsultationSettingsKeepingValues(file, nullptr);
}

KolvaConsultationSettings s_loadConsultationSettingsKeepingValues(const KolvaSettingsFile& file, std::string* badProvider)
{
    KolvaConsultationSettings settings;
    if (badProvider)
        badProvider->clear();
    const std::string provider = file.getString(KOLVA_KEY_CONSULTATION_PROVIDER);
    if (!provider.empty()) {
        try {
            settings.provider = s_validateConsultationProvider(provider);
        } catch (const std::runtime_error&) {
            if (badProvider)
                *badProvider = provider;
        }
    }

    try {
        settings.mode = s_normalizeConsultationMode(file.getString(KOLVA_KEY_CONSULTATION_MODE));
        settings.scope = s_normalizeConsultationScope(file.getString(KOLVA_KEY_CONSULTATION_SCOPE));
        settings.codexModelId = file.getString(KOLVA_KEY_CODEX_MODEL_ID);
        settings.codexReasoningEffort = file.getString(KOLVA_KEY_CODEX_REASONING_EFFORT);
        settings.lmStudioBaseUrl = s_normalizeLmStudioBaseUrl(file.getString(KOLVA_KEY_LMSTUDIO_BASE_URL));
        settings.lmStudioModelId = file.getString(KOLVA_KEY_LMSTUDIO_MODEL_ID);
        settings.claudeCodeModelId = file.getString(KOLVA_KEY_CLAUDE_CODE_MODEL_ID);
    } catch (const std::exception&) {
        const std::string keptProvider = settings.provider;
        settings = KolvaConsultationSettings();
        settings.provider = keptProvider;
    }
    return settings;
}

void s_saveConsultationSettings(KolvaSettingsFile& file, const KolvaConsultationSettings& settings)
{
    // The whole list is built before setStrings runs, so an empty or unknown provider throws
    // before the file is touched.
    file.setStrings({
        {KOLVA_KEY_CONSULTATION_PROVIDER, s_validateConsultationProvider(settings.provider)},
        {KOLVA_KEY_CONSULTATION_MODE, s_normalizeConsultationMode(settings.mode)},
        {KOLVA_KEY_CONSULTATION_SCOPE, s_normalizeConsultationScope(settings.scope)},
        {KOLVA_KEY_CODEX_MODEL_ID, settings.codexModelId},
        {KOLVA_KEY_CODEX_REASONING_EFFORT, settings.codexReasoningEffort},
        {KOLVA_KEY_LMSTUDIO_BASE_URL, s_normalizeLmStudioBaseUrl(settings.lmStudioBaseUrl)},
        {KOLVA_KEY_LMSTUDIO_MODEL_ID, settings.lmStudioModelId},
        {KOLVA_KEY_CLAUDE_CODE_MODEL_ID, settings.claudeCodeModelId},
    });
}
