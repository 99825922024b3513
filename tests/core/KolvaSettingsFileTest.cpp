// The settings file held in memory: one read, one write per change, a damaged or oversized
// file kept aside (never over an earlier copy) and never written over.
#include "core/KolvaSettingsFile.h"

#include "core/KolvaFile.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;

std::atomic<int> g_replaces{0};

void s_countReplace(const fs::path&)
{
    ++g_replaces;
}

// Members set together are one write of the whole file; what was read is kept; reads after the
// construction never go back to the file.
TEST(KolvaSettingsFile, ChangesAreOneWriteAndReadsComeFromTheOneRead)
{
    KolvaTestTempDir tmp;
    const auto path = tmp / "settings.json";
    s_writeTextFile(path, R"({"kept": "yes", "n": 3})");
    KolvaSettingsFile settings(path);
    EXPECT_EQ(settings.readState(), KolvaJsonFileState::Read);
    EXPECT_FALSE(settings.isDamaged());

    g_replaces = 0;
    KolvaFile::setBeforeReplaceHookForTesting(s_countReplace);
    settings.setStrings({{"b", "2"}, {"a", "1"}, {"n", "three"}});
    KolvaFile::setBeforeReplaceHookForTesting(nullptr);
    EXPECT_EQ(g_replaces.load(), 1);
    EXPECT_EQ(s_readTextFile(path),
              "{\n    \"a\": \"1\",\n    \"b\": \"2\",\n    \"kept\": \"yes\",\n    \"n\": \"three\"\n}");

    s_writeTextFile(path, R"({"a": "changed behind the program's back"})");
    EXPECT_EQ(settings.getString("a"), "1");
    EXPECT_EQ(settings.getString("kept"), "yes");
    EXPECT_EQ(settings.getString("missing"), "");
}

// A file the program cannot use reads as empty and is never written over: the owner sets it
// aside, or the first write does, each time to the next free name beside the earlier copies.
TEST(KolvaSettingsFile, ADamagedFileIsSetAsideBesideEarlierCopies)
{
    KolvaTestTempDir tmp;
    const auto path = tmp / "settings.json";
    s_writeTextFile(tmp / "settings.json.bad", "an earlier damage");
    const std::string large = R"({"kolva.launcher.openLastVaultOnStartup": "true", "pad": ")" +
                              std::string(kKolvaSettingsFileMaxBytes, 'x') + "\"}";
    const struct Case {
        const char* name;
        std::string content;
        KolvaJsonFileState state;
        bool setAsideByOwner;
    } cases[] = {
        {"does not parse", R"({"kolva.launcher.openLastVaultOnStartup": "true",)", KolvaJsonFileState::Unparsable, true},
        {"no object", R"(["kolva.launcher.openLastVaultOnStartup"])", KolvaJsonFileState::Unparsable, false},
        {"over the size bound", large, KolvaJsonFileState::TooLarge, true},
        {"nested deeper than the parser's bound", std::string(100000, '[') + std::string(100000, ']'),
         KolvaJsonFileState::Unparsable, false},
    };
    int next = 2;
    for (const Case& c : cases) {
        s_writeTextFile(path, c.content);
        KolvaSettingsFile settings(path);
        EXPECT_EQ(settings.readState(), c.state) << c.name;
        EXPECT_TRUE(settings.isDamaged()) << c.name;
        EXPECT_EQ(settings.getString("kolva.launcher.openLastVaultOnStartup"), "") << c.name;
        const fs::path expected = tmp / ("settings.json.bad." + std::to_string(next++));
        if (c.setAsideByOwner) {
            const KolvaKeptDamagedFile kept = settings.setDamagedFileAside();
            ASSERT_TRUE(kept.kept()) << c.name;
            EXPECT_EQ(kept.path, expected) << c.name;
            EXPECT_FALSE(fs::exists(path)) << c.name;
            EXPECT_FALSE(settings.isDamaged()) << c.name;
        }
        settings.setString("k", c.name);
        EXPECT_EQ(s_readTextFile(expected), c.content) << c.name;
        EXPECT_EQ(s_readTextFile(path), std::string("{\n    \"k\": \"") + c.name + "\"\n}");
    }
    EXPECT_EQ(s_readTextFile(tmp / "settings.json.bad"), "an earlier damage");
}

// A damaged file that cannot be moved aside is not written over: the write is refused in
// Japanese, file and memory stay as they were, and a later write once the move works goes on.
TEST(KolvaSettingsFile, ADamagedFileThatCannotBeKeptRefusesTheWrite)
{
    KolvaTestTempDir tmp;
    const auto path = tmp / "settings.json";
    s_writeTextFile(path, "{broken");
    KolvaSettingsFile settings(path);
    KolvaFile::setRefusedForTesting(KolvaFileCall::Rename, EACCES);
    const KolvaKeptDamagedFile kept = settings.setDamagedFileAside();
    EXPECT_EQ(kept.error, EACCES);
    EXPECT_TRUE(settings.isDamaged());
    try {
        settings.setString("k", "v");
        ADD_FAILURE() << "the damaged file was written over";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("設定を保存できませんでした"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
    KolvaFile::clearRefusedForTesting();
    EXPECT_EQ(s_readTextFile(path), "{broken");
    EXPECT_EQ(settings.getString("k"), "");

    settings.setString("k", "v");
    EXPECT_EQ(s_readTextFile(tmp / "settings.json.bad"), "{broken");
    EXPECT_EQ(settings.getString("k"), "v");
}

// A write that fails leaves memory as the file: the old values.
TEST(KolvaSettingsFile, AFailedWriteChangesNothing)
{
    KolvaTestTempDir tmp;
    const auto path = tmp / "settings.json";
    s_writeTextFile(path, R"({"k": "old"})");
    KolvaSettingsFile settings(path);
    KolvaFile::setFaultForTesting(KolvaFileCall::Rename, 1, ENOSPC);
    EXPECT_THROW(settings.setStrings({{"k", "new"}, {"j", "new"}}), std::runtime_error);
    KolvaFile::clearFaultForTesting();
    EXPECT_EQ(settings.getString("k"), "old");
    EXPECT_EQ(settings.getString("j"), "");
    EXPECT_EQ(s_readTextFile(path), R"({"k": "old"})");
}

} // namespace
