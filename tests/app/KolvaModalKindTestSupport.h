// The fixture of the dialog kinds' tests: the real program object with its frame and modal
// page, a real vault on disk with a work, two universes and a linked one, the test window
// that receives the answers, and helpers that drive the page as a user would.
#pragma once

#include "KolvaApp.h"
#include "KolvaAppTestSupport.h"
#include "KolvaMainFrame.h"
#include "KolvaWebTestSupport.h"
#include "KolvaWindowMessages.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaGuid.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "webview/KolvaModalView.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

class KolvaModalKindTest : public KolvaAppTest {
protected:
    using K = KolvaNodeKind::Value;

    void SetUp() override
    {
        KolvaAppTest::SetUp();
        app = KolvaApp::create();
        app->initialize();
        ASSERT_TRUE(s_waitFor([&] { return app->mainWindowShown(); }));
        frame = app->mainFrame();
        modal = frame->modalView();
        ASSERT_TRUE(modal && modal->isPageReady());
        notify = std::make_unique<KolvaRecordingWindow>(app.get());
        vaultFolder = root() / "vault";
        std::filesystem::create_directories(vaultFolder);
        app->installSession(KolvaWorkspaceSession::open(vaultFolder, "Sorvandel"));
        ASSERT_NE(app->session(), nullptr);
    }

    void TearDown() override
    {
        if (modal)
            modal->close();
        notify.reset();
        app.reset();
        KolvaAppTest::TearDown();
    }

    KolvaWorkspaceSession& session() { return *app->session(); }
    KolvaOutlineState& outline() { return *session().outlineState(); }
    KolvaOutlineNodeData node(uint32_t index) { return outline().getNode(index).m_data; }

    uint32_t insert(uint32_t parent, uint32_t kind, const std::string& name, uint32_t linkTo = kNoNodeIndex)
    {
        KolvaOutlineNodeData record(KolvaNodeType::User, kind, s_newGuid(), false, name);
        record.m_linkTo = linkTo;
        return session().insertChild(parent, record, static_cast<uint32_t>(node(parent).m_children.size()));
    }
    // The first child of the kind, ~0 when none.
    uint32_t childOfKind(uint32_t parent, uint32_t kind)
    {
        for (uint32_t child : node(parent).m_children) {
            if (node(child).m_kind == kind)
                return child;
        }
        return kNoNodeIndex;
    }
    // A work with its first revision; the revision's setting, ledger, linked-universe root
    // and graph.
    struct Work {
        uint32_t works, revision, setting, ledger, linkedRoot, graph;
    };
    Work makeWork(const std::string& name)
    {
        Work w{};
        w.works = insert(outline().worksRootNode().m_data.m_index, K::Works, name);
        const uint32_t draft = outline().draftOf(w.works);
        w.revision = childOfKind(draft, K::Revision);
        w.setting = childOfKind(w.revision, K::Setting);
        w.ledger = outline().ledgerRootOfSetting(w.setting);
        w.linkedRoot = outline().linkedUniverseRootOf(w.revision);
        w.graph = childOfKind(w.setting, K::GraphRoot);
        return w;
    }
    uint32_t makeUniverse(const std::string& name)
    {
        return insert(outline().universeRootNode().m_data.m_index, K::Universe, name);
    }

    QWebEnginePage* page() { return modal->webView()->page(); }
    QVariant js(const QString& script) { return s_runJavaScript(page(), script); }
    QString text(const QString& script) { return js(script).toString(); }
    // Shown, or why not (the message boxes so far).
    ::testing::AssertionResult waitShown()
    {
        if (s_waitFor([&] { return modal->isShownToUser(); }))
            return ::testing::AssertionSuccess();
        std::string shown;
        for (const std::string& t : dialogs.texts())
            shown += "[" + t + "] ";
        return ::testing::AssertionFailure() << "not shown; message boxes: " << shown;
    }
    // Sends a message as the page would, with the current token unless one is given.
    void sendFromPage(nlohmann::json message)
    {
        if (!message.contains("token"))
            message["token"] = frame->currentModalToken();
        const QString quoted = QString::fromStdString(nlohmann::json(message.dump()).dump());
        js(QStringLiteral("window.chrome.webview.postMessage(%1);").arg(quoted));
    }
    QString errorLine(const char* kind)
    {
        return text(QStringLiteral("document.getElementById('%1-error').textContent").arg(QLatin1String(kind)));
    }
    bool waitError(const char* kind, const QString& expected)
    {
        return s_waitFor([&] { return errorLine(kind) == expected; });
    }
    KolvaRecordingWindow::Received* reply(uint32_t message)
    {
        for (auto& r : notify->received) {
            if (r.message == message)
                return &r;
        }
        return nullptr;
    }
    bool waitReply(uint32_t message) { return s_waitFor([&] { return reply(message) != nullptr; }); }

    // sqlite3's answer to a query on the vault database (committed data only).
    std::string sqlite(const std::string& query)
    {
        QProcess process;
        process.start("sqlite3", {QString::fromStdString((vaultFolder / ".Sorvandel" / "Sorvandel.db").string()),
                                  QString::fromStdString(query)});
        EXPECT_TRUE(process.waitForFinished(kTestWaitLimitMs));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        return process.readAllStandardOutput().trimmed().toStdString();
    }

    KolvaRecordingDialogs dialogs;
    std::unique_ptr<KolvaApp> app;
    KolvaMainFrame* frame = nullptr;
    KolvaModalView* modal = nullptr;
    std::unique_ptr<KolvaRecordingWindow> notify;
    std::filesystem::path vaultFolder;
};
