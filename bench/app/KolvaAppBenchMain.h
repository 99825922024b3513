// The main of a benchmark program that shows web pages: the application reads and writes
// only private XDG folders made for the run (never the user's), runs without the browser
// sandbox as root, and removes the folders at the end, after the browser engine is gone.
#pragma once

#include "webview/KolvaWebViewBase.h"

#include <QApplication>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

inline int s_runWebAppBenchmarks(int argc, char** argv)
{
    namespace fs = std::filesystem;
    KolvaWebViewBase::s_registerUrlScheme();
    std::string root = (fs::temp_directory_path() / "sorvandel-bench-XXXXXX").string();
    if (::mkdtemp(root.data())) {
        for (const char* sub : {"/config", "/data", "/cache", "/runtime"})
            fs::create_directories(root + sub);
        fs::permissions(root + "/runtime", fs::perms::owner_all);
        ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
    }
    if (::geteuid() == 0 && !std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"))
        ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu", 1);
    {
        // The browser engine writes its profile when the application object goes, so the
        // folders are removed only after it has.
        QApplication application(argc, argv);
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    std::error_code error;
    fs::remove_all(root, error);
    return 0;
}
