// What the LM Studio provider reads from the server: a response's status and body, the
// model list and a chat reply. Pure functions: no state, safe from any thread. A response
// the provider cannot use is logged as "unhandled" under the phase it arrived in.
#pragma once

#include "agent/core/KolvaAgent2Records.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>

// The model list and each model's context length (the loaded instance's own, else the
// model's maximum; 0 when the server names neither).
struct LmStudioModelListReading {
    KolvaAgent2ModelList list;
    std::map<std::string, int64_t> contextLengths;
};

// A chat reply: the turn's result and, on success, the server's response id (may be empty).
struct LmStudioChatReading {
    KolvaAgent2TurnResult result;
    std::string responseId;
};

// The JSON of a response. A status outside 200-299 raises "LM Studio APIがエラーを返しました。HTTP "
// + status (and the body on a line of its own); an empty body is an empty object; a body
// that is not JSON raises "LM Studio APIのJSON応答を解析できませんでした: " + the parser's message.
nlohmann::json s_readLmStudioResponse(long status, const std::string& body);

// The models of a "/models" response, in the server's order, loaded instances before the
// model's own key; models of another type than "llm" are left out. A response of another
// shape raises "LM Studio APIのモデル一覧形式が不正です。", one without a model raises
// "LM Studioのモデル一覧が空です。モデルをロードしてください。". The first model is the default.
LmStudioModelListReading s_readLmStudioModelList(const nlohmann::json& response);

// The reply of a "/chat" response: its "message" outputs' text, joined by line feeds.
// Never throws: a reply of another shape or without text is a failed result with its code.
LmStudioChatReading s_readLmStudioChatReply(const nlohmann::json& response);
