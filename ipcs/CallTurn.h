// The turn of one server's callers, and how far the call in its area has got.
// A caller holds the turn for its whole call; the turn of a caller that ends
// while holding it passes to the next one, who finds the state it left and
// settles it. The state word, not the events, tells each side where the call
// stands, so a signal that merges with another or comes late misleads nobody.
#pragma once

#include <cstdint>
#include <string>

namespace IPCS {

struct RobustLock;

class CallTurn {
  public:
    enum State : uint32_t {
        kIdle = 0,   // the area is free for the turn's holder
        kRequested,  // a call is written; the server has not taken it
        kServing,    // the server runs the call
        kReplied,    // the reply is in the area
        kAbandoned,  // the caller left while the server ran the call
        kDone,       // the caller has read the reply
    };

    // The turn of the server whose call area is `shm_key`.
    explicit CallTurn(const char* shm_key);

    // Opens or creates the turn's object; false on failure.
    bool open();
    // Takes the turn within `ms` milliseconds; false when the limit passed.
    bool take(unsigned long long ms);
    // Gives the turn back.
    void give();

    uint32_t state() const;
    void set_state(uint32_t state);
    // Moves the state from `from` to `to`; false when it was not `from`.
    bool change_state(uint32_t from, uint32_t to);

  private:
    std::string name_;
    RobustLock* lock_ = nullptr;
    uint32_t* state_ = nullptr;
};

}  // namespace IPCS
