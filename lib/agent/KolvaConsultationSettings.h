// The consultation settings of the program (AI provider, mode, scope, models, LM Studio
// address), kept as string members of settings.json in the settings folder, and the
// rules that normalise each stored value. The LM Studio back-end shares the address rule.
// The record is read from and written to the program's one KolvaSettingsFile, so reading it
// reads no file and saving it is one write. Stateless; safe from any thread.
#pragma once

#include <string>

class KolvaSettingsFile;

// settings.json members.
inline constexpr const char* KOLVA_KEY_CONSULTATION_MODE = "kolva.consultation.mode";
inline constexpr const char* KOLVA_KEY_CONSULTATION_SCOPE = "kolva.consultation.scope";
inline constexpr const char* KOLVA_KEY_CONSULTATION_PROVIDER = "kolva.consultation.provider";
inline constexpr const char* KOLVA_KEY_CODEX_MODEL_ID = "kolva.consultation.codex.modelId";
inline constexpr const char* KOLVA_KEY_CODEX_REASONING_EFFORT = "kolva.consultation.codex.reasoningEffort";
inline constexpr const char* KOLVA_KEY_LMSTUDIO_BASE_URL = "kolva.consultation.lmStudio.baseUrl";
inline constexpr const char* KOLVA_KEY_LMSTUDIO_MODEL_ID = "kolva.consultation.lmStudio.modelId";
inline constexpr const char* KOLVA_KEY_CLAUDE_CODE_MODEL_ID = "kolva.consultation.claudeCode.modelId";

// A local LM Studio server: loopback, port 1234, base path /v1, no TLS.
inline constexpr const char* KOLVA_LMSTUDIO_DEFAULT_BASE_URL = "http://127.0.0.1:1234/v1";

struct KolvaConsultationSettings {
    std::string provider = "codex";
    std::string mode = "free";
    std::string scope = "current";
    std::string codexModelId;
    std::string codexReasoningEffort;
    std::string lmStudioBaseUrl = KOLVA_LMSTUDIO_DEFAULT_BASE_URL;
    std::string lmStudioModelId;
    std::string claudeCodeModelId;

    bool operator==(const KolvaConsultationSettings&) const = default;
};

// "codex", "lmstudio" or "claude" as given; throws std::runtime_error
// "AIプロバイダが指定されていません。" for "" and "AIプロバイダが不正です。" for anything else.
std::string s_validateConsultationProvider(const std::string& provider);
// "impression", "proofreading", "structure" as given; anything else "free".
std::string s_normalizeConsultationMode(const std::string& mode);
// The fixed scopes as given; "custom:" plus the known parts of its list in the fixed
// order manuscripts, settings, binder, notes; anything else "current".
std::string s_normalizeConsultationScope(const std::string& scope);
// Trailing "/" removed; nothing left gives the default LM Studio address.
std::string s_normalizeLmStudioBaseUrl(std::string baseUrl);

// Reads the record from the settings. A missing, unreadable or damaged file gives the
// defaults; a stored provider that is not known throws "AIプロバイダが不正です。".
KolvaConsultationSettings s_loadConsultationSettings(const KolvaSettingsFile& file);
// The same, except that a stored provider that is not known reads as "codex" with the other
// values kept; badProvider (may be null) then receives the stored text, else "".
KolvaConsultationSettings s_loadConsultationSettingsKeepingValues(const KolvaSettingsFile& file,
                                                                  std::string* badProvider);
// Validates the provider, then writes the eight members with the same normalisations as
// reading, in one write of the file. A failure leaves file and settings as they were.
void s_saveConsultationSettings(KolvaSettingsFile& file, const KolvaConsultationSettings& settings);
