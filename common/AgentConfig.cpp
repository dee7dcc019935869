#include "common/AgentConfig.h"

#include "common/AgentPath.h"
#include "utilif/ConfigStore.h"
#include "utilif/HostId.h"
#include "utilif/Path.h"

int AgentCfgGet(const CfgIntKey& k) {
    return usap_get_value_i32(AgentConfigFile().c_str(), k.section, k.key, k.def);
}

std::string AgentCfgGet(const CfgTextKey& k) {
    return usap_get_value(AgentConfigFile().c_str(), k.section, k.key, k.def);
}

int AgentCfgSet(const CfgIntKey& k, long long value) {
    return usap_set_value_i64(AgentConfigFile().c_str(), k.section, k.key, value);
}

int AgentCfgSet(const CfgTextKey& k, const std::string& value) {
    return AgentCfgSet(k.section, k.key, value);
}

int AgentCfgSet(const char* section, const char* key, const std::string& value) {
    return usap_set_value(AgentConfigFile().c_str(), section, key, value);
}

std::string AgentGetSsid() {
    std::string ssid = AgentCfgGet(cfg::LocalSsid);
    return ssid.empty() ? halden_orvane::GetSsid() : ssid;
}

std::string AgentPEMFile() {
    std::string name = AgentCfgGet(cfg::UpperSslClientKey);
    if (!name.empty())
        return halden_orvane::Path::Combine({AgentEtcPath(), name});
    return AgentExpand("{app}/etc/agent.pem");
}

void AgentSetPEMFile(const char* name) {
    AgentCfgSet(cfg::UpperSslClientKey, name ? name : "");
}
