// The consultation page's permission and Agent Memory requests: approving or denying a held
// tool call, the temporary scope grant, allowing another work or revision, and the Agent
// Memory list and decisions.
//
// Not built yet: until it is, each request is logged as unhandled and changes nothing, and
// every permission notice is forwarded to the page unrecorded.
#include "views/consultation/KolvaConsultationView2.h"

#include "platform/KolvaDebugOutput.h"

namespace {

void s_logNotBuilt(const nlohmann::json& message)
{
    s_debugOutput("\n[ConsultationView2 JSON receive unhandled]\n" +
                  message.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
                  "\n[ConsultationView2 JSON end]\n");
}

} // namespace

void KolvaConsultationView2::onScopePermission(const nlohmann::json& message)
{
    s_logNotBuilt(message);
}

void KolvaConsultationView2::onExternalWorkPermission(const nlohmann::json& message)
{
    s_logNotBuilt(message);
}

void KolvaConsultationView2::onExternalRevisionPermission(const nlohmann::json& message)
{
    s_logNotBuilt(message);
}

void KolvaConsultationView2::onPermissionDecision(const nlohmann::json& message, bool)
{
    s_logNotBuilt(message);
}

void KolvaConsultationView2::onAgentMemoryListRequest(const nlohmann::json& message)
{
    s_logNotBuilt(message);
}

void KolvaConsultationView2::onAgentMemoryDecision(const nlohmann::json& message, bool)
{
    s_logNotBuilt(message);
}

void KolvaConsultationView2::onAgentMemoryArchived(const nlohmann::json& message)
{
    s_logNotBuilt(message);
}

void KolvaConsultationView2::onPermissionNoticeForwarded(KolvaAgent2ProviderType, const nlohmann::json&) {}
