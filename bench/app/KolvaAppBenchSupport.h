// What the application benchmarks share: pumping the event loop until something holds, and
// (from the library benchmarks' header) a private temporary folder and the large generic vault
// the open and pane benchmarks start from.
#pragma once

#include "../KolvaBenchLargeVault.h"
#include "KolvaApp.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

// Runs the event loop until done() holds; false when limitMs passed first.
inline bool s_pumpUntil(const std::function<bool()>& done, qint64 limitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}
