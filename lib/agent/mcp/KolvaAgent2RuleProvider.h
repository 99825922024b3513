// The standing instructions of the consultation agents: the grand rule in its simple and
// detailed form (plus the extra text the view may add) and the ten skill guides. The
// texts are English Markdown with the program's Japanese interface labels.
//
// Threads: the view sets the extra text on the UI thread while tools and providers read
// it on their own threads; m_mutex guards it and readers get a copy.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

enum class KolvaAgent2RuleType : uint32_t {
    Simple = 1,
    Detail = 2,
};

struct KolvaAgent2SkillInfo {
    std::string skillId;
    std::string description;
    std::string body;
};

class KolvaAgent2RuleProvider {
public:
    // The built-in text of the type, then "\n\n" and the extra text when there is one.
    // std::runtime_error "無効なルール種別です。" for another type.
    std::string getGrandRule(KolvaAgent2RuleType type) const;
    std::string extraRuleText() const;
    void setExtraRuleText(const std::string& text);

private:
    mutable std::mutex m_mutex;
    std::string m_extraRuleText;
};

// The built-in grand rule of a type; "無効なルール種別です。" for another type.
std::string s_builtInGrandRule(KolvaAgent2RuleType type);
// The ten skills in their fixed order, built afresh on each call.
std::vector<KolvaAgent2SkillInfo> s_buildAgent2Skills();
// Member "type": absent → Detail; "simple"/"compact" → Simple; "detail"/"detailed" → Detail.
KolvaAgent2RuleType s_readRuleTypeArgument(const nlohmann::json& arguments);
