// Fuzzes the readers of the consultation history: the thread index in either layout (with
// the repair of older logs it triggers) and a conversation log. The bytes are the file's
// content; a reader may refuse it with an exception, never crash.
#include "agent/history/KolvaAgent2HistoryStore.h"

#include "core/KolvaGuidText.h"

#include "KolvaFuzzFolder.h"

#include <cstddef>
#include <cstdint>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const KolvaFuzzFolder folder;
    static const GUID conversation = s_guidFromString("11111111-2222-4333-8444-555555555555");
    const std::filesystem::path vault = folder.path() / "vault";
    std::error_code ec;
    std::filesystem::remove_all(vault, ec);
    std::filesystem::create_directories(vault / ".Sorvandel" / "agents");
    std::filesystem::create_directories(vault / "agents_logs");

    // The same bytes as the index, as an older log named by a thread id, and as the log.
    folder.write(vault / ".Sorvandel" / "agents" / "consultation-threads.json", data, size);
    folder.write(vault / "agents_logs" / "thread-t1.json", data, size);
    folder.write(vault / "agents_logs" / s_threadLogFileName(conversation), data, size);
    std::unique_ptr<KolvaAgent2HistoryStore> store;
    try {
        KolvaAgent2HistoryStore::open(store, vault);
    } catch (const std::exception&) {
    }
    if (!store)
        return 0;
    try {
        (void)store->readThreadLogLocked(conversation);
        for (const auto& thread : store->threads)
            (void)store->readThreadLogLocked(thread.conversationId);
    } catch (const std::exception&) {
    }
    return 0;
}
