// The scripted app-server of the Codex tests (tests/data/agent/codex/fake_app_server.py):
// a real child process speaking JSON lines over stdio, installed as the managed tool's
// launcher <tools root>/bin/codex, with its scenario and record files beside it.
#pragma once

#include "support/KolvaScriptedTool.h"
#include "support/KolvaTestWaitLimit.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class KolvaCodexFakeAppServer : public KolvaScriptedTool {
public:
    // Lays out <temp>/Sorvandel/tools/codex-cli/bin/codex -> the fake.
    explicit KolvaCodexFakeAppServer(const std::filesystem::path& base)
        : KolvaScriptedTool(base, {"codex-cli", "codex", "agent/codex/fake_app_server.py", "scenario.json",
                                   "record.jsonl", "FAKE_CODEX_SCENARIO", "FAKE_CODEX_RECORD"})
    {
    }

    // Every line the fake recorded so far.
    std::vector<nlohmann::json> records() const { return recordLines(); }
    // The start records, one per child started.
    std::vector<nlohmann::json> starts() const
    {
        std::vector<nlohmann::json> result;
        for (const auto& line : records()) {
            if (line.contains("start"))
                result.push_back(line["start"]);
        }
        return result;
    }
    // The received messages, in order.
    std::vector<nlohmann::json> received() const
    {
        std::vector<nlohmann::json> result;
        for (const auto& line : records()) {
            if (line.contains("received"))
                result.push_back(line["received"]);
        }
        return result;
    }
    std::vector<std::string> receivedMethods() const
    {
        std::vector<std::string> methods;
        for (const auto& message : received())
            methods.push_back(message.value("method", ""));
        return methods;
    }

    // Polls a condition for up to a minute: every wait of these tests is for something the
    // fake or the provider does at once, and only a hang runs into the limit.
    static bool waitUntil(const std::function<bool()>& condition,
                          std::chrono::milliseconds limit = kTestWaitLimit)
    {
        return KolvaScriptedTool::waitUntil(condition, limit);
    }
};
