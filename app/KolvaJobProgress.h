// The progress sink of a background job's worker: posts {current, maximum} (a
// KolvaProgressUpdate) and description texts to a window, which forwards them to the job's
// progress window. A job of 20,000 files or nodes reports every one; posting each would queue
// tens of thousands of messages for the UI thread and the progress page, and a notice meant
// for the page (a quit that waits for the job) would wait behind them. So a step is posted only
// when it moves the bar by a hundredth, and always at the start and at the end.
//
// Threads: the worker's, which owns it for the length of the job; it reaches the window only
// by posting (a window that is gone makes the post fail and free its payload).
#pragma once

#include "KolvaWindowBase.h"
#include "model/outline/IProgress.h"

#include <cstdint>
#include <string>

class KolvaJobProgress final : public IProgress {
public:
    KolvaJobProgress(KolvaWindowHandle window, uint32_t progressMessage, uint32_t textMessage);

    void setMaximum(uint64_t maximum) override;
    void setProgress(uint64_t current) override;
    void setDescription(const std::string& description) override;

private:
    void _post(uint64_t current);

    KolvaWindowHandle m_window;
    uint32_t m_progressMessage;
    uint32_t m_textMessage;
    uint64_t m_maximum = 0;
    uint64_t m_lastHundredth = 0;
};
