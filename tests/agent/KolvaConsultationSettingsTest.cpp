// The consultation settings of settings.json: the normalisation of each member, reading
// a file in every state it may be in, and writing without ever losing the old file.
#include "agent/KolvaConsultationSettings.h"

#include "core/KolvaFile.h"
#include "core/KolvaSettingsFile.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <stdexcept>

namespace {

// The record as the program reads and writes it: through one read of the folder's settings.json.
KolvaConsultationSettings s_load(const std::filesystem::path& dir)
{
    // Builds a fresh settings-file object for every call, so no state held from an earlier read or
    // save carries over; each call reads the file as it is on disk.
    return s_loadConsultationSettings(KolvaSettingsFile(dir / "settings.json"));
}

// Passes bad straight through. The callers then check it for the stored provider text, or for
// empty when the provider was accepted.
KolvaConsultationSettings s_loadKeepingValues(const std::filesystem::path& dir, std::string* bad)
{
    return s_loadConsultationSettingsKeepingValues(KolvaSettingsFile(dir / "settings.json"), bad);
}

// The file object lives only for this one save.
void s_save(const std::filesystem::path& dir, const KolvaConsultationSettings& settings)
{
    KolvaSettingsFile file(dir / "settings.json");
    s_saveConsultationSettings(file, settings);
}

// One normaliser case: the stored text, and the exact text the normaliser must return. The stored
// text is also streamed into the failure message.
struct NormaliseCase {
    const char* stored;
    const char* expected;
};

// Only exact matches of the three names survive. Empty text, a different letter case and a
// trailing space all become free.
TEST(KolvaConsultationSettingsTest, ModeKeepsTheThreeNamedModesAndOtherwiseIsFree)
{
    const NormaliseCase cases[] = {
        {"impression", "impression"}, {"proofreading", "proofreading"}, {"structure", "structure"},
        {"", "free"},                 {"free", "free"},                 {"Structure", "free"},
        {"impression ", "free"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s_normalizeConsultationMode(c.stored), c.expected) << c.stored;
}

// The fixed names pass through, and anything else, including empty text, the wrong case or a
// capitalised prefix, becomes current. After the custom: prefix, unknown, empty and duplicated
// parts are dropped and the kept parts are put in a fixed order: manuscripts, settings, binder,
// notes. "custom:notes,settings,unknown" becomes "custom:settings,notes". If no part survives the
// result is "custom:" and not current, as with parts that have a leading space or a capital.
TEST(KolvaConsultationSettingsTest, ScopeKeepsFixedScopesAndOrdersCustomParts)
{
    const NormaliseCase cases[] = {
        {"subtree", "subtree"},
        {"revision", "revision"},
        {"binder", "binder"},
        {"settingsAndManuscripts", "settingsAndManuscripts"},
        {"settings", "settings"},
        {"manuscripts", "manuscripts"},
        {"current", "current"},
        {"", "current"},
        {"notes", "current"},
        {"Subtree", "current"},
        {"custom:notes,settings,unknown", "custom:settings,notes"},
        {"custom:binder,manuscripts,notes,settings", "custom:manuscripts,settings,binder,notes"},
        {"custom:notes,notes,notes", "custom:notes"},
        {"custom:", "custom:"},
        {"custom:unknown,Notes, settings", "custom:"},
        {"custom:,settings,", "custom:settings"},
        {"Custom:settings", "current"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s_normalizeConsultationScope(c.stored), c.expected) << c.stored;
}

// Every trailing slash is stripped. When nothing is left, as for "///" or empty text, the default
// local server address is used.
TEST(KolvaConsultationSettingsTest, BaseUrlLosesTrailingSlashesAndFallsBackToTheLocalServer)
{
    const NormaliseCase cases[] = {
        {"http://host:1234/v1", "http://host:1234/v1"},
        {"http://host:1234/v1/", "http://host:1234/v1"},
        {"http://host:1234/v1//", "http://host:1234/v1"},
        {"///", "http://127.0.0.1:1234/v1"},
        {"", "http://127.0.0.1:1234/v1"},
        {"http://a/b/c", "http://a/b/c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s_normalizeLmStudioBaseUrl(c.stored), c.expected) << c.stored;
}

// The three accepted names are returned unchanged. Empty text throws one message and any other
// unknown text throws another. The messages are compared exactly, so changing their wording breaks
// this test.
TEST(KolvaConsultationSettingsTest, ProviderValidation)
{
    EXPECT_EQ(s_validateConsultationProvider("codex"), "codex");
    EXPECT_EQ(s_validateConsultationProvider("lmstudio"), "lmstudio");
    EXPECT_EQ(s_validateConsultationProvider("claude"), "claude");
    try {
        s_validateConsultationProvider("");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "AIプロバイダが指定されていません。");
    }
    for (const char* bad : {"Codex", "openai", " codex"}) {
        try {
            s_validateConsultationProvider(bad);
            FAIL() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "AIプロバイダが不正です。");
        }
    }
}

TEST(KolvaConsultationSettingsTest, FilesThatHoldNothingUsableGiveTheDefaults)
{
    // A null entry means no file is written at all. The others cover empty text, text that is not
    // JSON, JSON that is not an object, a mode of the wrong type and an empty object.
    const char* contents[] = {nullptr, "", "not json", "[1,2]", "{\"kolva.consultation.mode\": 5}", "{}"};
    for (const char* content : contents) {
        // Each case gets its own folder, so a file from one case never leaks into the next.
        KolvaTestTempDir dir;
        if (content)
            s_writeTextFile(dir / "settings.json", content);
        EXPECT_EQ(s_load(dir.path()), KolvaConsultationSettings()) << (content ? content : "(none)");
    }
    KolvaTestTempDir dir;
    std::filesystem::create_directory(dir / "settings.json"); // exists, cannot be read as a file
    EXPECT_EQ(s_load(dir.path()), KolvaConsultationSettings());
}

TEST(KolvaConsultationSettingsTest, StoredValuesAreReadAndNormalised)
{
    KolvaTestTempDir dir;
    // The unrelated "other" key is present to show the reader ignores keys it does not know.
    s_writeTextFile(dir / "settings.json", R"({
        "kolva.consultation.provider": "lmstudio",
        "kolva.consultation.mode": "bogus",
        "kolva.consultation.scope": "custom:notes,settings",
        "kolva.consultation.codex.modelId": "m1",
        "kolva.consultation.codex.reasoningEffort": "high",
        "kolva.consultation.lmStudio.baseUrl": "http://10.0.0.2:1234/v1/",
        "kolva.consultation.lmStudio.modelId": "m2",
        "kolva.consultation.claudeCode.modelId": "m3",
        "other": "kept"
    })");
    const KolvaConsultationSettings s = s_load(dir.path());
    EXPECT_EQ(s.provider, "lmstudio");
    // mode and scope are normalised on read; see the cases in the normaliser tests above.
    EXPECT_EQ(s.mode, "free");
    EXPECT_EQ(s.scope, "custom:settings,notes");
    EXPECT_EQ(s.codexModelId, "m1");
    EXPECT_EQ(s.codexReasoningEffort, "high");
    // The trailing slash is gone after the read.
    EXPECT_EQ(s.lmStudioBaseUrl, "http://10.0.0.2:1234/v1");
    EXPECT_EQ(s.lmStudioModelId, "m2");
    EXPECT_EQ(s.claudeCodeModelId, "m3");
}

// Unlike mode and scope, an unknown provider is not normalised on read: the read throws the
// invalid-provider message.
TEST(KolvaConsultationSettingsTest, UnknownStoredProviderFailsTheRead)
{
    KolvaTestTempDir dir;
    s_writeTextFile(dir / "settings.json", R"({"kolva.consultation.provider": "gpt"})");
    try {
        s_load(dir.path());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "AIプロバイダが不正です。");
    }
}

// This reader does not throw for an unknown provider. It hands back the stored text through bad,
// falls back to a default provider and keeps the other members.
TEST(KolvaConsultationSettingsTest, AnUnknownStoredProviderCanBeReadAsCodexKeepingTheOtherValues)
{
    KolvaTestTempDir dir;
    s_writeTextFile(dir / "settings.json", R"({"kolva.consultation.provider": "Codex",
        "kolva.consultation.mode": "structure", "kolva.consultation.claudeCode.modelId": "m3"})");
    // bad starts with a stale value to show that the reader always overwrites it.
    std::string bad = "stale";
    KolvaConsultationSettings s = s_loadKeepingValues(dir.path(), &bad);
    EXPECT_EQ(bad, "Codex");
    EXPECT_EQ(s.provider, "codex");
    EXPECT_EQ(s.mode, "structure");
    EXPECT_EQ(s.claudeCodeModelId, "m3");

