// Fuzzes how the LM Studio back-end reads the server's answers: the input's first byte picks
// the HTTP status, the rest is the response body, read as the provider reads it and then as
// a model list and as a chat reply. A reader may refuse the answer with an exception, never
// crash; what it accepts must be usable as it is.
#include "agent/lmstudio/KolvaAgent2LmStudioReaders.h"

#include "agent/lmstudio/KolvaAgent2LmStudioHttp.h"

#include "KolvaFuzzTry.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

namespace {

constexpr long kStatuses[] = {200, 201, 204, 299, 199, 300, 400, 404, 500};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const long status = kStatuses[data[0] % std::size(kStatuses)];
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    s_fuzzTry([&] {
        const nlohmann::json response = s_readLmStudioResponse(status, body);
        (void)s_formatLmStudioJsonTrace("receive", "unhandled", response);
        s_fuzzTry([&] {
            const LmStudioModelListReading reading = s_readLmStudioModelList(response);
            const KolvaAgent2ModelList& list = reading.list;
            if (list.defaultIndex < 0 || static_cast<size_t>(list.defaultIndex) >= list.modelIds.size())
                __builtin_trap(); // the provider takes the default model without checking again
            for (const std::string& id : list.modelIds)
                if (!reading.contextLengths.count(id) || !list.details.count(id))
                    __builtin_trap();
        });
        const LmStudioChatReading reply = s_readLmStudioChatReply(response);
        if (reply.result.succeeded != reply.result.errorCode.empty() || (reply.result.succeeded && reply.result.text.empty()))
            __builtin_trap();
    });
    return 0;
}
