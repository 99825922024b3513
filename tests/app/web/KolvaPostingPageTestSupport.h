// What the contest, posting-site and publication-search page tests share: a real vault
// opened into a real application object, a site, a contest and a work with two published
// revisions, and helpers that run scripts in a page and record what the page sent.
#pragma once

#include "app/KolvaWebTestSupport.h"
#include "app/views/workspace/KolvaWorkspaceTestSupport.h"

#include "core/KolvaGuidText.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "model/outline/KolvaFixedNodeId.h"
#include "webview/KolvaWebViewBase.h"

#include <nlohmann/json.hpp>

#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class KolvaPostingPageTest : public KolvaWorkspaceTest {
protected:
    using K = KolvaNodeKind::Value;

    void SetUp() override
    {
        KolvaWorkspaceTest::SetUp();
        window = std::make_unique<QWidget>();
        window->resize(1000, 760);
        work = addWork();
        revision2 = add(work.draft, K::Revision, "第2稿");
        add(revision2, K::Setting, "設定");
        add(revision2, K::ManuscriptsRoot, "原稿");
        siteA = add(outline().indexOf(KolvaFixedNodeId::PostingSiteRoot), K::PostingSite, "カクヨミ風");
        kobo = add(outline().indexOf(KolvaFixedNodeId::KoboRoot), K::Kobo, "新人賞");
        commit();
    }
    void TearDown() override
    {
        page = nullptr;
        window.reset();
        KolvaWorkspaceTest::TearDown();
    }

    // Starts recording what the view's page sends and waits for its "ready".
    void watch(KolvaWebViewBase* view)
    {
        page = view;
        QObject::connect(view, &KolvaWebViewBase::webMessageReceived,
                         [this](const QString& text) { sent.push_back(nlohmann::json::parse(text.toStdString())); });
        view->setGeometry(0, 0, 1000, 760);
        window->show();
        ASSERT_TRUE(s_waitFor([view] { return view->isPageReady(); }));
    }
    std::string js(const std::string& script)
    {
        return s_runJavaScript(page->webView()->page(), QString::fromStdString(script)).toString().toStdString();
    }
    // Waits until the script answers "true".
    bool until(const std::string& condition) { return s_waitFor([&] { return js("String(" + condition + ")") == "true"; }); }
    std::string text(const std::string& selector)
    {
        return js("(document.querySelector(" + nlohmann::json(selector).dump() + ") || {}).textContent || ''");
    }
    std::vector<std::string> sentTypes() const
    {
        std::vector<std::string> out;
        for (const auto& m : sent)
            out.push_back(m.value("type", ""));
        return out;
    }
    // What the page sent but the copies of typed fields, which the page sends on its own
    // schedule and a busy machine may deliver late.
    std::vector<nlohmann::json> sentRequests() const
    {
        std::vector<nlohmann::json> out;
        for (const auto& m : sent) {
            if (!m.value("type", "").ends_with(":draft"))
                out.push_back(m);
        }
        return out;
    }
    std::string idText(uint32_t index) { return s_guidToString(outline().getNode(index).m_data.m_nodeId); }
    uint32_t publish(uint32_t revision) { return outline().addPublishedRevision(work.published, revision, 0); }

    std::unique_ptr<QWidget> window;
    KolvaWebViewBase* page = nullptr;
    std::vector<nlohmann::json> sent;
    KolvaTestWork work{};
    uint32_t revision2 = 0, siteA = 0, kobo = 0;
    // A name that would run script if it ever reached the page as HTML.
    static constexpr const char* kHostile = "<img src=x onerror=\"window.__xss=1\">";
};