    s_writeTextFile(dir / "settings.json", R"({"kolva.consultation.provider": "claude"})");
    s = s_loadKeepingValues(dir.path(), &bad);
    // An accepted provider clears bad to empty.
    EXPECT_EQ(bad, "");
    EXPECT_EQ(s.provider, "claude");
}

// The save normalises the scope, where "x" is dropped and the rest reordered, and the base URL,
// where "/" falls back to the default. It keeps the keys it does not own and stores non-ASCII text
// as written.
TEST(KolvaConsultationSettingsTest, SaveWritesNormalisedMembersAndKeepsOthers)
{
    KolvaTestTempDir dir;
    s_writeTextFile(dir / "settings.json", R"({"kolva.launcher.openLastVaultOnStartup": "true"})");
    KolvaConsultationSettings s;
    s.provider = "claude";
    s.mode = "structure";
    s.scope = "custom:binder,manuscripts,x";
    s.lmStudioBaseUrl = "/";
    s.claudeCodeModelId = "モデル";
    s_save(dir.path(), s);

    const auto json = nlohmann::json::parse(s_readTextFile(dir / "settings.json"));
    EXPECT_EQ(json["kolva.launcher.openLastVaultOnStartup"], "true");
    EXPECT_EQ(json["kolva.consultation.provider"], "claude");
    EXPECT_EQ(json["kolva.consultation.mode"], "structure");
    EXPECT_EQ(json["kolva.consultation.scope"], "custom:manuscripts,binder");
    EXPECT_EQ(json["kolva.consultation.lmStudio.baseUrl"], "http://127.0.0.1:1234/v1");
    EXPECT_EQ(json["kolva.consultation.claudeCode.modelId"], "モデル");

    // A reload equals what was saved once the two normalised members are accounted for.
    KolvaConsultationSettings expected = s;
    expected.scope = "custom:manuscripts,binder";
    expected.lmStudioBaseUrl = "http://127.0.0.1:1234/v1";
    EXPECT_EQ(s_load(dir.path()), expected);
}

