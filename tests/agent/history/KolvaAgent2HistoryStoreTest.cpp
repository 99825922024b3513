// The consultation history store on real files: a fresh vault, the older index layout and
// its log repair, a damaged index rebuilt from the logs, thread updates, appends, log
// checks, display masks, previews, and saves that fail at every write, sync and rename.
#include "agent/history/KolvaAgent2HistoryStore.h"

#include "core/KolvaDamagedFile.h"
#include "core/KolvaFile.h"
#include "core/KolvaGuidText.h"
#include "support/KolvaFileFaultRun.h"
#include "support/KolvaTestTempDir.h"
#include "support/KolvaTestPaths.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;
using Store = KolvaAgent2HistoryStore;

namespace {

// Two fixed conversation ids, parsed once, so the log names and index entries match in every run.
// Neither is the null GUID, which the store refuses for updates, deletes, appends and reads.
const GUID kA = s_guidFromString("11111111-2222-4333-8444-555555555555");
const GUID kB = s_guidFromString("66666666-7777-4888-9999-aaaaaaaaaaaa");

// Each test gets a fresh temporary folder as the vault root. The path helpers rebuild the store's
// own layout under it, so a test can read back the exact bytes the store wrote, or plant files the
// store must find.
class KolvaAgent2HistoryStoreTest : public ::testing::Test {
protected:
    // The index is read raw in several tests to compare exact text, so this path has to match
    // where the store saves it.
    fs::path indexPath() const { return dir.path() / ".Sorvandel" / "agents" / "consultation-threads.json"; }
    // Logs sit beside the hidden folder, in agents_logs, named by s_threadLogFileName from the
    // conversation id (the name test shows the form).
    fs::path logPath(const GUID& id) const { return dir.path() / "agents_logs" / s_threadLogFileName(id); }
    // Takes a bare file name, so tests can place logs under older names, or links, that the store
    // is expected to leave alone.
    fs::path legacyLogPath(const std::string& name) const { return dir.path() / "agents_logs" / name; }

    // The folder is created first because a fresh vault has none. The text is written as given, so
    // truncated, empty or older-layout indexes reach the store byte for byte.
    void writeIndex(const std::string& text)
    {
        fs::create_directories(indexPath().parent_path());
        s_writeTextFile(indexPath(), text);
    }
    void writeLog(const std::string& name, const std::string& text)
    {
        fs::create_directories(dir.path() / "agents_logs");
        s_writeTextFile(legacyLogPath(name), text);
    }
    // Opens the store with stderr captured, so tests can search the repair diagnostics the store
    // prints. When open throws, the captured text is still collected before rethrowing, so the
    // capture never stays on into the next test.
    std::unique_ptr<Store> open()
    {
        std::unique_ptr<Store> store;
        testing::internal::CaptureStderr();
        try {
            Store::open(store, dir.path());
        } catch (...) {
            diagnostics = testing::internal::GetCapturedStderr();
            throw;
        }
        diagnostics = testing::internal::GetCapturedStderr();
        return store;
    }
    // Wraps appendMessage the way the store's callers use it: under the global history lock. The
    // defaults are provider 1 (stored as "codex"), no session id, no metadata and a fixed
    // timestamp, so most tests pass only the id, role and text.
    void append(Store& store, const GUID& id, const std::string& role, const std::string& text,
                uint32_t provider = 1, const std::string& internalId = "", json metadata = nullptr,
                uint64_t at = 133800000000000000ULL)
    {
        // The lock is recursive, so a test that already holds it can still call this helper.
        std::lock_guard<std::recursive_mutex> lock(s_agentHistoryLock);
        store.appendMessage(id, provider, internalId, role, text, at, std::move(metadata));
    }

