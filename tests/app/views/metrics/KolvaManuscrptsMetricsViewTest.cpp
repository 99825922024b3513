// The metrics tab in the running application: F4 measures the main pane's revision behind
// the progress modal, saves during a run collapse into one re-run, a hidden tab measures
// nothing, a run nobody asked for reports its failure on the page, a save while idle posts
// the manuscript's change, and closing the vault waits for the worker.
#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "app/KolvaRunningAppTest.h"
#include "app/KolvaWebTestSupport.h"
#include "views/metrics/KolvaManuscrptsMetricsView.h"
#include "views/workspace/KolvaMainView.h"
#include "views/workspace/KolvaSideView.h"
#include "views/workspace/KolvaSideViewHeader.h"
#include "webview/KolvaModalView.h"

#include "core/KolvaGuidText.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "model/records/KolvaDocument.h"
#include "platform/KolvaTime.h"
#include "store/session/KolvaChangeFlags.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaOutlineBuilder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QWebEngineView>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using K = KolvaNodeKind::Value;

class KolvaManuscrptsMetricsViewTest : public KolvaRunningAppTest {
protected:

    // The running application with a vault holding one work: a manuscript under the root
    // and one in a folder.
    void openWorkspace()
    {
        startApp();
        if (HasFatalFailure())
            return;
        openVault(root() / "vault");
        if (HasFatalFailure())
            return;
        side = frame->sideView();
        view = side->metricsView();
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(s_waitFor([&] { return view->isPageReady(); }));
        QObject::connect(view, &KolvaManuscrptsMetricsView::webMessagePosted,
                         [this](const QString& text) { posted.push_back(json::parse(text.toStdString())); });

        const uint32_t worksRoot = outline().indexOf(outline().worksRootNode().m_data.m_nodeId);
        work = append(worksRoot, K::Works, "計測作品");
        revision = firstOfKind(work, K::Revision);
        manuscriptsRoot = firstOfKind(revision, K::ManuscriptsRoot);
        first = append(manuscriptsRoot, K::Manuscript, "第一話");
        folder1 = append(manuscriptsRoot, K::ManuscriptsFolder, "第一部");
        second = append(folder1, K::Manuscript, "第二話");
        session().saveDocument(idOf(first), "地の文。\n「台詞」\n", 7);
        session().saveDocument(idOf(second), "「はじめまして」\n", 9);
    }

    KolvaWorkspaceSession& session() { return *app->session(); }
    KolvaOutlineState& outline() { return *session().outlineState(); }
    GUID idOf(uint32_t index) { return outline().getNode(index).m_data.m_nodeId; }
    uint32_t append(uint32_t parent, uint32_t kind, const std::string& name)
    {
        return session().appendChild(parent, KolvaOutlineNodeData(KolvaNodeType::User, kind, s_newGuid(), false, name));
    }
    uint32_t firstOfKind(uint32_t parent, uint32_t kind)
    {
        const KolvaOutlineNode node = outline().getNode(parent);
        for (uint32_t child : node.children()) {
            if (outline().getNode(child).kind() == kind)
                return child;
            const uint32_t below = firstOfKind(child, kind);
            if (below != kNoNodeIndex)
                return below;
        }
        return kNoNodeIndex;
    }
    bool pressF4() { return app->handleHotKey(Qt::Key_F4, false, false, false); }
    bool idle() const { return !view->isWorkerRunning() && !view->hasQueuedRun(); }
    size_t postedOfType(const std::string& type) const
    {
        size_t n = 0;
        for (const json& message : posted)
            n += message.value("type", "") == type ? 1 : 0;
        return n;
    }
    std::string js(const std::string& script)
    {
        return s_runJavaScript(view->webView()->page(), QString::fromStdString(script)).toString().toStdString();
    }
    // Shows the tab with the first manuscript current and waits for its picture.
    void showMetricsOfFirst()
    {
        ASSERT_TRUE(frame->mainView()->selectNode(first));
        const size_t before = postedOfType("metrics:update");
        ASSERT_TRUE(pressF4());
        ASSERT_TRUE(s_waitFor([&] { return postedOfType("metrics:update") > before && idle(); }));
    }

    KolvaRecordingDialogs dialogs;
    KolvaSideView* side = nullptr;
    KolvaManuscrptsMetricsView* view = nullptr;
    std::vector<json> posted;
    uint32_t work = kNoNodeIndex, revision = kNoNodeIndex, manuscriptsRoot = kNoNodeIndex;
    uint32_t first = kNoNodeIndex, folder1 = kNoNodeIndex, second = kNoNodeIndex;
};

} // namespace

