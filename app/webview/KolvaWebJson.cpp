// Byte-order mark handling and indented serialisation of the views' JSON files.
#include "webview/KolvaWebJson.h"

#include "core/KolvaJsonText.h"

nlohmann::json s_parseJsonBytes(const std::vector<uint8_t>& bytes)
{
    size_t start = 0;
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
        start = 3;
    return s_parseJsonText(std::span<const uint8_t>(bytes).subspan(start));
}

std::vector<uint8_t> s_jsonToBytes(const nlohmann::json& value)
{
    const std::string text = value.dump(4);
    return std::vector<uint8_t>(text.begin(), text.end());
}
