// Load control of the state monitor: counts consecutive busy or idle cycles and says
// when capture is to be paused or resumed.
#pragma once

// Load-control settings (section STATE_MONIT_CONF).
struct MONIT_CONF {
    int pauseDuration = 0;
    int pauseThreshold = 0;
    int lightDuration = 0;
    int lightThreshold = 0;
    int pauseOnHeavy = 0;
    int pauseOnLight = 0;
};

class LoadRule {
  public:
    enum : int { NONE = 0, PAUSE = 1, RESUME = 2 };
    // Seconds one state-monitor cycle adds to a counter.
    static constexpr int kCycleSeconds = 10;

    // Accounts one cycle at cpuUsage percent. Returns PAUSE and/or RESUME; when both are
    // set, the pause is to be carried out first.
    int Step(int cpuUsage, const MONIT_CONF& conf);
    int Heavy() const { return heavy_; }
    int Light() const { return light_; }
    void Reset() { heavy_ = light_ = 0; }

  private:
    int heavy_ = 0;
    int light_ = 0;
};
