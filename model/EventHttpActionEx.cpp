#include "EventHttpActionEx.h"

std::string EventHttpActionEx::GetUrl() const {
    // Concatenated rather than printf-formatted: the bytes fields may hold NULs.
    std::string url = action_.biz().proto();
    url += "://";
    url += action_.host();
    url += action_.docpath();
    if (!action_.query().empty()) {
        url += '?';
        url += action_.query();
    }
    return url;
}

const std::string& GetBizName(const EventBizAction* biz) {
    static const std::string empty;
    if (!biz)
        return empty;
    return biz->bizremarks().empty() ? biz->bizpattern() : biz->bizremarks();
}