TEST_F(KolvaManuscrptsMetricsViewTest, F4MeasuresTheMainPanesRevisionBehindTheModalAndThePageShowsIt)
{
    openWorkspace();
    ASSERT_TRUE(frame->mainView()->selectNode(second));
    bool modalSeen = false;
    QObject::connect(view, &KolvaManuscrptsMetricsView::webMessagePosted, [&](const QString&) {
        modalSeen = modalSeen || (view->progressToken() != 0 && frame->currentModalToken() == view->progressToken());
    });
    ASSERT_TRUE(pressF4());
    EXPECT_EQ(side->tabStrip()->selectedTab(), 3u);
    EXPECT_TRUE(side->metricsActive());
    EXPECT_TRUE(view->isVisible());
    ASSERT_TRUE(s_waitFor([&] { return postedOfType("metrics:update") == 1 && idle(); }));
    EXPECT_TRUE(modalSeen) << "the user's request shows the progress modal until the result is posted";
    EXPECT_EQ(view->progressToken(), 0u);
    EXPECT_EQ(frame->currentModalToken(), 0u);
    EXPECT_TRUE(dialogs.texts().empty()) << dialogs.texts().front();

    const json& update = posted.back();
    EXPECT_EQ(update["title"], outline().getNode(manuscriptsRoot).name().str());
    EXPECT_EQ(update["summary"]["totalCharCount"], 16);
    EXPECT_EQ(update["manuscripts"].size(), 3u);
    EXPECT_EQ(view->shownRoot(), manuscriptsRoot);
    ASSERT_TRUE(s_waitFor([&] { return js("document.querySelector('.metrics-title')?.textContent ?? ''") != ""; }));
    EXPECT_EQ(js("document.querySelector('.metrics-title').textContent"), outline().getNode(manuscriptsRoot).name());
    EXPECT_EQ(js("[...document.querySelectorAll('.metrics-manuscript-table tbody tr')].map((tr) => tr.firstChild.textContent).join(',')"),
              "第二話,第一部,第一話");

    // Another node of the same revision changes nothing; a node outside every revision
    // shows the empty state.
    const uint64_t starts = view->workerStartCount();
    ASSERT_TRUE(frame->mainView()->selectNode(first));
    EXPECT_EQ(view->workerStartCount(), starts);
    ASSERT_TRUE(frame->mainView()->selectNode(outline().indexOf(outline().genericRootNode().m_data.m_nodeId)));
    ASSERT_EQ(postedOfType("metrics:empty"), 1u);
    EXPECT_EQ(posted.back()["message"], "リビジョンの外では計測できません。");
    EXPECT_EQ(view->workerStartCount(), starts);
    ASSERT_TRUE(s_waitFor([&] { return js("document.getElementById('metrics-status').textContent") == "リビジョンの外では計測できません。"; }));
    EXPECT_EQ(js("String(document.getElementById('metrics-content').hidden)"), "true");
}

TEST_F(KolvaManuscrptsMetricsViewTest, SavesDuringARunCollapseIntoOneReRunAndF4KeepsTheModalUntilItPosts)
{
    openWorkspace();
    showMetricsOfFirst();
    const uint64_t starts = view->workerStartCount();
    const size_t updates = postedOfType("metrics:update");
    std::vector<uint64_t> modalAtPost;
    QObject::connect(view, &KolvaManuscrptsMetricsView::webMessagePosted, [&](const QString&) {
        modalAtPost.push_back(frame->currentModalToken());
    });

    {
        // The UI thread holds the session's bulk: the worker waits at its own begin.
        KolvaBulkPersistenceGuard hold = session().beginBulk();
        // A silent run, as a save's notice starts it while the tab is shown.
        session().notifyOutlineChanged(KolvaChangeFlags::Attributes);
        ASSERT_TRUE(view->isWorkerRunning());
        EXPECT_EQ(view->progressToken(), 0u) << "nobody asked: no modal";
        for (int i = 0; i < 3; ++i)
            view->onManuscriptSaved(second);
        EXPECT_TRUE(view->hasQueuedRun());
        EXPECT_EQ(view->workerStartCount(), starts + 1);
        // F4 while the silent run waits: the modal opens at once.
        ASSERT_TRUE(pressF4());
        EXPECT_NE(view->progressToken(), 0u);
        EXPECT_EQ(frame->currentModalToken(), view->progressToken());
        hold.commit();
    }
    ASSERT_TRUE(s_waitFor([&] { return idle() && postedOfType("metrics:update") == updates + 1; }));
    EXPECT_EQ(view->workerStartCount(), starts + 2) << "three saves and F4 during one run give one re-run";
    // Both runs' workers are done: what they posted has been delivered.
    ASSERT_TRUE(s_postedEventsDelivered());
    EXPECT_EQ(postedOfType("metrics:update"), updates + 1) << "the stale first result is never posted";
    ASSERT_EQ(modalAtPost.size(), 1u);
    EXPECT_NE(modalAtPost.front(), 0u) << "the modal stays up until the re-run's result is posted";
    EXPECT_EQ(frame->currentModalToken(), 0u);
    EXPECT_EQ(postedOfType("metrics:manuscript-updated"), 0u);
    EXPECT_TRUE(dialogs.texts().empty()) << dialogs.texts().front();
}