// The eight members are one change: the file is replaced once, and a later read of the same
// settings object sees them without reading the file again.
TEST(KolvaConsultationSettingsTest, SavingTheRecordWritesTheFileOnce)
{
    KolvaTestTempDir dir;
    // The counter is static so the captureless hook can reach it; it is reset because a static
    // keeps its value across repeated runs of the test.
    static std::atomic<int> replaces{0};
    replaces = 0;
    KolvaFile::setBeforeReplaceHookForTesting([](const std::filesystem::path&) { ++replaces; });
    KolvaSettingsFile file(dir / "settings.json");
    KolvaConsultationSettings s;
    s.provider = "lmstudio";
    s.mode = "impression";
    s.codexModelId = "m1";
    s.lmStudioModelId = "m2";
    s_saveConsultationSettings(file, s);
    // The hook is removed before any assertion, so later tests run with normal replacement.
    KolvaFile::setBeforeReplaceHookForTesting(nullptr);
    EXPECT_EQ(replaces.load(), 1);
    // With the file deleted, a read through the same object still returns what was saved, which
    // shows it comes from the object's held state.
    std::filesystem::remove(dir / "settings.json");
    EXPECT_EQ(s_loadConsultationSettings(file), s);
}

TEST(KolvaConsultationSettingsTest, SaveRefusesAnInvalidProviderBeforeWritingAnything)
{
    // The save must throw and leave every byte of the old file unchanged.
    KolvaTestTempDir dir;
    const std::string before = R"({"kolva.consultation.mode": "impression"})";
    s_writeTextFile(dir / "settings.json", before);
    KolvaConsultationSettings s;
    s.provider = "";
    EXPECT_THROW(s_save(dir.path(), s), std::runtime_error);
    EXPECT_EQ(s_readTextFile(dir / "settings.json"), before);
}

// A file that fails to parse is copied byte for byte to settings.json.bad before the save replaces
// it. The new file then reads back as the defaults.
TEST(KolvaConsultationSettingsTest, DamagedFileIsKeptAsBadBeforeItIsRewritten)
{
    KolvaTestTempDir dir;
    const std::string damaged = "{\"kolva.consultation.mode\": \"impre";
    s_writeTextFile(dir / "settings.json", damaged);
    s_save(dir.path(), KolvaConsultationSettings());
    EXPECT_EQ(s_readTextFile(dir / "settings.json.bad"), damaged);
    EXPECT_EQ(s_load(dir.path()), KolvaConsultationSettings());
}

// A write that fails at the last moment (the complete temporary file is about to replace
// the old one) leaves the old file exactly as it was, no temporary file behind, and the
// settings the program holds as they were.
TEST(KolvaConsultationSettingsTest, FailedWriteLeavesTheOldFileWhole)
{
    KolvaTestTempDir dir;
    const std::string before = R"({"kolva.consultation.provider": "lmstudio"})";
    s_writeTextFile(dir / "settings.json", before);
    KolvaSettingsFile file(dir / "settings.json");
    KolvaFile::setBeforeReplaceHookForTesting([](const std::filesystem::path&) {
        throw std::runtime_error("disk gone");
    });
    KolvaConsultationSettings s;
    s.provider = "claude";
    s.mode = "structure";
    EXPECT_THROW(s_saveConsultationSettings(file, s), std::runtime_error);
    KolvaFile::setBeforeReplaceHookForTesting(nullptr);

    // The old file keeps every byte despite the thrown replace.
    EXPECT_EQ(s_readTextFile(dir / "settings.json"), before);
    KolvaConsultationSettings held;
    held.provider = "lmstudio";
    // The object still holds the values it had before the failed save.
    EXPECT_EQ(s_loadConsultationSettings(file), held);
    // The folder holds only settings.json, so the failed write leaves no temporary file or .bad
    // copy.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1);
}

} // namespace
