#include "Language.h"

const char* Language::GetValue(const char* key) {
    if (!key)
        return "";
    // std::map never moves its nodes, so the text's storage outlives later insertions.
    return texts.try_emplace(key).first->second.c_str();
}