TEST_F(KolvaManuscrptsMetricsViewTest, AHiddenTabMeasuresNothingAndAnIdleSavePostsTheDelta)
{
    openWorkspace();
    showMetricsOfFirst();

    // A save while nothing runs: the manuscript's change goes to the page at once.
    {
        KolvaBulkPersistenceGuard bulk = session().beginBulk();
        KolvaDocument document = session().fetchDocument(idOf(second));
        document.nodeId = idOf(second);
        document.charCount = 30;
        const int64_t end = s_fileTimeNow();
        document.writeBeginAt = end - 30 * 600000000LL;
        document.writeEndAt = end;
        session().storeDocument(static_cast<uint32_t>(KolvaDocumentStoreKind::BodyWithWritePeriod), document,
                                idOf(second), *document.writeBeginAt, end);
        bulk.commit();
    }
    const uint64_t starts = view->workerStartCount();
    view->onManuscriptSaved(second);
    ASSERT_EQ(postedOfType("metrics:manuscript-updated"), 1u);
    EXPECT_EQ(view->workerStartCount(), starts);
    EXPECT_EQ(posted.back()["nodeId"], s_guidToString(idOf(second)));
    EXPECT_EQ(posted.back()["charCount"], 30);
    EXPECT_EQ(posted.back()["simpleWorkMinutes"], 30);
    ASSERT_TRUE(s_waitFor([&] { return js("document.querySelector('.metrics-summary-table tr:nth-child(4) td').textContent") == "37文字"; }));
    // A node of no revision, or no manuscript, posts nothing.
    view->onManuscriptSaved(folder1);
    view->onManuscriptSaved(outline().indexOf(outline().genericRootNode().m_data.m_nodeId));
    EXPECT_EQ(postedOfType("metrics:manuscript-updated"), 1u);

    // Back on the tree tab, Attributes notices measure nothing; showing the tab measures.
    side->showTreeTab();
    EXPECT_FALSE(view->isVisible());
    session().notifyOutlineChanged(KolvaChangeFlags::Attributes);
    session().saveDocument(idOf(first), "本文", 2);
    // What the notices set going was posted before this.
    ASSERT_TRUE(s_postedEventsDelivered());
    EXPECT_EQ(view->workerStartCount(), starts);
    const size_t updates = postedOfType("metrics:update");
    ASSERT_TRUE(pressF4());
    EXPECT_EQ(view->workerStartCount(), starts + 1);
    ASSERT_TRUE(s_waitFor([&] { return idle() && postedOfType("metrics:update") == updates + 1; }));
    EXPECT_EQ(posted.back()["summary"]["totalCharCount"], 32);
}

TEST_F(KolvaManuscrptsMetricsViewTest, ARunNobodyAskedForShowsItsFailureOnThePageAndF4ShowsTheBox)
{
    openWorkspace();
    showMetricsOfFirst();
    // A manuscript under a manuscript: the batch read never lists it, so the walk cannot
    // find its row.
    const uint32_t nested = s_appendTestNode(outline(), first, K::Manuscript, "入れ子");
    outline().recomputeMetricsFrom(nested, nested);
    const std::string failure = "原稿メトリクス一括取得の原稿行が見つかりません。";

    session().notifyOutlineChanged(KolvaChangeFlags::Attributes);
    ASSERT_TRUE(s_waitFor([&] { return idle() && postedOfType("metrics:empty") == 1; }));
    EXPECT_EQ(posted.back()["message"], failure);
    EXPECT_TRUE(dialogs.texts().empty()) << "a silent run's failure is no box: " << dialogs.texts().front();
    ASSERT_TRUE(s_waitFor([&] { return js("document.getElementById('metrics-status').textContent") == failure; }));

    ASSERT_TRUE(pressF4());
    ASSERT_TRUE(s_waitFor([&] { return idle() && !dialogs.texts().empty(); }));
    EXPECT_EQ(dialogs.texts(), std::vector<std::string>{failure});
    EXPECT_EQ(frame->currentModalToken(), 0u);
    EXPECT_EQ(view->progressToken(), 0u);
}

TEST_F(KolvaManuscrptsMetricsViewTest, ClosingTheVaultWaitsForTheWorkerAndDropsItsResult)
{
    openWorkspace();
    showMetricsOfFirst();
    const size_t updates = postedOfType("metrics:update");
    {
        KolvaBulkPersistenceGuard hold = session().beginBulk();
        session().notifyOutlineChanged(KolvaChangeFlags::Attributes);
        ASSERT_TRUE(view->isWorkerRunning());
        hold.commit();
    }
    // The close joins the worker before the session goes; its result, already on its
    // way, never reaches the page.
    app->closeVault();
    EXPECT_FALSE(view->isWorkerRunning());
    EXPECT_EQ(app->session(), nullptr);
    // The joined worker's result, posted before the close, has been delivered.
    ASSERT_TRUE(s_postedEventsDelivered());
    EXPECT_EQ(postedOfType("metrics:update"), updates);
    EXPECT_EQ(view->shownRoot(), KolvaManuscrptsMetricsView::kNoRoot);
    EXPECT_TRUE(dialogs.texts().empty()) << dialogs.texts().front();
}
