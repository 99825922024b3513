// Optional values as JSON.
#include "core/KolvaOptionalJson.h"

nlohmann::json s_optionalInt64ToJson(const std::optional<int64_t>& value)
{
    // An empty optional becomes a JSON null, not an absent member. A present value keeps its type.
    if (!value)
        return nullptr;
    return nlohmann::json(static_cast<int64_t>(*value));
}

nlohmann::json s_optionalStringToJson(const std::optional<std::string>& value)
{
    if (!value)
        return nullptr;
    return nlohmann::json(*value);
}
