// The real application started as the user starts it (the main window shown once every page
// is ready), with a vault opened into its workspace, for the tests that drive whole panes.
#pragma once

#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "app/KolvaAppTestSupport.h"
#include "app/KolvaWebTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

class KolvaRunningAppTest : public KolvaAppTest {
protected:
    void TearDown() override
    {
        if (app)
            app->waitForVaultOperation();
        app.reset();
        KolvaAppTest::TearDown();
    }
    // Starts the application and waits for its main window.
    void startApp()
    {
        app = KolvaApp::create();
        // The start-up gate waits for every page however long a busy machine takes (the
        // wait below bounds it); its time limit has tests of its own.
        app->setReadyGateTimeLimit(std::chrono::milliseconds::zero());
        app->initialize();
        ASSERT_TRUE(s_waitFor([&] { return app->mainWindowShown(); }));
        frame = app->mainFrame();
    }
    // Opens the folder as a vault (made when missing) and waits for the workspace.
    void openVault(const std::filesystem::path& folder)
    {
        std::filesystem::create_directories(folder);
        app->openVault(folder);
        ASSERT_TRUE(s_waitFor([&] { return app->session() && frame->isWorkspaceMode(); }));
    }
    // Both: the application started, with the folder open as its vault.
    void startWithVault(const std::filesystem::path& folder)
    {
        startApp();
        if (!HasFatalFailure())
            openVault(folder);
    }

    std::unique_ptr<KolvaApp> app;
    KolvaMainFrame* frame = nullptr;
};
