#include "common/AgentSig.h"

int AgentSig::ReceiveSig(const std::string& name) {
    AgentSig end(name);
    return end.Receive();
}

void AgentSig::EncodeCode(int32_t code, unsigned char out[kCodeSize]) {
    const uint32_t v = static_cast<uint32_t>(code);
    out[0] = static_cast<unsigned char>(v);
    out[1] = static_cast<unsigned char>(v >> 8);
    out[2] = static_cast<unsigned char>(v >> 16);
    out[3] = static_cast<unsigned char>(v >> 24);
}

int32_t AgentSig::DecodeCode(const unsigned char in[kCodeSize]) {
    const uint32_t v = static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
                       static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
    return static_cast<int32_t>(v);
}
