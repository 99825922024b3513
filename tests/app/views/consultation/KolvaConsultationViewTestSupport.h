// The consultation view in the running application with a vault open, for its tests: the
// works they consult, the view made with its tools' folder under the test's root, the
// messages it posts to its page recorded in order, and the view opened on its real page.
#pragma once

#include "views/consultation/KolvaConsultationView2.h"

#include "app/views/manuscript/KolvaManuscriptToolTestSupport.h"

#include "core/KolvaGuidText.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class KolvaConsultationViewTest : public KolvaManuscriptToolTest {
protected:
    void TearDown() override
    {
        // What the page had been sent (since the last take, where a test takes) shows where a
        // failed wait stopped.
        if (HasFailure())
            std::fprintf(stderr, "posted: %s\n", nlohmann::json(posted).dump(1).c_str());
        view.reset();
        KolvaManuscriptToolTest::TearDown();
    }

    // The consulted work with its revision and one episode.
    void appendWork()
    {
        using K = KolvaNodeKind::Value;
        works = append(worksRoot(), K::Works, "物語");
        revision = firstOfKind(works, K::Revision);
        manuscripts = firstOfKind(revision, K::ManuscriptsRoot);
        episode = append(manuscripts, K::Manuscript, "第1話");
    }
    // Two works, each with its revision and one episode: the consulted one and another.
    void appendTwoWorks()
    {
        using K = KolvaNodeKind::Value;
        appendWork();
        otherWork = append(worksRoot(), K::Works, "別の物語");
        otherEpisode = append(firstOfKind(firstOfKind(otherWork, K::Revision), K::ManuscriptsRoot), K::Manuscript, "外伝");
    }

    void allowAi(uint32_t work, bool allowed)
    {
        KolvaWorkSettings settings = session().loadWorkSettings(work);
        settings.allowAi = allowed;
        session().saveWorkSettings(work, settings);
    }

    // A view whose managed tools live under the test's root.
    std::unique_ptr<KolvaConsultationView2> makeView(QWidget* parent, const char* name, const char* pageName)
    {
        auto made = KolvaConsultationView2::createInstance(app.get(), parent, name, pageName);
        const std::filesystem::path tools = root() / "local";
        made->m_localAppDataPath = [tools] { return tools; };
        return made;
    }
    // Every message `made` posts to its page goes into `posted`, in order.
    void recordPosted(KolvaConsultationView2& made)
    {
        QObject::connect(&made, &KolvaConsultationView2::webMessagePosted, &made, [this](const QString& text) {
            posted.push_back(nlohmann::json::parse(text.toStdString()));
        });
    }
    static std::vector<nlohmann::json> ofType(const std::vector<nlohmann::json>& messages, const std::string& type)
    {
        std::vector<nlohmann::json> found;
        for (const nlohmann::json& m : messages)
            if (m.value("type", "") == type)
                found.push_back(m);
        return found;
    }
    std::vector<nlohmann::json> ofType(const std::string& type) { return ofType(posted, type); }

    // The view on the real consultation page, shown; its provider hooks are set next.
    void showView(const char* name)
    {
        view = makeView(nullptr, name, "consultation");
        view->setGeometry(0, 0, 640, 900);
        view->show();
    }
    // Once the page is ready: the episode consulted, `options` handled as the page sends them,
    // the selected provider set up, and the page's send button enabled.
    void connectOnPage(const std::optional<nlohmann::json>& options = std::nullopt)
    {
        ASSERT_TRUE(s_waitFor([&] { return view->isPageReady(); }));
        view->setConsultationNode(episode);
        if (options)
            view->onWebMessageReceived(options->dump());
        view->ensureAgentReady();
        ASSERT_TRUE(waitForText(view.get(), "String(document.getElementById('send').disabled)", "false"));
        // The page answers the connection with its model choice, which starts a new
        // conversation; a send made here before the view has it would be cut off by it.
        ASSERT_NO_FATAL_FAILURE(drainPageMessages());
    }
    // Returns once the view has handled every message its page sent so far: the page's
    // messages reach the view in order, while a script's result comes by another way.
    void drainPageMessages()
    {
        const std::string marker = nlohmann::json{{"type", "test:drained"}, {"serial", ++m_drainSerial}}.dump();
        bool arrived = false;
        const QMetaObject::Connection seen = QObject::connect(
            view.get(), &KolvaWebViewBase::webMessageReceived, [&](const QString& text) { arrived = arrived || text.toStdString() == marker; });
        page("window.chrome.webview.postMessage(" + nlohmann::json(marker).dump() + "), 'sent'");
        const bool drained = s_waitFor([&] { return arrived; });
        QObject::disconnect(seen);
        ASSERT_TRUE(drained) << "the page's marker never reached the view";
    }
    std::string page(const std::string& script) { return js(view.get(), script); }

    std::string id(uint32_t index) { return s_guidToString(outline().getNode(index).m_data.m_nodeId); }

    uint32_t works = kNoNodeIndex;
    uint32_t revision = kNoNodeIndex;
    uint32_t manuscripts = kNoNodeIndex;
    uint32_t episode = kNoNodeIndex;
    uint32_t otherWork = kNoNodeIndex;
    uint32_t otherEpisode = kNoNodeIndex;
    std::vector<nlohmann::json> posted;
    std::unique_ptr<KolvaConsultationView2> view;

private:
    int m_drainSerial = 0;
};
