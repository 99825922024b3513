// Which nodes carry which attribute record, and the values each record accepts.
#include "store/rules/KolvaNodeAttributeRules.h"

#include "model/outline/KolvaOutlineState.h"
#include "support/KolvaOutlineBuilder.h"
#include "support/KolvaRecordingPersistence.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using K = KolvaNodeKind::Value;

// Returns what() of any std::exception the call throws, or "ok" if it returns normally; exceptions
// of other types still propagate.
std::string exceptionText(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "ok";
}

TEST(KolvaNodeAttributeRules, WorkSettingsValues)
{
    // goalChars and targetDeadlineAt must not be negative, and softSceneChangeLines may be at most
    // 20. ~0u, the largest unsigned value, is refused rather than wrapping. manuscriptState is a
    // case-sensitive value that cannot be empty, while sceneChangeMarker and author are not
    // checked.
    const struct {
        const char* name;
        std::function<void(KolvaWorkSettings&)> change;
        const char* result;
    } cases[] = {
        {"defaults", [](KolvaWorkSettings&) {}, "ok"},
        {"goal 0", [](KolvaWorkSettings& s) { s.goalChars = 0; }, "ok"},
        {"goal -1", [](KolvaWorkSettings& s) { s.goalChars = -1; }, "目標文字数設定が不正です。"},
        {"deadline -1", [](KolvaWorkSettings& s) { s.targetDeadlineAt = -1; }, "目標締切設定が不正です。"},
        {"soft lines 20", [](KolvaWorkSettings& s) { s.softSceneChangeLines = 20; }, "ok"},
        {"soft lines 21", [](KolvaWorkSettings& s) { s.softSceneChangeLines = 21; },
         "ソフトシーンチェンジ空行数設定が不正です。"},
        {"soft lines ~0", [](KolvaWorkSettings& s) { s.softSceneChangeLines = ~0u; },
         "ソフトシーンチェンジ空行数設定が不正です。"},
        {"state review", [](KolvaWorkSettings& s) { s.manuscriptState = "review"; }, "ok"},
        {"state unfinished", [](KolvaWorkSettings& s) { s.manuscriptState = "unfinished"; }, "ok"},
        {"state Draft", [](KolvaWorkSettings& s) { s.manuscriptState = "Draft"; }, "作品状態設定が不正です。"},
        {"state empty", [](KolvaWorkSettings& s) { s.manuscriptState = ""; }, "作品状態設定が不正です。"},
        {"empty marker, any author",
         [](KolvaWorkSettings& s) {
             s.sceneChangeMarker = "";
             s.author = std::string(5000, 'a');
         },
         "ok"},
        // The goal is checked before the lines.
        {"goal and lines",
         [](KolvaWorkSettings& s) {
             s.goalChars = -5;
             s.softSceneChangeLines = 99;
         },
         "目標文字数設定が不正です。"},
    };
    for (const auto& c : cases) {
        // A default-constructed record passes, so each case starts valid and changes only what it
        // names.
        KolvaWorkSettings settings;
        c.change(settings);
        EXPECT_EQ(exceptionText([&] { s_validateWorkSettings(settings); }), c.result) << c.name;
    }
}

TEST(KolvaNodeAttributeRules, StateVocabulariesAreExact)
{
    // Each vocabulary is matched exactly, with no case folding and no trimming, so a trailing
    // space fails. The empty string is valid only as an AI work state.
    for (const char* s : {"writing", "ready", "reviewed"})
        EXPECT_TRUE(s_isValidReviewState(s)) << s;
    for (const char* s : {"", "Ready", "done", "reviewed "})
        EXPECT_FALSE(s_isValidReviewState(s)) << s;
    for (const char* s : {"active", "done", "rejected", "corrected", "hiddenFromAi"})
        EXPECT_TRUE(s_isValidAgentMemoState(s)) << s;
    for (const char* s : {"", "hiddenfromai", "started"})
        EXPECT_FALSE(s_isValidAgentMemoState(s)) << s;
    for (const char* s : {"", "started", "analyzed"})
        EXPECT_TRUE(s_isValidAiWorkState(s)) << s;
    for (const char* s : {"done", "Started", " "})
        EXPECT_FALSE(s_isValidAiWorkState(s)) << s;
}

