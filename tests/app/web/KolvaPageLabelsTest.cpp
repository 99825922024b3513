// The pages' labels at the window's start size (1280×900), as the running application shows
// them: no button and no table header breaks onto a second line, on any page of the window —
// the launcher, both panes with their node pages and tool tabs, the dialogs — among them the
// side pane's conflict bar (反映, 現在の編集内容を保持) and the welcome guide's table (手順).
#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "app/KolvaRunningAppTest.h"
#include "app/KolvaWebTestSupport.h"
#include "views/editor/KolvaEditorView.h"
#include "views/editor/KolvaVerticalPreviewView.h"
#include "views/manuscript/KolvaManuscriptOutputView.h"
#include "views/manuscript/KolvaProofreadingView.h"
#include "views/metrics/KolvaManuscrptsMetricsView.h"
#include "views/posting/KolvaKoboView.h"
#include "views/posting/KolvaPostingSiteView.h"
#include "views/posting/KolvaPublicationSearchView.h"
#include "views/search/KolvaSearchView.h"
#include "views/title/KolvaTitleEditView.h"
#include "views/workspace/KolvaMainView.h"
#include "views/workspace/KolvaMetaView.h"
#include "views/workspace/KolvaSideView.h"
#include "views/workspace/KolvaSideViewHeader.h"
#include "webview/KolvaLauncerView.h"
#include "webview/KolvaModalView.h"

#include "model/outline/KolvaFixedNodeId.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaGuid.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <QWebEngineView>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace {

// Every shown button and table header of the page with its text and the number of lines it
// takes: the line boxes of its text, those side by side counted once.
constexpr const char* kLabelLines = R"((() => {
  const shown = (e) => {
    const r = e.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden';
  };
  const lines = (e) => {
    const range = document.createRange();
    range.selectNodeContents(e);
    const rects = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0).sort((a, b) => a.top - b.top);
    let count = 0;
    let bottom = -Infinity;
    for (const r of rects) {
      if (r.top >= bottom - 1) {
        count += 1;
        bottom = r.bottom;
      } else {
        bottom = Math.max(bottom, r.bottom);
      }
    }
    return count;
  };
  return JSON.stringify([...document.querySelectorAll('button, th')]
    .filter((e) => shown(e) && e.textContent.trim())
    .map((e) => [e.textContent.trim(), lines(e)]));
})())";

class KolvaPageLabelsTest : public KolvaRunningAppTest {
protected:
    uint32_t addNode(uint32_t parent, uint32_t kind, const std::string& name)
    {
        return app->session()->appendChild(parent, KolvaOutlineNodeData(KolvaNodeType::User, kind, s_newGuid(), false, name));
    }
    uint32_t fixedNode(const GUID& id) { return app->session()->outlineState()->indexOf(id); }
    static std::string says(KolvaWebViewBase* view, const std::string& script)
    {
        return s_runJavaScript(view->webView()->page(), QString::fromStdString(script)).toString().toStdString();
    }
    // The page's labels once it has drawn what it shows now; each one that takes more than one
    // line fails, named with the page.
    void expectOneLineLabels(KolvaWebViewBase* view, const std::string& what)
    {
        ASSERT_NE(view, nullptr) << what;
        ASSERT_TRUE(view->isVisible()) << what;
        ASSERT_TRUE(s_pageFramesPassed(view->webView()->page(), 2)) << what;
        const nlohmann::json labels = nlohmann::json::parse(says(view, kLabelLines));
        for (const nlohmann::json& label : labels) {
            const std::string text = label[0].get<std::string>();
            const int lines = label[1].get<int>();
            EXPECT_LE(lines, 1) << what << ": 「" << text << "」 takes " << lines << " lines";
            measured[text] = std::max(measured[text], lines);
        }
    }

    KolvaRecordingDialogs dialogs;
    // Every label measured, with the most lines it took.
    std::map<std::string, int> measured;
};

} // namespace