    // Destroyed with the fixture, which removes the vault after each test.
    KolvaTestTempDir dir;
    // Holds the stderr of the most recent open() only; each call overwrites it.
    std::string diagnostics;
};

// Returns the message of a std::runtime_error, so tests can compare the exact user-facing text.
// With no exception it returns a marker that matches no expected message, so the comparison fails
// visibly. Other exception types pass through and fail the test.
std::string s_expectRuntimeError(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}

TEST_F(KolvaAgent2HistoryStoreTest, FreshVaultGetsAnEmptyCurrentIndex)
{
    auto store = open();
    // The exact text pins the saved form: keys sorted, two-space indentation, an empty string for
    // "no active conversation", and version 2.
    EXPECT_EQ(s_readTextFile(indexPath()), "{\n"
                                           "  \"consultationThreads\": {\n"
                                           "    \"activeConversationId\": \"\",\n"
                                           "    \"threads\": []\n"
                                           "  },\n"
                                           "  \"version\": 2\n"
                                           "}");
    EXPECT_TRUE(store->threads.empty());
    EXPECT_TRUE(store->activeConversationId.isNull());
    // agentsFolder is the index's parent folder, not the logs folder.
    EXPECT_EQ(store->agentsFolder(), dir.path() / ".Sorvandel" / "agents");
}

TEST_F(KolvaAgent2HistoryStoreTest, LegacyFixtureOpensToTheExpectedIndexAndLogs)
{
    const fs::path data = fs::path(KolvaTestPaths::dataDir()) / "agent" / "history" / "legacy";
    // The fixture's index and two logs are copied into the vault under their older names; one
    // index entry in the fixture is invalid, and the diagnostic below shows it was skipped rather
    // than failing the open.
    writeIndex(s_readTextFile(data / "consultation-threads.json"));
    writeLog("thread-a_b.json", s_readTextFile(data / "thread-a_b.json"));
    writeLog("thread-renamed_log.json", s_readTextFile(data / "thread-renamed_log.json"));

    auto store = open();
    EXPECT_NE(diagnostics.find("AI相談スレッド管理ファイル内の不正なthread entryをスキップしました。"), std::string::npos);
    ASSERT_EQ(store->threads.size(), 2u);
    const Store::ThreadEntry& first = store->threads[0];
    const Store::ThreadEntry& second = store->threads[1];
    EXPECT_FALSE(first.conversationId.isNull());
    EXPECT_EQ(first.title, "第三章の相談");
    EXPECT_EQ(first.preview, "第三章の山場をどう書くか");
    EXPECT_TRUE(first.titleEditedByUser);
    EXPECT_EQ(first.provider, 1u);
    EXPECT_EQ(first.model, "gpt-5-codex");
    EXPECT_EQ(first.reasoningEffort, "high");
    // Times given only as Unix seconds are converted by adding the offset and scaling by 10^7, as
    // written out here: createdAtUnix 1700000000 becomes (1700000000 + 11644473600) * 10000000.
    EXPECT_EQ(first.createdAt, (1700000000ULL + 11644473600ULL) * 10000000ULL);
    EXPECT_EQ(first.updatedAt, (1700000100ULL + 11644473600ULL) * 10000000ULL);
    EXPECT_EQ(store->activeConversationId, first.conversationId);

    EXPECT_EQ(second.title, "登場人物");
    EXPECT_FALSE(second.titleEditedByUser);
    EXPECT_EQ(second.provider, 2u);
    // This entry carried createdAt directly, so the value is kept as is; it had no update time,
    // which stays 0.
    EXPECT_EQ(second.createdAt, 133800000000000000ULL);
    EXPECT_EQ(second.updatedAt, 0u);

    // The slash of "a/b" became an underscore in the old name; the new log is named after
    // the conversation and keeps the thread id as the provider's session id.
    const json firstLog = json::parse(s_readTextFile(logPath(first.conversationId)));
    EXPECT_EQ(firstLog["version"], 2);
    EXPECT_EQ(firstLog["providerType"], "codex");
    EXPECT_EQ(firstLog["providerInternalId"], "a/b");
    ASSERT_EQ(firstLog["messages"].size(), 2u);
    EXPECT_EQ(firstLog["messages"][1]["message"], "緊張を一度緩めてから…");
    const json secondLog = json::parse(s_readTextFile(logPath(second.conversationId)));
    EXPECT_EQ(secondLog["providerType"], "claude");
    EXPECT_EQ(secondLog["providerInternalId"], "c d");
    EXPECT_EQ(secondLog["messages"][0]["metadata"], json({{"k", 1}}));
    // The sources stay where they were.
    EXPECT_TRUE(fs::exists(legacyLogPath("thread-a_b.json")));
    EXPECT_TRUE(fs::exists(legacyLogPath("thread-renamed_log.json")));

    // The index is in the current layout now, and opening again changes nothing.
    const std::string saved = s_readTextFile(indexPath());
    const json index = json::parse(saved);
    EXPECT_EQ(index["version"], 2);
    EXPECT_EQ(index["consultationThreads"]["activeConversationId"], s_guidToString(first.conversationId));
    EXPECT_EQ(index["consultationThreads"]["threads"][1]["provider"], "claude");
    // The second open must write nothing new: the index text is byte-identical, and the converted
    // log still gives the same session id and both messages.
    auto again = open();
    EXPECT_EQ(s_readTextFile(indexPath()), saved);
    const auto log = again->readThreadLogLocked(first.conversationId);
    EXPECT_EQ(log.providerInternalId, "a/b");
    EXPECT_EQ(log.messages.size(), 2u);
}

// Older layouts name threads by a provider thread id string, not a GUID. Every case checks that
// each recovered thread gets a non-null id, that no two share one, and whether the first took over
// the saved active id.
TEST_F(KolvaAgent2HistoryStoreTest, ConversationIdsOfOlderThreadsAreRecovered)
{
    const std::string active = "0f0f0f0f-1111-4222-8333-444444444444";
    struct Case {
        const char* name;
        std::string index;
        size_t threads;
        bool firstIsActiveGuid; // the first thread took the active GUID
    };
    // As the cases show, the old active id becomes the thread's conversation id when there is
    // exactly one thread, or when the current layout's threadId is itself a GUID. With two
    // threads, both get new ids. Entries whose id is neither a GUID nor recoverable, or is the
    // null GUID, are dropped.
    const Case cases[] = {
        {"one thread takes the active GUID",
         R"({"consultationThreads":{"activeThreadId":")" + active + R"(","threads":[{"threadId":"t1"}]}})", 1, true},
        {"two threads get new GUIDs",
         R"({"version":1,"consultationThreads":{"activeThreadId":")" + active +
             R"(","threads":[{"threadId":"t1"},{"threadId":"t2"}]}})",
         2, false},
        {"a lone container is its own thread", R"({"consultationThreads":{"threadId":"solo","title":"x"}})", 1, false},
        {"no container opens empty", R"({"threads":[{"threadId":"t1"}]})", 0, false},
        {"current layout: threadId as GUID",
         R"({"version":2,"consultationThreads":{"threads":[{"threadId":")" + active + R"("}]}})", 1, true},
        {"current layout: unrecoverable id is skipped",
         R"({"version":2,"consultationThreads":{"threads":[{"threadId":"x"},{"conversationId":"00000000-0000-0000-0000-000000000000"}]}})",
         0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the index the previous case's open saved. Otherwise a case without a recognised
        // container could still see the threads of the one before.
        fs::remove_all(dir.path() / ".Sorvandel");
        writeIndex(c.index);
        auto store = open();
        ASSERT_EQ(store->threads.size(), c.threads);
        std::set<std::string> ids;
        for (const auto& thread : store->threads) {
            EXPECT_FALSE(thread.conversationId.isNull());
            ids.insert(s_guidToString(thread.conversationId));
        }
        // A set as large as the thread count proves the ids are distinct.
        EXPECT_EQ(ids.size(), c.threads);
        // Skipped when no thread came back, since threads[0] would not exist.
        if (c.threads) {
            EXPECT_EQ(s_guidToString(store->threads[0].conversationId) == active, c.firstIsActiveGuid);
        }
    }
}