TEST(KolvaNodeAttributeRules, KindGuards)
{
    KolvaRecordingPersistence persistence;
    // The outline is built over a recording persistence with the other two arguments null. Index 4
    // is asserted to be the works root before nodes are appended under it.
    std::unique_ptr<KolvaOutlineState> outline = KolvaOutlineState::create(nullptr, &persistence, nullptr);
    const uint32_t worksRoot = 4;
    ASSERT_EQ(outline->getNode(worksRoot).kind(), K::WorksRoot);
    const KolvaTestWork work = s_appendTestWork(*outline, worksRoot);
    const uint32_t manuscript = s_appendTestNode(*outline, work.manuscriptsRoot, K::Manuscript, "第一話");
    const uint32_t note = s_appendTestNode(*outline, work.notebook, K::Note, "メモ");
    // The AI memo folder is a System node and holds the three AI memo kinds.
    const uint32_t memoFolder = s_appendTestNode(*outline, work.notebook, K::VirtualAgentMemoFolder, "AI",
                                                 KolvaNodeType::System);
    const uint32_t agentsNote = s_appendTestNode(*outline, memoFolder, K::AgentsNote, "AIメモ");
    const uint32_t agentsTask = s_appendTestNode(*outline, memoFolder, K::AgentsTask, "AIタスク");
    const uint32_t agentsOrder = s_appendTestNode(*outline, memoFolder, K::AgentsOrder, "AI指示");

    constexpr const char* kWork = "作品設定は作品エンティティでのみ使用できます。";
    constexpr const char* kManuscript = "原稿レビュー状態は原稿ノードでのみ使用できます。";
    constexpr const char* kMemo = "AIメモ属性はAIメモ系ノードでのみ使用できます。";
    constexpr const char* kAiWork = "AI着手状態は通常ユーザー定義ノードでのみ使用できます。";
    // Each row gives, per guard, "ok" or the exact message. The work guard accepts only the work
    // entity, the manuscript guard only a manuscript, and the memo guard only the three AI memo
    // kinds. The AI work guard passes the work, the manuscript and the note, and refuses the
    // system draft, the fixed root and the AI memo kinds.
    const struct {
        const char* name;
        uint32_t index;
        const char* work;
        const char* manuscript;
        const char* memo;
        const char* aiWork;
    } cases[] = {
        {"work", work.works, "ok", kManuscript, kMemo, "ok"},
        {"manuscript", manuscript, kWork, "ok", kMemo, "ok"},
        {"note", note, kWork, kManuscript, kMemo, "ok"},
        {"system draft", work.draft, kWork, kManuscript, kMemo, kAiWork},
        {"fixed root", worksRoot, kWork, kManuscript, kMemo, kAiWork},
        {"AI note", agentsNote, kWork, kManuscript, "ok", kAiWork},
        {"AI task", agentsTask, kWork, kManuscript, "ok", kAiWork},
        {"AI order", agentsOrder, kWork, kManuscript, "ok", kAiWork},
        {"no such node", 100000, "invalid node index", "invalid node index", "invalid node index",
         "invalid node index"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For an index past the outline, all four guards answer with the same invalid node index
        // text.
        EXPECT_EQ(exceptionText([&] { s_requireWorkNode(outline.get(), c.index); }), c.work);
        EXPECT_EQ(exceptionText([&] { s_requireManuscriptNode(outline.get(), c.index); }), c.manuscript);
        EXPECT_EQ(exceptionText([&] { s_requireAgentMemoNode(outline.get(), c.index); }), c.memo);
        EXPECT_EQ(exceptionText([&] { s_requireUserNodeForAiWorkStatus(outline.get(), c.index); }), c.aiWork);
    }
    // The guard hands back the node it checked.
    EXPECT_EQ(s_requireManuscriptNode(outline.get(), manuscript).name(), "第一話");
    // That out-of-range failure is a std::out_of_range.
    EXPECT_THROW(s_requireWorkNode(outline.get(), 100000), std::out_of_range);
}

} // namespace
