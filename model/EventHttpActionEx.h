// Operations on the HTTP and business action events of engine_event.proto. The generated
// message classes are final, so the extension is a light view over an EventHttpAction.
#pragma once

#include <string>

#include "engine_event.pb.h"
#include "orv_model_api.h"

class ORV_MODEL_API EventHttpActionEx {
  public:
    // Views action, which must outlive the view.
    EventHttpActionEx(const EventHttpAction& action) : action_(action) {}

    const EventHttpAction& Action() const { return action_; }
    // "<biz.proto>://<host><docpath>" plus "?<query>" when the query is not empty; without
    // biz the protocol is empty, so the text starts with "://".
    std::string GetUrl() const;

  private:
    const EventHttpAction& action_;
};

// bizRemarks when not empty, else bizPattern (possibly empty); "" for null.
ORV_MODEL_API const std::string& GetBizName(const EventBizAction* biz);
