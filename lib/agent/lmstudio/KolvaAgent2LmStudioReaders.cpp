/*
 * Turns LM Studio's HTTP answers into the provider's records. s_readLmStudioResponse checks the
 * status and parses the body, and the resulting JSON then goes to s_readLmStudioModelList or
 * s_readLmStudioChatReply. No state is shared: each function works only on its arguments. Every
 * shape a reader cannot use is written to the debug trace as "unhandled" before it raises or
 * returns a failed result, so the trace holds the raw answer behind each error.
 */
#include "agent/lmstudio/KolvaAgent2LmStudioReaders.h"

#include "agent/lmstudio/KolvaAgent2LmStudioHttp.h"
#include "core/KolvaErrors.h"
#include "core/KolvaJsonText.h"

#include <algorithm>
#include <vector>

using nlohmann::json;

namespace {

// A JSON integer (signed or unsigned) as a signed 64-bit number; anything else, including a
// floating-point number, is absent.
int64_t s_readJsonInteger(const json& object, const char* key)
{
    // A missing key also reads as 0, so callers cannot tell an absent value from a real zero. The
    // context-length fallback below depends on treating both the same way.
    const auto it = object.find(key);
    if (it == object.end())
        return 0;
    if (it->is_number_unsigned()) {
        const uint64_t value = it->get<uint64_t>();
        // An unsigned value above the signed range is clamped rather than wrapped. For example,
        // 18446744073709551615 reads as INT64_MAX instead of -1.
        return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
    }
    if (it->is_number_integer())
        return it->get<int64_t>();
    return 0;
}

bool s_contains(const std::vector<std::string>& list, const std::string& value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

} // namespace

json s_readLmStudioResponse(long status, const std::string& body)
{
    if (status < 200 || status > 299) {
        s_logLmStudioJson("receive", "unhandled", json{{"statusCode", status}, {"body", body}});
        std::string text = "LM Studio APIがエラーを返しました。HTTP " + std::to_string(status);
        if (!body.empty())
            text += "\n" + body;
        s_throwRuntimeError(text);
    }
    if (body.empty())
        return json::object();
    try {
        // Only json::parse_error is caught and reworded; any other exception from the parser
        // passes through unchanged.
        return s_parseJsonText(body);
    } catch (const json::parse_error& e) {
        s_logLmStudioJson("receive", "unhandled", json{{"statusCode", status}, {"body", body}});
        s_throwRuntimeError(std::string("LM Studio APIのJSON応答を解析できませんでした: ") + e.what());
    }
}

LmStudioModelListReading s_readLmStudioModelList(const json& response)
{
    if (!response.is_object() || !response.contains("models") || !response["models"].is_array()) {
        s_logLmStudioJson("model/receive", "unhandled", response);
        s_throwRuntimeError("LM Studio APIのモデル一覧形式が不正です。");
    }
    LmStudioModelListReading reading;
    KolvaAgent2ModelList& list = reading.list;
    for (const json& model : response["models"]) {
        if (!model.is_object())
            continue;
        const auto type = model.find("type");
        // Only a string "type" other than "llm" excludes an entry. An entry with no "type", or a
        // non-string one, is kept as a model.
        if (type != model.end() && type->is_string() && type->get_ref<const std::string&>() != "llm")
            continue;
        const int64_t maxContext = s_readJsonInteger(model, "max_context_length");
        // The name and description LM Studio shows for the model, for every entry of it.
        KolvaAgent2ModelList::ModelDetails details;
        if (const auto name = model.find("display_name"); name != model.end() && name->is_string())
            details.displayName = name->get<std::string>();
        if (const auto text = model.find("description"); text != model.end() && text->is_string())
            details.description = text->get<std::string>();
        const auto instances = model.find("loaded_instances");
        if (instances != model.end() && instances->is_array()) {
            for (const json& instance : *instances) {
                if (!instance.is_object() || !instance.contains("id") || !instance["id"].is_string())
                    continue;
                const std::string id = instance["id"].get<std::string>();
                // Instance ids are appended without the duplicate check that the key gets below,
                // so the same id from two entries is listed twice.
                list.modelIds.push_back(id);
                list.details.emplace(id, details);
                int64_t instanceContext = 0;
                const auto config = instance.find("config");
                if (config != instance.end() && config->is_object())
                    instanceContext = s_readJsonInteger(*config, "context_length");
                // The instance's own length wins only when it is positive. With
                // config.context_length 8192 and max_context_length 32768 the id maps to 8192;
                // with no config it maps to 32768. A repeated id overwrites the earlier length.
                reading.contextLengths[id] = instanceContext > 0 ? instanceContext : maxContext;
            }
        }
        const auto key = model.find("key");
        // The key is skipped when any id listed so far matches it, including ids from earlier
        // models. A model whose loaded instance carries the key as its id therefore appears once,
        // with the instance's context length.
        if (key != model.end() && key->is_string() && !s_contains(list.modelIds, key->get<std::string>())) {
            list.modelIds.push_back(key->get<std::string>());
            list.details.emplace(key->get<std::string>(), details);
            reading.contextLengths[key->get<std::string>()] = maxContext;
        }
    }
    if (list.modelIds.empty()) {
        s_logLmStudioJson("model/receive", "unhandled", response);
        s_throwRuntimeError("LM Studioのモデル一覧が空です。モデルをロードしてください。");
    }
    list.defaultIndex = 0;
    return reading;
}

LmStudioChatReading s_readLmStudioChatReply(const json& response)
{
    LmStudioChatReading reading;
    if (!response.is_object() || !response.contains("output") || !response["output"].is_array()) {
        s_logLmStudioJson("turn/receive", "unhandled", response);
        reading.result = {false, "LM Studio native APIのチャット応答形式が不正です。", "lmstudio_invalid_chat_response"};
        return reading;
    }
    std::string reply;
    for (const json& item : response["output"]) {
        const bool isMessage = item.is_object() && item.contains("type") && item["type"].is_string() &&
                               item["type"].get_ref<const std::string&>() == "message" && item.contains("content") &&
                               item["content"].is_string();
        if (!isMessage) {
            s_logLmStudioJson("turn/output", "unhandled", item);
            continue;
        }
        // Messages are joined with single line feeds: contents "a" and "b" give "a\nb". While the
        // reply is still empty, an empty content adds nothing and is followed by no separator.
        if (!reply.empty())
            reply += "\n";
        reply += item["content"].get_ref<const std::string&>();
    }
    if (reply.empty()) {
        s_logLmStudioJson("turn/receive", "unhandled", response);
        reading.result = {false, "LM Studio native APIのチャット本文が空です。", "lmstudio_empty_response"};
        return reading;
    }
    reading.result = {true, std::move(reply), ""};
    if (const auto responseId = response.find("response_id"); responseId != response.end() && responseId->is_string())
        reading.responseId = responseId->get<std::string>();
    return reading;
}