TEST_F(KolvaAgent2HistoryStoreTest, UnixSecondsStandInForMissingTimes)
{
    struct Case {
        const char* members;
        uint64_t createdAt;
    };
    // createdAtUnix is used only when createdAt is missing or 0. A Unix value that is 0, negative
    // or not a number leaves createdAt at 0. For example, createdAt 0 with createdAtUnix 2 gives
    // (2 + 11644473600) * 10000000.
    const Case cases[] = {
        {R"("createdAtUnix":1)", (1ULL + 11644473600ULL) * 10000000ULL},
        {R"("createdAtUnix":0)", 0},
        {R"("createdAtUnix":-5)", 0},
        {R"("createdAtUnix":"12")", 0},
        {R"("createdAt":42,"createdAtUnix":1)", 42},
        {R"("createdAt":0,"createdAtUnix":2)", (2ULL + 11644473600ULL) * 10000000ULL},
    };
    for (const Case& c : cases) {
        // Each case overwrites the index with a single older-layout thread named "t", then
        // reopens.
        writeIndex(std::string(R"({"consultationThreads":{"threads":[{"threadId":"t",)") + c.members + "}]}}");
        auto store = open();
        ASSERT_EQ(store->threads.size(), 1u) << c.members;
        EXPECT_EQ(store->threads[0].createdAt, c.createdAt) << c.members;
    }
}

TEST_F(KolvaAgent2HistoryStoreTest, UnknownProviderFailsTheOpenAndKeepsTheIndex)
{
    // "Codex" differs from the stored id "codex" only by case, which is enough to fail the open
    // (the name test shows provider ids are case-sensitive).
    const std::string text = R"({"version":2,"consultationThreads":{"threads":[{"conversationId":")" +
                             s_guidToString(kA) + R"(","provider":"Codex"}]}})";
    writeIndex(text);
    // A store that failed to load is not handed out: it would save an empty index over
    // the threads it could not read.
    auto store = std::unique_ptr<Store>();
    // A successful open in a separate folder first, so the test can see that the failing open
    // clears the pointer instead of leaving the old store in place.
    fs::create_directories(dir.path() / "elsewhere");
    Store::open(store, dir.path() / "elsewhere");
    ASSERT_TRUE(store);
    EXPECT_EQ(s_expectRuntimeError([&] { Store::open(store, dir.path()); }), "AI相談履歴のprovider種別が不正です。");
    EXPECT_FALSE(store);
    // The unreadable index is left exactly as it was, with no rewrite and no damaged-file copy.
    EXPECT_EQ(s_readTextFile(indexPath()), text);
}

TEST_F(KolvaAgent2HistoryStoreTest, OlderLogNamesStayInsideTheLogsFolder)
{
    // A name from the index that is not a plain log name is ignored, and the thread id's
    // own name is tried instead; a link where the older log was counts as missing.
    const fs::path outside = dir.path() / "secret.json";
    // The outside file is a readable log, so if the "../" name were followed the thread would show
    // "secret" instead of "mine".
    s_writeTextFile(outside, R"({"messages":[{"utcTimestamp":1,"role":"user","message":"secret"}]})");
    writeLog("thread-t1.json", R"({"messages":[{"utcTimestamp":1,"role":"user","message":"mine"}]})");
    // A link at the second thread's older log name. Since it counts as missing, no new log is
    // written for that thread.
    fs::create_symlink(outside, legacyLogPath("thread-t2.json"));
    writeIndex(R"({"consultationThreads":{"threads":[)"
               R"({"threadId":"t1","logFileName":"../secret.json"},)"
               R"({"threadId":"t2"}]}})");
    auto store = open();
    EXPECT_NE(diagnostics.find("AI相談スレッド管理ファイル内の不正なlogFileNameを無視しました。"), std::string::npos);
    ASSERT_EQ(store->threads.size(), 2u);
    const auto first = store->readThreadLogLocked(store->threads[0].conversationId);
    ASSERT_EQ(first.messages.size(), 1u);
    EXPECT_EQ(first.messages[0].m_message, "mine");
    EXPECT_FALSE(fs::exists(logPath(store->threads[1].conversationId)));
    // threadLogPath checks the name itself and throws, rather than joining a name that leaves the
    // folder.
    EXPECT_EQ(s_expectRuntimeError([&] { store->threadLogPath("../secret.json"); }),
              "AI相談履歴ファイル名に使用できない文字が含まれています。");
}

