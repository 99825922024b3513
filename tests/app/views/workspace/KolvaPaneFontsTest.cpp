// The fonts chosen in 設定 reach every page of both panes in the running application: the
// title strips write in the body family, and the metadata, posting-site and contest pages
// take the body family and the fixed family the user chose.
#include "KolvaMainFrame.h"
#include "KolvaWindowMessages.h"
#include "app/KolvaRunningAppTest.h"
#include "app/KolvaWebTestSupport.h"
#include "app/views/workspace/KolvaWorkspaceTestSupport.h"
#include "views/posting/KolvaKoboView.h"
#include "views/posting/KolvaPostingSiteView.h"
#include "views/sidebar/KolvaSidebarView.h"
#include "views/title/KolvaTitleEditView.h"
#include "views/workspace/KolvaMainView.h"
#include "views/workspace/KolvaMetaView.h"
#include "views/workspace/KolvaSideView.h"
#include "webview/KolvaModalRecords.h"

#include "model/outline/KolvaFixedNodeId.h"

#include <gtest/gtest.h>

#include <QWebEnginePage>
#include <QWebEngineView>

namespace fs = std::filesystem;

namespace {

// Keeps recording dialogs alive through each test, so any message box raised can be checked; the
// test below expects none.
class KolvaPaneFontsTest : public KolvaRunningAppTest {
protected:
    KolvaRecordingDialogs dialogs;
};

// The value of a CSS variable on the page's root element, as the engine computes it.
std::string s_cssVariable(KolvaWebViewBase* view, const std::string& name)
{
    // Returns a marker text instead of failing when the view or its page is missing, so the waits
    // below keep polling and the failure message shows why.
    if (!view || !view->webView())
        return "(no page)";
    // Computed custom properties keep the blanks written after the colon, hence the trim.
    return s_runJavaScript(view->webView()->page(),
                           QString::fromStdString("getComputedStyle(document.documentElement).getPropertyValue('" +
                                                  name + "').trim()"))
        .toString()
        .toStdString();
}

TEST_F(KolvaPaneFontsTest, FontsChosenInTheSettingsReachTheTitleMetadataPostingAndContestPages)
{
    startApp();
    ASSERT_FALSE(HasFatalFailure());
    const fs::path folder = root() / "vaults" / "書体";
    openVault(folder);
    ASSERT_FALSE(HasFatalFailure());
    KolvaOutlineState& outline = *app->session()->outlineState();

    KolvaEditorSettingsAnswer answer;
    answer.editorFontPreset = "custom";
    answer.editorFontFamily = "Noto Serif CJK JP";
    answer.fixedFontFamily = "Noto Sans Mono CJK JP";
    answer.verticalPreviewFontPreset = "mincho";
    answer.uiFontPreset = "default";
    answer.editorFontSizePx = 20;
    // Submits the answer the settings dialog would send, through the sidebar's message queue, and
    // then waits until the fixed family shows up in the session settings.
    frame->sidebarView()->postMessage(WM_KOLVA_MODAL_EDITOR_SETTINGS_SUBMIT, 0,
                                      KolvaMessageParam::make<KolvaEditorSettingsAnswer>(answer));
    ASSERT_TRUE(s_waitFor([&] { return app->session()->getSetting("kolva.editor.fixedFontFamily") == answer.fixedFontFamily; }));
    // The streamed text is evaluated only when the expectation fails, so front() is read only when
    // a dialog was recorded.
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.texts().front();

    // The body family must match exactly, serif fallback included; the fixed family is checked by
    // prefix only, so the fallbacks after it are not pinned.
    const std::string body = "\"Noto Serif CJK JP\", serif";
    const std::string fixedStart = "\"Noto Sans Mono CJK JP\"";
    // The static_cast lets the same checks run over the side pane through the KolvaMainView
    // interface.
    for (KolvaMainView* pane : {frame->mainView(), static_cast<KolvaMainView*>(frame->sideView())}) {
        SCOPED_TRACE(pane == frame->mainView() ? "main pane" : "side pane");
        std::string seen;
        // seen is assigned inside the predicate, so a timeout reports the last value read.
        EXPECT_TRUE(s_waitFor([&] { return (seen = s_cssVariable(pane->titleEditView(), "--editor-font")) == body; }))
            << "title strip: " << seen;
        EXPECT_TRUE(s_waitFor([&] { return (seen = s_cssVariable(pane->metaView(), "--ui-font")) == body; }))
            << "metadata: " << seen;
        EXPECT_TRUE(s_waitFor([&] { return (seen = s_cssVariable(pane->metaView(), "--fixed-font")).rfind(fixedStart, 0) == 0; }))
            << "metadata fixed: " << seen;
    }

    // The posting-site and contest pages of the main pane, shown on their roots.
    KolvaMainView* main = frame->mainView();
    // Selecting the posting-site root and then the contest root shows each page on its root before
    // both are read through the pane's getters.
    ASSERT_TRUE(main->selectNode(outline.indexOf(KolvaFixedNodeId::PostingSiteRoot)));
    ASSERT_TRUE(main->selectNode(outline.indexOf(KolvaFixedNodeId::KoboRoot)));
    for (KolvaWebViewBase* page : {static_cast<KolvaWebViewBase*>(main->postingSiteView()),
                                   static_cast<KolvaWebViewBase*>(main->koboView())}) {
        SCOPED_TRACE(page == main->koboView() ? "contest page" : "posting-site page");
        // Waits for each page to load before reading its computed styles.
        ASSERT_TRUE(s_waitFor([&] { return page->isPageReady(); }));
        std::string seen;
        EXPECT_TRUE(s_waitFor([&] { return (seen = s_cssVariable(page, "--ui-font")) == body; })) << seen;
        EXPECT_TRUE(s_waitFor([&] { return (seen = s_cssVariable(page, "--fixed-font")).rfind(fixedStart, 0) == 0; })) << seen;
    }
}

} // namespace
