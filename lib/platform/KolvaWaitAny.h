// Waiting for the first of several things, the way an agent thread waits for its stop or
// cancel event together with a socket, a pipe or a child process: one poll() over the
// events' descriptors (KolvaManualResetEvent::pollFd), plain descriptors and process
// descriptors (pidfd), with a time-out. The lowest-numbered ready item wins, so a stop
// event listed first is seen before data that arrived at the same time.
//
// Threads: one thread uses a wait set at a time; the items may be signalled from any thread.
#pragma once

#include "platform/KolvaManualResetEvent.h"

#include <chrono>
#include <sys/types.h>
#include <vector>

class KolvaWaitAny {
public:
    // wait()'s answer when the time ran out first.
    static constexpr int kTimedOut = -1;
    // A time-out that never runs out.
    static constexpr std::chrono::milliseconds kInfinite{-1};

    // Each adder returns the item's index (0, 1, … in the order added). The set does not own
    // what it watches; every item must outlive the waits.
    // Ready while the event is set; an auto-reset event's signal is taken by the wait that
    // reports it.
    int addEvent(const KolvaManualResetEvent& event);
    // Ready when a read would not block: data, end of file, a pending connection, an error.
    int addReadable(int fd);
    // Ready when a write would not block, or the peer is gone (the write then fails).
    int addWritable(int fd);
    // A pidfd (s_openProcessFd): ready once the process has ended. The child still has to
    // be reaped by its owner.
    int addProcess(int pidfd);

    // Waits until at least one item is ready or `timeout` has passed (kInfinite: no limit);
    // returns the lowest index among the ready items, or kTimedOut. A zero time-out polls.
    // Signals do not cut the wait short. Throws std::system_error when poll() fails.
    int wait(std::chrono::milliseconds timeout) const;

    // Empties the set so it can be filled again.
    void clear();

private:
    struct Item {
        int fd;
        short events;
        const KolvaManualResetEvent* event;
    };
    int _add(Item item);

    std::vector<Item> m_items;
};

// A process descriptor for the child pid (pidfd_open), close-on-exec, for addProcess; the
// caller closes it. Returns -1 and leaves errno set when the system refuses.
int s_openProcessFd(pid_t pid);