TEST_F(KolvaAgent2HistoryStoreTest, DamagedIndexIsKeptAsBadAndRebuiltFromTheLogs)
{
    {
        auto store = open();
        append(*store, kA, "user", "最初の質問", 1, "codex-1", nullptr, 200);
        append(*store, kA, "assistant", "答え", 1, "", nullptr, 300);
        // Empty text with provider 3 writes only the log header. The rebuilt thread must take its
        // provider from that header.
        append(*store, kB, "user", "", 3); // header only: no messages
        store->updateThread(kA, 1, "m", "", "最初の質問", 300);
        store->updateThread(kB, 3, "", "", "別", 400);
    }
    // Neither an older log name nor the null GUID's log name maps to a conversation, so the
    // rebuild must skip both and still yield exactly kA and kB.
    writeLog("thread-a_b.json", R"({"messages":[]})"); // an older name: not restorable
    writeLog("thread-" + s_guidToString(GUID{}) + ".json", R"({"messages":[]})");
    // The intact index, used to cut the truncated case.
    const std::string full = s_readTextFile(indexPath());
    struct Case {
        const char* name;
        std::string damaged;
    };
    const Case cases[] = {
        {"truncated", full.substr(0, full.size() / 2)},
        {"empty", ""},
        {"not an object", "[1,2]"},
    };
    // Each damage keeps its own copy: a later one goes beside the earlier ones, never over them.
    int n = 0;
    // Each open finds the index unreadable, keeps it under the next damaged-file number and saves
    // a rebuilt one. So after the n-th case, copies 1 to n exist with their own text and copy n+1
    // does not.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s_writeTextFile(indexPath(), c.damaged);
        auto store = open();
        ++n;
        for (int k = 1; k <= n; ++k)
            EXPECT_EQ(s_readTextFile(s_damagedFileName(indexPath(), k)), cases[k - 1].damaged) << k;
        EXPECT_FALSE(fs::exists(s_damagedFileName(indexPath(), n + 1)));
        ASSERT_EQ(store->threads.size(), 2u);
        EXPECT_EQ(store->threads[0].conversationId, kB); // no messages: created at 0
        EXPECT_EQ(store->threads[0].provider, 3u);
        EXPECT_EQ(store->threads[1].conversationId, kA);
        // The rebuilt values come from kA's log: preview and title from its first user message,
        // createdAt from the first message time (200), updatedAt from the last (300), and provider
        // from the header.
        EXPECT_EQ(store->threads[1].preview, "最初の質問");
        EXPECT_EQ(store->threads[1].title, "最初の質問");
        EXPECT_EQ(store->threads[1].createdAt, 200u);
        EXPECT_EQ(store->threads[1].updatedAt, 300u);
        EXPECT_EQ(store->threads[1].provider, 1u);
        // The rebuilt index is saved, and the conversations read as before.
        EXPECT_EQ(json::parse(s_readTextFile(indexPath()))["consultationThreads"]["threads"].size(), 2u);
        EXPECT_EQ(store->readThreadLogLocked(kA).messages.size(), 2u);
        EXPECT_EQ(store->readThreadLogLocked(kA).providerInternalId, "codex-1");
    }
}

