// Fuzzes the field reader the contest, posting-site and publication-search pages' messages
// go through: the input is the page's message text, parsed, typed and read field by field
// as the handlers read them. A field may be refused with an exception, never crash.
#include "io/posting/KolvaPageFieldReader.h"

#include "KolvaFuzzTry.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace {

const KolvaPageFieldTexts kTexts{"nodeId", "string", "number", "numberFormat", "message"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const KolvaPageFieldReader reader(kTexts);
    const std::string text(reinterpret_cast<const char*>(data), size);
    s_fuzzTry([&] { (void)KolvaPageFieldReader::s_parseInt64Prefix(text, "numberFormat"); });
    nlohmann::json message;
    try {
        message = reader.parseMessage(text);
    } catch (const std::exception&) {
        return 0;
    }
    (void)KolvaPageFieldReader::s_type(message);
    for (const char* key : {"nodeId", "siteNodeId", "title", "page", "pageSize", "deadline", "tags"}) {
        s_fuzzTry([&] { (void)reader.readRequiredNodeId(message, key); });
        s_fuzzTry([&] { (void)reader.readOptionalNodeId(message, key, "wrong"); });
        s_fuzzTry([&] { (void)reader.readString(message, key); });
        s_fuzzTry([&] { (void)reader.readInt64Or(message, key, -1); });
        s_fuzzTry([&] { (void)reader.readOptionalInt64(message, key, "wrong", "format"); });
        s_fuzzTry([&] { (void)reader.readOptionalString(message, key, "wrong"); });
    }
    return 0;
}
