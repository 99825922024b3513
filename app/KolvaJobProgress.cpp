// A job's progress, posted to a window a hundredth at a time.
#include "KolvaJobProgress.h"

#include "KolvaWindowMessages.h"

KolvaJobProgress::KolvaJobProgress(KolvaWindowHandle window, uint32_t progressMessage, uint32_t textMessage)
    : m_window(window), m_progressMessage(progressMessage), m_textMessage(textMessage)
{
}

void KolvaJobProgress::setMaximum(uint64_t maximum)
{
    m_maximum = maximum;
    // Posts {0, maximum} at once, so the window shows the new range before any step; the reset
    // makes the next comparison start from zero.
    m_lastHundredth = 0;
    _post(0);
}

void KolvaJobProgress::setProgress(uint64_t current)
{
    // With a maximum of 20,000, step 199 gives 0 and is skipped, step 200 gives 1 and is posted;
    // with no maximum each new count is its own value.
    const uint64_t hundredth = m_maximum ? current * 100 / m_maximum : current;
    if (hundredth == m_lastHundredth && current < m_maximum)
        return;
    m_lastHundredth = hundredth;
    _post(current);
}

void KolvaJobProgress::setDescription(const std::string& description)
{
    KolvaWindowBase::s_postMessage(m_window, m_textMessage, 0, KolvaMessageParam::make<std::string>(description));
}

void KolvaJobProgress::_post(uint64_t current)
{
    KolvaWindowBase::s_postMessage(m_window, m_progressMessage, 0,
                                   KolvaMessageParam::make<KolvaProgressUpdate>(KolvaProgressUpdate{current, m_maximum}));
}
