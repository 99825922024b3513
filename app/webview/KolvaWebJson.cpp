// Byte-order mark handling and indented serialisation of the views' JSON files.
#include "webview/KolvaWebJson.h"

nlohmann::json s_parseJsonBytes(const std::vector<uint8_t>& bytes)
{
    auto begin = bytes.begin();
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
        begin += 3;
    return nlohmann::json::parse(begin, bytes.end());
}

std::vector<uint8_t> s_jsonToBytes(const nlohmann::json& value)
{
    const std::string text = value.dump(4);
    return std::vector<uint8_t>(text.begin(), text.end());
}