TEST_F(KolvaAgent2HistoryStoreTest, UpdateDeleteAndRenameOfThreads)
{
    auto store = open();
    // An empty preview adds no thread, yet the index is still saved, with an empty thread list.
    store->updateThread(kA, 1, "m", "low", "", 10);
    EXPECT_TRUE(store->threads.empty());
    EXPECT_TRUE(json::parse(s_readTextFile(indexPath()))["consultationThreads"]["threads"].empty());

    // Each update makes its thread the active one. A new thread takes its createdAt from the
    // update's time.
    store->updateThread(kA, 1, "m", "low", "最初", 10);
    store->updateThread(kB, 2, "", "", "二つ目", 20);
    ASSERT_EQ(store->threads.size(), 2u);
    EXPECT_EQ(store->activeConversationId, kB);
    EXPECT_EQ(store->threads[0].title, "最初");
    EXPECT_EQ(store->threads[0].createdAt, 10u);

    // A rename, as the view does it under the lock.
    {
        std::lock_guard<std::recursive_mutex> lock(s_agentHistoryLock);
        store->threads[0].title = "名前";
        store->threads[0].titleEditedByUser = true;
        // saveThreadIndex is given a copy built from memory. Setting titleEditedByUser is what
        // makes the later update keep this title.
        store->saveThreadIndex(Store::ThreadIndex{store->activeConversationId, store->threads});
    }
    // On an existing thread, an update replaces preview, provider and updatedAt, keeps createdAt
    // and a user-edited title, and makes the thread active again.
    store->updateThread(kA, 3, "m2", "", "新しい", 30);
    EXPECT_EQ(store->threads[0].title, "名前");
    EXPECT_EQ(store->threads[0].preview, "新しい");
    EXPECT_EQ(store->threads[0].provider, 3u);
    EXPECT_EQ(store->threads[0].createdAt, 10u);
    EXPECT_EQ(store->threads[0].updatedAt, 30u);
    EXPECT_EQ(store->activeConversationId, kA);

    // Gives kA a log file, so the delete below can be seen removing it.
    append(*store, kA, "user", "x");
    // Deleting the active thread clears the active id, both in memory and in the saved index.
    store->deleteThread(kA);
    EXPECT_FALSE(fs::exists(logPath(kA)));
    ASSERT_EQ(store->threads.size(), 1u);
    EXPECT_TRUE(store->activeConversationId.isNull());
    EXPECT_EQ(json::parse(s_readTextFile(indexPath()))["consultationThreads"]["activeConversationId"], "");

    // A second delete of the same id, and the null id, are refused with distinct messages, as is
    // an update with the null id.
    EXPECT_EQ(s_expectRuntimeError([&] { store->deleteThread(kA); }), "削除するAI相談履歴が見つかりません。");
    EXPECT_EQ(s_expectRuntimeError([&] { store->deleteThread(GUID{}); }), "削除するAI相談の会話IDが空です。");
    EXPECT_EQ(s_expectRuntimeError([&] { store->updateThread(GUID{}, 1, "", "", "p", 1); }),
              "更新するAI相談の会話IDが空です。");
}

TEST_F(KolvaAgent2HistoryStoreTest, FailedIndexSaveLeavesOldOrNewFileAndMemoryUnchanged)
{
    auto store = open();
    store->updateThread(kA, 1, "", "", "最初", 10);
    const std::string before = s_readTextFile(indexPath());
    std::string after;
    // Judging by the parameters, the first callable resets the vault before each run, the second
    // is the action under a fault, and the third inspects the outcome from the run's struck and
    // threw flags.
    kolva_test::forEachFileFault(
        [&] {
            // Each run starts from the same one-thread index on disk and a freshly opened store,
            // so an earlier run's partial save cannot leak into the next.
            s_writeTextFile(indexPath(), before);
            Store::open(store, dir.path());
        },
        [&] { store->updateThread(kB, 2, "", "", "二つ目", 20); },
        [&](const kolva_test::FileFaultRun& run) {
            const std::string now = s_readTextFile(indexPath());
            // A run that the fault did not hit is an ordinary save. Its text is kept for the check
            // after the loop.
            if (!run.struck) {
                after = now;
                EXPECT_EQ(store->threads.size(), 2u);
                return;
            }
            // A failure before the rename keeps the old file; one flushing the folder after
            // it may leave the new one. Never a mix, and memory keeps the old index.
            const size_t onDisk = json::parse(now)["consultationThreads"]["threads"].size();
            EXPECT_TRUE(now == before || onDisk == 2u);
            // Memory is checked only when the action threw. A fault that hit without an exception
            // may leave the new index in place, as a folder flush after the rename does.
            if (run.threw) {
                EXPECT_EQ(store->threads.size(), 1u);
                EXPECT_EQ(store->activeConversationId, kA);
            }
        });
    // after is set only by a run the fault missed. Parsing it also requires that at least one such
    // run happened.
    EXPECT_EQ(json::parse(after)["consultationThreads"]["threads"].size(), 2u);
    // No temporary file is left in the agents folder, whichever step failed.
    for (const auto& file : fs::directory_iterator(indexPath().parent_path()))
        EXPECT_EQ(file.path().filename().string().find(".tmp"), std::string::npos) << file.path();
}

// A history file renamed into place is saved even when the folder flush after it fails: the
// turn goes on, memory and disk both hold the new state, whichever folder flush fails.
TEST_F(KolvaAgent2HistoryStoreTest, UnflushedFolderAfterASaveFailsNoTurn)
{
    // The nth folder flush fails with EIO. nth grows until a run where the fault never hit, which
    // means every folder flush of an append plus an update has been tried. The cap of 50 stops a
    // loop that would never end.
    for (uint32_t nth = 1;; ++nth) {
        ASSERT_LT(nth, 50u);
        // Both folders are removed so each run performs the same sequence of flushes from a fresh
        // vault.
        fs::remove_all(dir.path() / ".Sorvandel");
        fs::remove_all(dir.path() / "agents_logs");
        auto store = open();
        KolvaFile::setFaultForTesting(KolvaFileCall::SyncFolder, nth, EIO);
        testing::internal::CaptureStderr();
        std::string error;
        try {
            append(*store, kA, "user", "質問", 1, "thread-1");
            store->updateThread(kA, 1, "", "", "質問", 10);
        } catch (const std::exception& e) {
            error = e.what();
        }
        // The store's report of the failed flush goes to stderr. It is captured and discarded so
        // it does not clutter the test output.
        testing::internal::GetCapturedStderr();
        // Read before clearing, since clearing the fault would reset it.
        const bool struck = KolvaFile::faultStruckForTesting();
        KolvaFile::clearFaultForTesting();
        EXPECT_EQ(error, "") << "folder flush #" << nth;
        EXPECT_EQ(store->threads.size(), 1u) << nth;
        EXPECT_EQ(json::parse(s_readTextFile(indexPath()))["consultationThreads"]["threads"].size(), 1u) << nth;
        ASSERT_EQ(store->readThreadLogLocked(kA).messages.size(), 1u) << nth;
        EXPECT_EQ(store->readThreadLogLocked(kA).messages[0].m_message, "質問") << nth;
        if (!struck)
            break;
    }
}

