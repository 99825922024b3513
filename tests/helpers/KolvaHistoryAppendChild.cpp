// A child process for the history store's crash test: it opens the store of a vault and
// appends numbered messages to one conversation for ever, writing each number to standard
// output once appendMessage has returned (the acknowledgement), until it is killed.
// Usage: kolva_history_append_child <vault folder> <conversation GUID> <first number>
#include "agent/history/KolvaAgent2HistoryStore.h"

#include "core/KolvaFile.h"
#include "core/KolvaGuidText.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <vault> <conversation> <first>\n", argv[0]);
        return 2;
    }
    try {
        std::unique_ptr<KolvaAgent2HistoryStore> store;
        KolvaAgent2HistoryStore::open(store, argv[1]);
        const GUID conversation = s_guidFromString(argv[2]);
        for (long n = std::atol(argv[3]);; ++n) {
            const std::string text = "message " + std::to_string(n) + " " + std::string(static_cast<size_t>(n % 97), 'x');
            {
                std::lock_guard<std::recursive_mutex> lock(s_agentHistoryLock);
                store->appendMessage(conversation, 1, "child", n % 2 ? "assistant" : "user", text,
                                     static_cast<uint64_t>(n), nlohmann::json{{"seq", n}});
            }
            if (n % 4 == 0)
                store->updateThread(conversation, 1, "m", "", "preview " + std::to_string(n), static_cast<uint64_t>(n));
            const std::string ack = std::to_string(n) + "\n";
            if (KolvaFile::writeFully(1, ack.data(), ack.size()) != 0)
                return 3;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
