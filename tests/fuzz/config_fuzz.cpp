// The configuration file as the agent reads it: any bytes in pellorn.cfg must read
// without fault, and writing one key must change that key alone.
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "common/AgentConfig.h"
#include "common/AgentPath.h"
#include "utilif/ConfigStore.h"

namespace {

struct Key {
    const char* section;
    const char* key;
};

// The keys the agent reads, plus case and spacing variants the store must treat alike.
const std::vector<Key>& Keys() {
    static const std::vector<Key> keys = [] {
        std::vector<Key> k;
        for (const CfgIntKey* i :
             {&cfg::LogLevel, &cfg::LocalId, &cfg::LocalRole, &cfg::UpperRegistered,
              &cfg::EnginePort, &cfg::EngineDataPort, &cfg::EngineId, &cfg::EngineRole,
              &cfg::EngineChan, &cfg::ServicesPellorn, &cfg::RuntimePellorn, &cfg::PauseOnHeavy,
              &cfg::PauseThreshold, &cfg::PauseDuration, &cfg::PauseOnLight, &cfg::LightThreshold,
              &cfg::LightDuration, &cfg::MonitIfCount})
            k.push_back({i->section, i->key});
        for (const CfgTextKey* t :
             {&cfg::LocalName, &cfg::LocalSsid, &cfg::UpperHost, &cfg::UpperSsid,
              &cfg::UpperSslClientKey, &cfg::EngineHost, &cfg::EngineName, &cfg::EngineSsid,
              &cfg::ServicesIpException, &cfg::RuntimeStartTime, &cfg::VendorSname})
            k.push_back({t->section, t->key});
        k.push_back({cfg::kMonitIf, "IF0_KEY"});
        k.push_back({"upper_node", "host"});
        return k;
    }();
    return keys;
}

std::vector<std::string> ReadAll(const char* file) {
    std::vector<std::string> out;
    for (const Key& k : Keys()) {
        out.push_back(usap_get_value(file, k.section, k.key, "(absent)"));
        char small[8];
        const int n = usap_get_param_value(file, k.section, k.key, small, sizeof small);
        if (n >= static_cast<int>(sizeof small) || (n >= 0 && small[n] != '\0'))
            orvfuzz::Fail("usap_get_param_value overran its buffer", k.key);
        usap_get_value_i32(file, k.section, k.key, -7);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = AgentConfigFile();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    orvfuzz::WriteFile(path, bytes);

    const std::vector<std::string> before = ReadAll(path.c_str());
    AgentCfgGet(cfg::EngineChan);
    AgentCfgGet(cfg::UpperHost);

    // One write through the store: the key reads back as written, every other key as it
    // was. A key of the same name in another section is another key.
    static const char* const kValue = "127.0.0.9";
    if (usap_set_param_value(path.c_str(), cfg::kUpperNode, "HOST", kValue) == 0) {
        const std::vector<std::string> after = ReadAll(path.c_str());
        for (size_t i = 0; i < Keys().size(); ++i) {
            const Key& k = Keys()[i];
            const bool written =
                strcasecmp(k.section, cfg::kUpperNode) == 0 && strcasecmp(k.key, "HOST") == 0;
            if (written ? after[i] != kValue : after[i] != before[i])
                orvfuzz::Fail("one write changed the wrong keys",
                              std::string(k.section) + "/" + k.key + ": '" + before[i] + "' -> '" +
                                  after[i] + "'\nfile now:\n" + orvfuzz::ReadFile(path));
        }
    }
    return 0;
}
