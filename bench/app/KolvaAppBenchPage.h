// Runs a script in a page and waits (pumping the event loop, a minute at the most) for what it
// returns: the application benchmarks' way to read and drive their pages.
#pragma once

#include "KolvaAppBenchSupport.h"

#include <QString>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineView>

inline QVariant s_run(QWebEngineView* view, const QString& script)
{
    QVariant result;
    bool done = false;
    view->page()->runJavaScript(script, [&](const QVariant& value) {
        result = value;
        done = true;
    });
    s_pumpUntil([&] { return done; }, 60000);
    return result;
}