TEST_F(KolvaPageLabelsTest, NoButtonOrTableHeaderBreaksAtTheStartSize)
{
    startApp();
    ASSERT_EQ(frame->size(), QSize(1280, 900));
    expectOneLineLabels(frame->launcherView(), "the launcher");
    openVault(root() / "vaults" / "見出し");
    ASSERT_EQ(frame->size(), QSize(1280, 900));
    KolvaMainView* main = frame->mainView();
    KolvaSideView* side = frame->sideView();

    // A new vault opens on the welcome guide, whose table starts with 手順.
    KolvaEditorView* mainEditor = main->editorView();
    ASSERT_TRUE(s_waitFor([&] {
        return says(mainEditor, "String([...document.querySelectorAll('#system-preview-root th')].some((t) => t.textContent === '手順'))") ==
               "true";
    }));
    expectOneLineLabels(mainEditor, "the welcome guide");
    expectOneLineLabels(main->titleEditView(), "the title strip");
    expectOneLineLabels(main->metaView(), "the node information");

    // The same note in both panes: the main pane types first and holds it, the side pane types
    // too, and the main pane's save brings the side pane's conflict bar.
    const uint32_t generic = fixedNode(KolvaFixedNodeId::GenericRoot);
    const uint32_t note = addNode(generic, KolvaNodeKind::Generic, "覚え書き");
    ASSERT_TRUE(main->selectNode(note));
    side->setDisplayMode(KolvaViewStateDisplayMode::All);
    ASSERT_TRUE(side->selectNode(note));
    KolvaEditorView* sideEditor = side->editorView();
    for (KolvaEditorView* editor : {mainEditor, sideEditor}) {
        ASSERT_TRUE(s_waitFor([&] { return editor->currentNodeIndex() == note && editor->pageConfigured(); }));
    }
    const auto type = [&](KolvaEditorView* editor, const char* text) {
        says(editor, std::string("(() => { const v = window.kolvaEditorView; v.dispatch({changes: {from: v.state.doc.length, insert: '") +
                         text + "'}, userEvent: 'input.type'}); return 1; })()");
    };
    type(mainEditor, "主の本文。");
    ASSERT_TRUE(s_waitFor([&] { return app->session()->nodeEditRegistry().isOwner(mainEditor, note); }));
    ASSERT_TRUE(s_waitFor([&] { return says(sideEditor, "document.getElementById('editor-save-state').textContent") == "別ビューで編集中"; }));
    type(sideEditor, "側の本文。");
    KolvaRecordingWindow saved(app.get());
    ASSERT_TRUE(mainEditor->saveIfDirty(1, saved.handle()));
    ASSERT_TRUE(s_waitFor([&] {
        return says(sideEditor, "String(!(document.getElementById('editor-conflict-bar') || {hidden: true}).hidden)") == "true";
    }));
    expectOneLineLabels(sideEditor, "the side pane's conflict bar");

    // The contest and posting-site pages.
    ASSERT_TRUE(main->selectNode(addNode(fixedNode(KolvaFixedNodeId::KoboRoot), KolvaNodeKind::Kobo, "新人賞")));
    ASSERT_TRUE(s_waitFor([&] { return says(main->koboView(), "String(document.querySelectorAll('button').length > 0)") == "true"; }));
    expectOneLineLabels(main->koboView(), "the contest page");
    ASSERT_TRUE(main->selectNode(addNode(fixedNode(KolvaFixedNodeId::PostingSiteRoot), KolvaNodeKind::PostingSite, "小説サイト")));
    ASSERT_TRUE(s_waitFor([&] { return says(main->postingSiteView(), "String(document.querySelectorAll('button').length > 0)") == "true"; }));
    expectOneLineLabels(main->postingSiteView(), "the posting-site page");

    // The side pane's tool tabs, on a manuscript of a work: the metrics show their tables.
    const uint32_t works = addNode(fixedNode(KolvaFixedNodeId::WorksRoot), KolvaNodeKind::Works, "物語");
    uint32_t manuscripts = works;
    while (app->session()->outlineState()->getNode(manuscripts).kind() != KolvaNodeKind::ManuscriptsRoot)
        ++manuscripts;
    const uint32_t episode = addNode(manuscripts, KolvaNodeKind::Manuscript, "第一話");
    app->session()->saveDocument(app->session()->outlineState()->getNode(episode).m_data.m_nodeId,
                                 "「おはよう」\n朝が来た。", 10);
    ASSERT_TRUE(main->selectNode(episode));
    const struct {
        const char* what;
        uint32_t tab;
        KolvaWebViewBase* view;
        const char* shown;
    } tools[] = {
        {"the vertical preview", 6, side->verticalPreviewView(), "true"},
        {"the full-text search", 1, side->searchView(), "true"},
        {"the posting search", 2, side->publicationSearchView(), "true"},
        {"the metrics", 3, side->metricsView(), "document.querySelectorAll('th').length > 2"},
        {"the proofreading", 4, side->proofreadingView(), "true"},
        {"the manuscript output", 7, side->manuscriptOutputView(), "document.querySelectorAll('.target-row').length > 0"},
    };
    for (const auto& tool : tools) {
        side->tabStrip()->selectTab(tool.tab);
        ASSERT_TRUE(s_waitFor([&] { return says(tool.view, std::string("String(") + tool.shown + ")") == "true"; })) << tool.what;
        expectOneLineLabels(tool.view, tool.what);
    }

    // A dialog with many buttons.
    app->showEditorSettingsModal(0);
    ASSERT_TRUE(s_waitFor([&] { return frame->modalView()->isVisible(); }));
    expectOneLineLabels(frame->modalView(), "the editor settings");

    for (const char* named : {"反映", "現在の編集内容を保持", "手順"}) {
        ASSERT_TRUE(measured.count(named)) << named << " was never measured";
        EXPECT_EQ(measured[named], 1) << named;
    }
}
