// Every section and key of pellorn.cfg, with its default. No other file spells a
// key or a default; read and write them through the functions below.
#pragma once

#include <string>

struct CfgIntKey {
    const char* section;
    const char* key;
    int def;
};
struct CfgTextKey {
    const char* section;
    const char* key;
    const char* def;
};

namespace cfg {
inline constexpr const char* kLog = "LOG";
inline constexpr const char* kLocalNode = "LOCAL_NODE";
inline constexpr const char* kUpperNode = "UPPER_NODE";
inline constexpr const char* kEngineNode = "ENGINE_NODE";
inline constexpr const char* kServices = "SERVICES";
inline constexpr const char* kRuntime = "RUNTIME";
inline constexpr const char* kStateMonitConf = "STATE_MONIT_CONF";
inline constexpr const char* kMonitIf = "MONIT_IF";
inline constexpr const char* kVendor = "VENDOR";
inline constexpr const char* kCapture = "CAPTURE";

inline constexpr CfgIntKey LogLevel{kLog, "LOG_LEVEL", 4};

inline constexpr CfgIntKey LocalId{kLocalNode, "ID", -1};
inline constexpr CfgTextKey LocalName{kLocalNode, "NAME", ""};
inline constexpr CfgTextKey LocalSsid{kLocalNode, "SSID", ""};
inline constexpr CfgIntKey LocalRole{kLocalNode, "ROLE", 1};

inline constexpr CfgTextKey UpperHost{kUpperNode, "HOST", ""};
inline constexpr CfgTextKey UpperSsid{kUpperNode, "SSID", ""};
inline constexpr CfgIntKey UpperRegistered{kUpperNode, "REGISTERED", 0};
inline constexpr CfgTextKey UpperSslClientKey{kUpperNode, "SSL_CLIENT_KEY", ""};

inline constexpr CfgTextKey EngineHost{kEngineNode, "HOST", ""};
inline constexpr CfgIntKey EnginePort{kEngineNode, "PORT", 43777};
inline constexpr CfgIntKey EngineDataPort{kEngineNode, "DATA_PORT", 43779};
inline constexpr CfgIntKey EngineId{kEngineNode, "ID", -1};
inline constexpr CfgTextKey EngineIdText{kEngineNode, "ID", ""};  // the policy reads it as text
inline constexpr CfgTextKey EngineName{kEngineNode, "NAME", ""};
inline constexpr CfgTextKey EngineSsid{kEngineNode, "SSID", ""};
inline constexpr CfgIntKey EngineRole{kEngineNode, "ROLE", 2};
inline constexpr CfgIntKey EngineChan{kEngineNode, "CHAN", 1};
// Bound of the disk spool of frames waiting for the engine, in MiB; 0 turns it off.
inline constexpr CfgIntKey EngineSpoolSize{kEngineNode, "SPOOL_SIZE", 512};
// Milliseconds between connection attempts while the engine is missing (100 to 2000).
inline constexpr CfgIntKey EngineProbeInterval{kEngineNode, "PROBE_INTERVAL", 2000};

inline constexpr CfgIntKey ServicesPellorn{kServices, "PELLORN", 0};
inline constexpr CfgTextKey ServicesIpException{kServices, "IP_EXCEPTION", ""};

inline constexpr CfgIntKey RuntimePellorn{kRuntime, "PELLORN", 2};
inline constexpr CfgTextKey RuntimeStartTime{kRuntime, "START_TIME", ""};

inline constexpr CfgIntKey PauseOnHeavy{kStateMonitConf, "PAUSE_ON_HEAVY", 0};
inline constexpr CfgIntKey PauseThreshold{kStateMonitConf, "PAUSE_THRESHOLD", 0};
inline constexpr CfgIntKey PauseDuration{kStateMonitConf, "PAUSE_DURATION", 0};
inline constexpr CfgIntKey PauseOnLight{kStateMonitConf, "PAUSE_ON_LIGHT", 0};
inline constexpr CfgIntKey LightThreshold{kStateMonitConf, "LIGHT_THRESHOLD", 0};
inline constexpr CfgIntKey LightDuration{kStateMonitConf, "LIGHT_DURATION", 0};

inline constexpr CfgIntKey MonitIfCount{kMonitIf, "COUNT", 0};

// The kernel's capture buffer of each capture socket, in MiB (1 to 1024).
inline constexpr CfgIntKey CaptureKernelBuffer{kCapture, "KERNEL_BUFFER", 32};
// Capture sockets of each live interface, each with its capture thread and ring (1 to 16).
inline constexpr CfgIntKey CaptureSockets{kCapture, "SOCKETS", 1};
// Per-interface keys of MONIT_IF, numbered from 0: format with the index.
inline constexpr const char* kMonitIfKeyFmt = "IF%u_KEY";
inline constexpr const char* kMonitIfTypeFmt = "IF%u_TYPE";
inline constexpr const char* kMonitIfAttrFmt = "IF%u_ATTR";

inline constexpr CfgTextKey VendorSname{kVendor, "VENDOR_SNAME", ""};
}  // namespace cfg

// Reads of AgentConfigFile(); absent keys give the key's default.
int AgentCfgGet(const CfgIntKey& k);
std::string AgentCfgGet(const CfgTextKey& k);
// Writes of AgentConfigFile(); 0 on success, -1 when the store refused or failed.
int AgentCfgSet(const CfgIntKey& k, long long value);
int AgentCfgSet(const CfgTextKey& k, const std::string& value);
int AgentCfgSet(const char* section, const char* key, const std::string& value);

// This host's node identifier: LOCAL_NODE/SSID, or GetSsid() when that is empty.
std::string AgentGetSsid();
// Client certificate and key: {app}/etc/<UPPER_NODE/SSL_CLIENT_KEY>, default agent.pem.
std::string AgentPEMFile();
void AgentSetPEMFile(const char* name);
