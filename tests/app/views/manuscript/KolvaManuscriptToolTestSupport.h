// The running application with a vault open, for the side pane's manuscript tools: a work
// with its fixed places built through the session as the user's commands build it, and
// helpers that drive the real pages.
#pragma once

#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "app/KolvaRunningAppTest.h"
#include "app/KolvaWebTestSupport.h"
#include "views/workspace/KolvaSideView.h"

#include "model/outline/KolvaOutlineState.h"
#include "model/text/KolvaManuscriptText.h"
#include "platform/KolvaUnicode.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QWebEnginePage>
#include <QWebEngineView>

#include <filesystem>
#include <memory>
#include <string>

class KolvaManuscriptToolTest : public KolvaRunningAppTest {
protected:
    void SetUp() override
    {
        KolvaRunningAppTest::SetUp();
        startApp();
        if (HasFatalFailure())
            return;
        vaultFolder = root() / "vault";
        openVault(vaultFolder);
        if (HasFatalFailure())
            return;
        side = frame->sideView();
    }
    void TearDown() override
    {
        if (app)
            app->setEditorSaveRequester([](uint64_t, KolvaWindowHandle) -> uint64_t { return 0; });
        KolvaRunningAppTest::TearDown();
    }

    KolvaWorkspaceSession& session() { return *app->session(); }
    KolvaOutlineState& outline() { return *session().outlineState(); }
    uint32_t worksRoot() { return outline().indexOf(outline().worksRootNode().m_data.m_nodeId); }
    uint32_t append(uint32_t parent, uint32_t kind, const std::string& name)
    {
        const KolvaOutlineNodeData record(KolvaNodeType::User, kind, s_newGuid(), false, name);
        return session().appendChild(parent, record);
    }
    uint32_t firstOfKind(uint32_t from, uint32_t kind)
    {
        for (uint32_t i = from; i < outline().nodeCount(); ++i)
            if (outline().isAlive(i) && outline().getNode(i).kind() == kind)
                return i;
        ADD_FAILURE() << "no node of kind " << kind;
        return kNoNodeIndex;
    }
    void setBody(uint32_t index, const std::string& body)
    {
        session().saveDocument(outline().getNode(index).m_data.m_nodeId, body,
                               s_countManuscriptChars(s_u8ToWString(body)));
    }
    std::string name(uint32_t index) { return outline().getNode(index).name(); }

    static std::string js(KolvaWebViewBase* view, const std::string& script)
    {
        return s_runJavaScript(view->webView()->page(), QString::fromStdString(script)).toString().toStdString();
    }
    // What the page would send, sent from inside the page (the real channel).
    static void sendFromPage(KolvaWebViewBase* view, const nlohmann::json& message)
    {
        js(view, "window.chrome.webview.postMessage(" + nlohmann::json(message.dump()).dump() + "), 'sent'");
    }
    static bool waitForText(KolvaWebViewBase* view, const std::string& script, const std::string& expected)
    {
        const bool ok = s_waitFor([&] { return js(view, script) == expected; });
        if (!ok)
            ADD_FAILURE() << script << " is \"" << js(view, script) << "\", not \"" << expected << "\"";
        return ok;
    }

    KolvaRecordingDialogs dialogs;
    KolvaSideView* side = nullptr;
    std::filesystem::path vaultFolder;
};

// The same with one work whose manuscripts root holds the folder 第一部 and in it the
// episode 第1話.
class KolvaManuscriptEpisodeTest : public KolvaManuscriptToolTest {
protected:
    // The running application, the vault and the work; false after a fatal failure.
    bool setUpEpisode(const std::string& body)
    {
        KolvaManuscriptToolTest::SetUp();
        if (HasFatalFailure())
            return false;
        const uint32_t works = append(worksRoot(), KolvaNodeKind::Works, "物語");
        root = firstOfKind(works, KolvaNodeKind::ManuscriptsRoot);
        folder = append(root, KolvaNodeKind::ManuscriptsFolder, "第一部");
        episode = append(folder, KolvaNodeKind::Manuscript, "第1話");
        setBody(episode, body);
        return true;
    }

    uint32_t root = kNoNodeIndex;
    uint32_t folder = kNoNodeIndex;
    uint32_t episode = kNoNodeIndex;
};
