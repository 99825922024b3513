// Keeps the machine from sleeping while a long vault job runs: a logind "sleep" inhibitor
// held over D-Bus for the life of the object, where the system bus offers one; elsewhere
// the object does nothing.
// Threads: any; one object belongs to the thread that made it.
#pragma once

class KolvaKeepAwake {
public:
    KolvaKeepAwake();
    ~KolvaKeepAwake();
    KolvaKeepAwake(const KolvaKeepAwake&) = delete;
    KolvaKeepAwake& operator=(const KolvaKeepAwake&) = delete;

    // Whether an inhibitor is held.
    bool isHeld() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};
