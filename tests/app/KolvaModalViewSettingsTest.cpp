// The settings dialogs on the real page: the editor settings' native checks and font list,
// the work settings' deadline across a time zone and its refusals, and the deadline texts.
#include "KolvaModalKindTestSupport.h"

#include "platform/KolvaTime.h"

#include <cstdlib>
#include <ctime>

namespace {

// Every test here runs under one fixed local zone so the deadline field's text is predictable, and
// the caller's zone comes back afterwards so later tests in the same process see it unchanged.
class KolvaModalViewSettingsTest : public KolvaModalKindTest {
protected:
    // The deadline is shown in local time: Tokyo, set before the browser starts.
    void SetUp() override
    {
        // The value getenv points to can be invalidated by the setenv below, so it is copied into
        // a string first; nullopt records that TZ was not set at all, which TearDown reproduces.
        const char* zone = std::getenv("TZ");
        m_savedZone = zone ? std::optional<std::string>(zone) : std::nullopt;
        // The third argument 1 overwrites a TZ that is already set.
        setenv("TZ", "Asia/Tokyo", 1);
        // tzset makes the C library reread TZ now; without it, local-time conversions could keep
        // using the previous zone.
        tzset();
        KolvaModalKindTest::SetUp();
    }
    void TearDown() override
    {
        // The base is torn down first, so the app and browser started under the test zone end
        // before the zone changes back.
        KolvaModalKindTest::TearDown();
        // A TZ that was unset before is unset again rather than set to an empty string, so the
        // environment ends as it began.
        if (m_savedZone)
            setenv("TZ", m_savedZone->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::optional<std::string> m_savedZone;

    // A full editor-settings payload that each case below copies and alters in one entry, so the
    // refusal it waits for follows from that one change alone.
    nlohmann::json editorPayload()
    {
        return {{"editorFontPreset", "default"}, {"uiFontPreset", "default"}, {"verticalPreviewFontPreset", "mincho"},
                {"themeMode", "dark"}, {"editorFontSizePx", 16}, {"verticalPreviewFontSizePx", 18},
                {"defaultAuthorName", "山田"}, {"sceneChangeMarker", "◇"}, {"softSceneChangeLines", 3},
                {"postingSiteBrowserOpenMode", "internal"}, {"agentPersonalizationBody", "本文"},
                {"editorFontFamily", "Noto Serif CJK JP"}, {"fixedFontFamily", ""}, {"verticalPreviewFontFamily", ""},
                {"uiFontFamily", ""}};
    }
};

TEST_F(KolvaModalViewSettingsTest, EditorSettingsNativeChecks)
{
    app->showEditorSettingsModal(notify->handle());
    ASSERT_TRUE(waitShown());
    EXPECT_EQ(text("document.querySelector('input[name=\"editor-theme-mode\"][value=\"system\"]').closest('label')"
                   ".querySelectorAll('small')[1].textContent"),
              "デスクトップのテーマ設定に合わせ、標準ライト/ナイトブルーを切り替えます。");

    const nlohmann::json notObject = "x";
    // Each case names its change for the trace, mutates a fresh copy of the payload, and gives the
    // exact error text the native side must write into the dialog's error line.
    const struct {
        const char* what;
        std::function<void(nlohmann::json&)> change;
        const char* refusal; // null: accepted
    } cases[] = {
        {"size 9", [](auto& p) { p["editorFontSizePx"] = 9; }, "本文フォントサイズ設定が不正です。"},
        {"size 31", [](auto& p) { p["verticalPreviewFontSizePx"] = 31; }, "縦書きプレビューフォントサイズ設定が不正です。"},
        {"size 16.5", [](auto& p) { p["editorFontSizePx"] = 16.5; }, "本文フォントサイズを選択してください。"},
        {"soft lines -1", [](auto& p) { p["softSceneChangeLines"] = -1; }, "ソフトシーンチェンジ空行数設定が不正です。"},
        {"browser mode", [](auto& p) { p["postingSiteBrowserOpenMode"] = "browser"; }, "投稿/公募ブラウザー設定が不正です。"},
        {"unknown theme", [](auto& p) { p["themeMode"] = "neon"; }, "表示テーマ設定が不正です。"},
        {"no editor preset", [](auto& p) { p.erase("editorFontPreset"); }, "本文フォントを選択してください。"},
        {"memory list not an array", [](auto& p) { p["agentMemoryUpserts"] = "x"; }, "Agent Memory設定リストが不正です。"},
        {"memory not an object", [](auto& p) { p["agentMemoryUpserts"] = {1}; }, "Agent Memory設定が不正です。"},
        {"memory text not a string", [](auto& p) { p["agentMemoryUpserts"] = {{{"displayName", 5}}}; },
         "AI設定の文字列項目が不正です。"},
        {"memory id not a string", [](auto& p) { p["agentMemoryUpserts"] = {{{"memoryId", 5}}}; }, "AI設定のIDが不正です。"},
        {"memory providers", [](auto& p) { p["agentMemoryUpserts"] = {{{"targetProviders", {1}}}}; },
         "AI設定の対象providerが不正です。"},
        {"memory time", [](auto& p) { p["agentMemoryUpserts"] = {{{"createdAt", "x"}}}; }, "AI設定の数値項目が不正です。"},
        {"empty approve id", [](auto& p) { p["agentMemoryApproveIds"] = {""}; }, "Agent Memory操作IDが空です。"},
        {"reject ids not an array", [](auto& p) { p["agentMemoryRejectIds"] = 3; }, "Agent Memory操作IDリストが不正です。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The error line is cleared first, so waitError sees this case's text and not the one left
        // by the previous case.
        js("document.getElementById('editor-settings-error').textContent = ''");
        nlohmann::json payload = editorPayload();
        c.change(payload);
        sendFromPage({{"type", "modal:editor-settings:submit"}, {"payload", payload}});
        // The expected texts are narrow UTF-8 literals, hence fromUtf8.
        EXPECT_TRUE(waitError("editor-settings", QString::fromUtf8(c.refusal)));
    }
    // No case got through: every refusal came from the native checks, and no submit reached the
    // notify window.
    EXPECT_EQ(reply(WM_KOLVA_MODAL_EDITOR_SETTINGS_SUBMIT), nullptr);

    // fontPreset alone stands for the editor preset; soft lines as a text is ignored.
    nlohmann::json payload = editorPayload();
    payload.erase("editorFontPreset");
    payload["fontPreset"] = "gothic";
    payload["softSceneChangeLines"] = "5";
    // With the mode left out, the answer falls back to "external", as checked below.
    payload.erase("postingSiteBrowserOpenMode");
    // A display name with markup and a pending_approval status; the answer turns that status into
    // the pending action "remember" and assigns a non-zero memoryId, because none was sent.
    payload["agentMemoryUpserts"] = {{{"displayName", "<img src=x>"}, {"status", "pending_approval"}}};
    payload["agentMemoryApproveIds"] = {"a"};
    sendFromPage({{"type", "modal:editor-settings:submit"}, {"payload", payload}});
    ASSERT_TRUE(waitReply(WM_KOLVA_MODAL_EDITOR_SETTINGS_SUBMIT));
    const auto* answer = reply(WM_KOLVA_MODAL_EDITOR_SETTINGS_SUBMIT)->lParam.payload<KolvaEditorSettingsAnswer>();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->editorFontPreset, "gothic");
    // Neither editorPayload's 3 (overwritten here) nor the text "5" arrives: the answer holds 2.
    EXPECT_EQ(answer->softSceneChangeLines, 2u);
    EXPECT_EQ(answer->postingSiteBrowserOpenMode, "external");
    // themeMode "dark", kept from editorPayload, arrives as the numeric theme kind.
    EXPECT_EQ(answer->themeKind, static_cast<uint32_t>(KolvaThemeKind::Dark));
    ASSERT_EQ(answer->agentMemoryUpserts.size(), 1u);
    EXPECT_EQ(answer->agentMemoryUpserts[0].pendingAction, "remember");
    EXPECT_NE(answer->agentMemoryUpserts[0].memoryId, GUID{});
    EXPECT_EQ(answer->agentMemoryApproveIds, std::vector<std::string>{"a"});
    // An accepted submit closes the dialog, so the frame holds no modal token.
    EXPECT_EQ(frame->currentModalToken(), 0u);
}

TEST_F(KolvaModalViewSettingsTest, AgentWrittenMemoriesReachThePageAsTextOnly)
{
    // The memory, with HTML in its name and body, is stored before the dialog opens, so the page
    // gets it from the session.
    KolvaAgentMemory memory;
    memory.memoryId = s_newGuid();
    memory.displayName = "<img src=x onerror=\"document.title='owned'\">";
    memory.body = "<script>document.title='owned'</script>本文";
    memory.status = "active";
    memory.pendingAction = "none";
    memory.source = "ai_proposed";
    memory.createdByProvider = "codex";
    session().saveAgentMemory(memory);

    app->showEditorSettingsModal(notify->handle());
    ASSERT_TRUE(waitShown());
    // Switches to the memory page so its cards are built.
    js("document.querySelector('#settings-nav button[data-page=\"ai-memory\"]').click()");
    // textContent and value equal the raw strings, which means both were inserted as text.
    EXPECT_EQ(text("document.querySelector('#settings-memory-list .memory-card strong').textContent").toStdString(),
              memory.displayName);
    EXPECT_EQ(text("document.querySelector('#settings-memory-list .memory-card textarea').value").toStdString(), memory.body);
    // No img or script element exists in the list, and the title below stays unchanged, so neither
    // piece of markup ran.
    EXPECT_EQ(text("String(document.querySelectorAll('#settings-memory-list img, #settings-memory-list script').length)"), "0");
    EXPECT_NE(text("document.title"), "owned");
    modal->close();
}

TEST_F(KolvaModalViewSettingsTest, FontListIsAskedOncePerOpeningAndIsTheSystemList)
{
    int requests = 0;
    // Counts every message the page sends that mentions the font-list request, across both
    // openings.
    QObject::connect(modal, &KolvaWebViewBase::webMessageReceived, [&](const QString& message) {
        if (message.contains("request-font-list"))
            ++requests;
    });
    for (int opening = 1; opening <= 2; ++opening) {
        SCOPED_TRACE(opening);
        app->showEditorSettingsModal(notify->handle());
        ASSERT_TRUE(waitShown());
        // Picks the custom preset, focuses both family fields and presses the load button: three
        // chances to ask, yet the count may rise by only one per opening.
        js("document.querySelector('#settings-nav button[data-page=\"editor-font\"]').click();"
           "document.querySelector('input[name=\"editor-font-preset\"][value=\"custom\"]').click();"
           "document.getElementById('settings-editor-font-family').focus();"
           "document.getElementById('settings-fixed-font-family').focus();"
           "document.querySelector('.settings-load-fonts').click();");
        // Waits for the status line that ends with the loaded-fonts text.
        ASSERT_TRUE(s_waitFor([&] {
            return text("document.getElementById('settings-editor-font-status').textContent").endsWith("個のフォントを読み込みました。");
        }));
        // Any further request the page sent has been handled by now.
        ASSERT_TRUE(s_settlePage(modal));
        // requests equals the opening number, so the second opening asks again instead of reusing
        // the first opening's list.
        EXPECT_EQ(requests, opening);
        const std::vector<std::string> families = app->listFontFamilies();
        // slice(1) skips the first option of the UI font list; the remaining values, joined by
        // newlines, must equal the system list in the same order.
        const QString shown = text("[...document.querySelectorAll('#settings-ui-font-family option')].slice(1)"
                                   ".map(o => o.value).join('\\n')");
        std::string expected;
        for (const std::string& family : families)
            expected += (expected.empty() ? "" : "\n") + family;
        EXPECT_EQ(shown.toStdString(), expected);
        // Cancel closes the dialog, so the next opening starts with no modal token.
        sendFromPage({{"type", "modal:editor-settings:cancel"}});
        ASSERT_TRUE(s_waitFor([&] { return frame->currentModalToken() == 0; }));
    }
    EXPECT_NE(reply(WM_KOLVA_MODAL_EDITOR_SETTINGS_CANCEL), nullptr);
}

TEST_F(KolvaModalViewSettingsTest, WorkDeadlineCrossesTheTimeZoneBothWays)
{
    // Tokyo time on the page; the program keeps UTC ticks.
    const Work work = makeWork("長編");
    // 2026-01-01T00:00:00Z is stored as UTC ticks; in Tokyo (UTC+9) that is 2026-01-01T09:00:00,
    // which the field must show.
    const int64_t midnightUtc = s_iso8601ToFileTime("2026-01-01T00:00:00Z");
    KolvaWorkSettings stored = session().loadWorkSettings(work.works);
    stored.targetDeadlineAt = midnightUtc;
    session().saveWorkSettings(work.works, stored);

    app->showWorkSettingsModal(work.works, notify->handle());
    ASSERT_TRUE(waitShown());
    EXPECT_EQ(text("document.getElementById('work-settings-title').textContent"), "長編");
    EXPECT_EQ(text("document.getElementById('work-settings-deadline').value"), "2026-01-01T09:00:00");

    // Natively refused: a fractional goal, an unknown state, soft lines out of range.
    const nlohmann::json good = {{"allowAi", true}, {"goalChars", 100000}, {"targetDeadlineIso", nullptr},
                                 {"author", ""}, {"sceneChangeMarker", ""}, {"softSceneChangeLines", 2},
                                 {"manuscriptState", "review"}};
    // Each entry patches the good payload; nullptr accepts any error text, because an impossible
    // date such as February 30 only has to be refused.
    const std::pair<nlohmann::json, const char*> refusals[] = {
        {{{"goalChars", 1.5}}, "目標文字数を指定してください。"},
        {{{"manuscriptState", "published"}}, "作品状態設定が不正です。"},
        {{{"softSceneChangeLines", -1}}, "ソフトシーンチェンジ空行数設定が不正です。"},
        {{{"targetDeadlineIso", "2026-02-30T00:00:00Z"}}, nullptr},
    };
    for (const auto& [change, refusal] : refusals) {
        SCOPED_TRACE(change.dump());
        js("document.getElementById('work-settings-error').textContent = ''");
        nlohmann::json payload = good;
        // update overwrites only the keys present in the change, leaving the rest of the good
        // payload.
        payload.update(change);
        sendFromPage({{"type", "modal:work-settings:submit"}, {"payload", payload}});
        if (refusal)
            EXPECT_TRUE(waitError("work-settings", QString::fromUtf8(refusal)));
        else
            EXPECT_TRUE(s_waitFor([&] { return !errorLine("work-settings").isEmpty(); }));
    }
    // None of the four patched payloads reached the notify window.
    EXPECT_EQ(reply(WM_KOLVA_MODAL_WORK_SETTINGS_SUBMIT), nullptr);

    // The user's own OK with the field as shown.
    js("document.getElementById('work-settings-goal').value = '';"
       "document.getElementById('work-settings-submit').click();");
    ASSERT_TRUE(waitReply(WM_KOLVA_MODAL_WORK_SETTINGS_SUBMIT));
    const auto* answer = reply(WM_KOLVA_MODAL_WORK_SETTINGS_SUBMIT)->lParam.payload<KolvaWorkSettingsAnswer>();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->workNodeIndex, work.works);
    // The untouched deadline field converts back to exactly the stored midnight UTC, and the
    // emptied goal field arrives as goalChars 0.
    EXPECT_EQ(answer->settings.targetDeadlineAt, midnightUtc);
    EXPECT_EQ(answer->settings.goalChars, 0);
    // The answer carries the zero GUID as workNodeId.
    EXPECT_EQ(answer->settings.workNodeId, GUID{});

    // Not a work: the refusal after the cancel reply.
    app->showWorkSettingsModal(work.revision, notify->handle());
    // A revision node is refused: the cancel reply comes first, and then the error text is shown
    // through the recorded dialogs.
    EXPECT_TRUE(waitReply(WM_KOLVA_MODAL_WORK_SETTINGS_CANCEL));
    EXPECT_EQ(dialogs.texts().back(), "作品設定は作品エンティティで開いてください。");
}

TEST(KolvaDeadlineTextTest, FieldsOutOfRangeAreRefusedNotRolledOver)
{
    // Zero and negative tick counts have no text: both give the empty string.
    EXPECT_EQ(s_fileTimeToIso8601(0), "");
    EXPECT_EQ(s_fileTimeToIso8601(-5), "");
    // 1767225600 seconds is 20454 days (56 years, 14 of them leap years, times 365 plus 14) after
    // 1970-01-01, which is 2026-01-01T00:00:00Z.
    EXPECT_EQ(s_fileTimeToIso8601(s_fileTimeFromUnixSeconds(1767225600)), "2026-01-01T00:00:00Z");
    // Fractional seconds of zero parse to the same instant as the whole second.
    EXPECT_EQ(s_iso8601ToFileTime("2026-01-01T00:00:00.000Z"), s_fileTimeFromUnixSeconds(1767225600));
    // 29 February of the leap year 2024 round-trips unchanged.
    EXPECT_EQ(s_fileTimeToIso8601(s_iso8601ToFileTime("2024-02-29T23:59:59Z")), "2024-02-29T23:59:59Z");
    // A text without Z is read as UTC: it comes back with Z added, one second into 1601.
    EXPECT_EQ(s_fileTimeToIso8601(s_iso8601ToFileTime("1601-01-01T00:00:01")), "1601-01-01T00:00:01Z");
    // Each bad text has one field out of range, and the parser throws instead of rolling over:
    // 2026-04-31 does not become 1 May, and 2026-02-29 fails because 2026 is not a leap year.
    for (const char* bad : {"2026-13-01T00:00:00Z", "2026-04-31T00:00:00Z", "2026-02-29T00:00:00Z",
                            "2026-01-01T24:00:00Z", "2026-01-01T00:60:00Z", "2026-01-01T00:00:60Z",
                            "1600-12-31T23:59:59Z", "2026-00-10T00:00:00Z", "2026-01-00T00:00:00Z"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(s_iso8601ToFileTime(bad), std::runtime_error);
    }
    // A date without a time is a format error, and the exception carries the user-facing message.
    try {
        s_iso8601ToFileTime("2026-01-01");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "日時の形式が不正です。");
    }
}

} // namespace