TEST_F(KolvaAgent2HistoryStoreTest, AppendKeepsTheFirstProviderAndTheLastSessionId)
{
    auto store = open();
    append(*store, kA, "user", "", 1, "");
    // A header-only log: provider 1 is written as "codex", the session id is empty, and the
    // messages array is empty.
    EXPECT_EQ(s_readTextFile(logPath(kA)), "{\n"
                                           "  \"messages\": [],\n"
                                           "  \"providerInternalId\": \"\",\n"
                                           "  \"providerType\": \"codex\",\n"
                                           "  \"version\": 2\n"
                                           "}");
    // Later appends name provider 2, yet providerType stays 1 from the first append. The session
    // id becomes the last one given, "claude-9", after "thread-1".
    append(*store, kA, "user", "q", 1, "thread-1", json{{"type", "x"}}, 5);
    append(*store, kA, "assistant", "a", 2, "", nullptr, 6);
    append(*store, kA, "system", "s", 2, "claude-9", nullptr, 7);
    const auto log = store->readThreadLogLocked(kA);
    EXPECT_EQ(log.providerType, 1u);
    EXPECT_EQ(log.providerInternalId, "claude-9");
    ASSERT_EQ(log.messages.size(), 3u);
    EXPECT_EQ(log.messages[0].utcTimestamp, 5u);
    EXPECT_EQ(log.messages[0].metadata, json({{"type", "x"}}));
    EXPECT_TRUE(log.messages[1].metadata.is_null());
    // Null metadata is not written as null; the key is absent from that message.
    EXPECT_EQ(json::parse(s_readTextFile(logPath(kA)))["messages"][1].count("metadata"), 0u);

    struct Refusal {
        GUID id;
        const char* role;
        json metadata;
        const char* message;
    };
    // Refused inputs: the null id, roles other than user, assistant and system (with case
    // mattering, so "User" fails), and metadata that is an array or a string instead of an object.
    const Refusal refusals[] = {
        {GUID{}, "user", nullptr, "AI相談履歴へ追記する会話が開始されていません。"},
        {kA, "tool", nullptr, "AI相談履歴に保存できる発話種別ではありません。"},
        {kA, "User", nullptr, "AI相談履歴に保存できる発話種別ではありません。"},
        {kA, "user", json::array(), "AI相談履歴メタ情報の形式が不正です。"},
        {kA, "user", "x", "AI相談履歴メタ情報の形式が不正です。"},
    };
    const std::string stored = s_readTextFile(logPath(kA));
    for (const Refusal& r : refusals) {
        EXPECT_EQ(s_expectRuntimeError([&] {
                      std::lock_guard<std::recursive_mutex> lock(s_agentHistoryLock);
                      store->appendMessage(r.id, 1, "", r.role, "m", 1, r.metadata);
                  }),
                  r.message);
    }
    // No refusal touches the log: its text is the same as before the refusals.
    EXPECT_EQ(s_readTextFile(logPath(kA)), stored);
    EXPECT_EQ(s_expectRuntimeError([&] { store->readThreadLogLocked(GUID{}); }),
              "AI相談履歴を読み込む会話が選択されていません。");
}

TEST_F(KolvaAgent2HistoryStoreTest, DamagedLogsAreReportedAndNeverOverwritten)
{
    auto store = open();
    struct Case {
        const char* text;
        const char* message;
    };
    // One case per check on reading: unparsable text, a non-object root, messages not an array, an
    // entry not an object, a wrong field type, a missing message, array metadata, a numeric
    // providerType, an unknown provider id, and a numeric session id.
    const Case cases[] = {
        {R"({"messages":[)", "AI相談履歴ファイルが壊れています。"},
        {R"([])", "AI相談履歴ファイルの形式が不正です。"},
        {R"({"messages":{}})", "AI相談履歴ファイルにmessages配列がありません。"},
        {R"({"messages":[1]})", "AI相談履歴ファイルのmessage形式が不正です。"},
        {R"({"messages":[{"utcTimestamp":"1","role":"user","message":"m"}]})", "AI相談履歴ファイルのmessage形式が不正です。"},
        {R"({"messages":[{"utcTimestamp":1,"role":2,"message":"m"}]})", "AI相談履歴ファイルのmessage形式が不正です。"},
        {R"({"messages":[{"utcTimestamp":1,"role":"user"}]})", "AI相談履歴ファイルのmessage形式が不正です。"},
        {R"({"messages":[{"utcTimestamp":1,"role":"user","message":"m","metadata":[]}]})",
         "AI相談履歴ファイルのmetadata形式が不正です。"},
        {R"({"messages":[],"providerType":1})", "AI相談履歴ファイルのprovider種別形式が不正です。"},
        {R"({"messages":[],"providerType":"gpt"})", "AI相談履歴のprovider種別が不正です。"},
        {R"({"messages":[],"providerInternalId":7})", "AI相談履歴ファイルのprovider内部ID形式が不正です。"},
    };
    for (const Case& c : cases) {
        // Each case overwrites kA's log and expects that exact message.
        writeLog(s_threadLogFileName(kA), c.text);
        EXPECT_EQ(s_expectRuntimeError([&] { store->readThreadLogLocked(kA); }), c.message) << c.text;
    }
    // Appends refuse a file they cannot read and leave it as it is.
    writeLog(s_threadLogFileName(kA), R"({"messages":[)");
    // An append reads the log first, so it fails with the same damaged-file message and writes
    // nothing.
    EXPECT_EQ(s_expectRuntimeError([&] { append(*store, kA, "user", "m"); }), "AI相談履歴ファイルが壊れています。");
    EXPECT_EQ(s_readTextFile(logPath(kA)), R"({"messages":[)");
    // Roles are not filtered on reading; a null metadata reads as none.
    writeLog(s_threadLogFileName(kA), R"({"messages":[{"utcTimestamp":1,"role":"tool","message":"m","metadata":null}]})");
    const auto log = store->readThreadLogLocked(kA);
    EXPECT_EQ(log.messages.at(0).m_role, "tool");
    // A log without providerType reads as provider 0.
    EXPECT_EQ(log.providerType, 0u);
}

// An index or a log nested tens of thousands of levels deep is damaged like any other that
// does not read: the index is kept as .bad and rebuilt from the logs, the log is reported; in a
// child process, so a crash fails the test.
TEST_F(KolvaAgent2HistoryStoreTest, DeeplyNestedFilesAreDamagedNotACrash)
{
    std::string objects;
    // 60000 nested objects, valid JSON apart from the depth. The index uses them in an extra
    // member; the log uses them as a message's metadata.
    for (int i = 0; i < 60000; ++i)
        objects += R"({"a":)";
    objects += "1" + std::string(60000, '}');
    const std::string index = R"({"version":2,"consultationThreads":{"threads":[],"x":)" + objects + "}}";
    const std::string log = R"({"messages":[{"utcTimestamp":1,"role":"user","message":"m","metadata":)" + objects + "}]}";
    writeIndex(index);
    writeLog(s_threadLogFileName(kA), log);
    // The store runs in a forked child, so a stack overflow shows as a signal in the parent
    // instead of killing the test run.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Exit codes tell the outcomes apart: 0 when open succeeded and the log read gave the damaged
    // message, 4 for any other read result, 3 when open threw. _exit skips destructors and exit
    // handlers inherited from the parent.
    if (child == 0) {
        try {
            auto store = open();
            ::_exit(s_expectRuntimeError([&] { store->readThreadLogLocked(kA); }) == "AI相談履歴ファイルが壊れています。" ? 0 : 4);
        } catch (...) {
            ::_exit(3);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The open in the child kept the deep index as the file named by adding ".bad" to the index
    // path, with its text intact.
    EXPECT_TRUE(s_readTextFile(fs::path(indexPath()) += ".bad") == index);
    EXPECT_TRUE(s_readTextFile(logPath(kA)) == log) << "a damaged log is never written over";
}

TEST_F(KolvaAgent2HistoryStoreTest, LinksInTheLogsFolderAreNeverFollowed)
{
    auto store = open();
    const fs::path outside = dir.path() / "outside.json";
    s_writeTextFile(outside, R"({"messages":[]})");
    fs::create_directories(dir.path() / "agents_logs");
    // A link at kA's own log path points outside. Both appending and reading refuse it, and the
    // outside file keeps its text.
    fs::create_symlink(outside, logPath(kA));
    EXPECT_THROW(append(*store, kA, "user", "m"), std::runtime_error);
    EXPECT_THROW(store->readThreadLogLocked(kA), std::runtime_error);
    EXPECT_EQ(s_readTextFile(outside), R"({"messages":[]})");
}

TEST_F(KolvaAgent2HistoryStoreTest, NoLogHoldsAMaskedPath)
{
    auto store = open();
    // Masks replace a real path with a token. The codex-home mask lies inside the tools path, and
    // the cases show the longer, inner path wins where both match.
    store->addDisplayMask("/home/u/.local/share/Sorvandel/tools", "%tools%");
    store->addDisplayMask("/home/u/.local/share/Sorvandel/tools/codex-home", "%codex_home%");
    // A backslash path. The cases show its forward-slash spelling is masked too, with the
    // separator after the token kept as written.
    store->addDisplayMask("C:\\Users\\u\\ws", "%agent_workspace%");
    store->addDisplayMask("/home/u/.local/share/Sorvandel/tools", "%tools_root%"); // replaces the mask
    EXPECT_EQ(s_expectRuntimeError([&] { store->addDisplayMask("", "%x%"); }), "AI相談履歴の表示マスク文字列が空です。");

    struct Case {
        const char* text;
        const char* stored;
    };
    const Case cases[] = {
        {"see /home/u/.local/share/Sorvandel/tools/codex-home/sessions/a.json",
         "see %codex_home%/sessions/a.json"},
        {"/home/u/.local/share/Sorvandel/tools/npm and /home/u/.local/share/Sorvandel/tools/codex-home",
         "%tools_root%/npm and %codex_home%"},
        {"C:\\Users\\u\\ws\\AGENTS.md or C:/Users/u/ws/AGENTS.md", "%agent_workspace%\\AGENTS.md or %agent_workspace%/AGENTS.md"},
        {"nothing here", "nothing here"},
    };
    // Each text is masked as applyDisplayMasks shows, then appended under all three roles. The raw
    // file check below proves every stored role was masked.
    for (const Case& c : cases) {
        std::lock_guard<std::recursive_mutex> lock(s_agentHistoryLock);
        EXPECT_EQ(store->applyDisplayMasks(c.text), c.stored);
        for (const char* role : {"user", "assistant", "system"})
            store->appendMessage(kA, 1, "", role, c.text, 1, nullptr);
    }
    const std::string raw = s_readTextFile(logPath(kA));
    // "C:\\\\Users" is the backslash form as it appears after JSON escaping in the file.
    for (const char* real : {"/home/u/", "C:\\\\Users", "C:/Users"})
        EXPECT_EQ(raw.find(real), std::string::npos) << real;
    EXPECT_NE(raw.find("%codex_home%"), std::string::npos);
}

TEST(KolvaAgent2HistoryStorePreviewTest, PreviewCutsAfterSixtyCharacters)
{
    const std::string sixty(60, 'a');
    std::string kana60;
    for (int i = 0; i < 60; ++i)
        kana60 += "あ";
    struct Case {
        std::vector<std::pair<std::string, std::string>> messages;
        std::string expected;
    };
    // The preview is the first user message that is not empty, cut after 60 characters counted as
    // UTF-8 characters, not bytes, with "..." added. 60 kana (180 bytes) pass whole, while a 61st
    // character is cut. An incomplete last character is dropped and also gets "...". Without a
    // user message the preview is empty.
    const Case cases[] = {
        {{{"user", sixty}}, sixty},
        {{{"user", sixty + "b"}}, sixty + "..."},
        {{{"user", kana60}}, kana60},
        {{{"user", kana60 + "い"}}, kana60 + "..."},
        {{{"user", "ab\xE3\x81"}}, "ab..."}, // a cut-off last character
        {{{"assistant", "x"}, {"user", ""}, {"user", "二番目"}}, "二番目"},
        {{{"assistant", "x"}}, ""},
        {{}, ""},
    };
    for (const Case& c : cases) {
        std::vector<Store::Message> messages;
        for (const auto& [role, text] : c.messages)
            messages.push_back(Store::Message{0, role, text, nullptr});
        EXPECT_EQ(Store::s_previewFromMessages(messages), c.expected);
    }
}

TEST(KolvaAgent2HistoryStoreNameTest, LogNamesAndProviderTexts)
{
    struct Case {
        const char* name;
        bool valid;
    };
    // As the cases show, a valid name is lowercase "thread-", then one or more ASCII letters,
    // digits, "_" or "-", then lowercase ".json". Dots, slashes, blanks, non-ASCII characters,
    // extra suffixes and folder parts are rejected.
    const Case cases[] = {
        {"thread-a.json", true},   {"thread-.json", false},       {"thread-a_b-C9.json", true},
        {"thread-a/b.json", false}, {"thread-..json", false},     {"Thread-a.json", false},
        {"thread-a.JSON", false},  {"thread-a b.json", false},    {"thread-あ.json", false},
        {"thread-a.json.bad", false}, {"../thread-a.json", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s_isValidThreadLogFileName(c.name), c.valid) << c.name;
    // The older name turns "/", blanks and "." into "_" and keeps "-" and "_". An empty thread id
    // gives an empty name, not "thread-.json".
    EXPECT_EQ(s_legacyThreadLogFileName("a/b c.d-e_f"), "thread-a_b_c_d-e_f.json");
    EXPECT_EQ(s_legacyThreadLogFileName(""), "");
    EXPECT_EQ(s_threadLogFileName(kA), "thread-11111111-2222-4333-8444-555555555555.json");

    // Provider types 0 to 3 survive a round trip through their history id. Type 4 and an id
    // differing only in case both throw.
    for (uint32_t type = 0; type <= 3; ++type)
        EXPECT_EQ(s_providerTypeFromHistoryId(s_providerTypeToHistoryId(type)), type);
    EXPECT_EQ(s_providerTypeToHistoryId(2), "claude");
    EXPECT_THROW(s_providerTypeToHistoryId(4), std::runtime_error);
    EXPECT_THROW(s_providerTypeFromHistoryId("Codex"), std::runtime_error);
}

} // namespace
