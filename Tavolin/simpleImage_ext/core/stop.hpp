// Long work of the core (inflating, decoding rows, filtering and deflating)
// asks its owner now and then whether to go on, so that the owner can end it
// early: the binding does when a signal handler raises (Ctrl-C's
// KeyboardInterrupt). The work then ends promptly with Status::Stopped, which
// the owner reports in its own way.
#pragma once

namespace simg::core {

class StopCheck {
public:
    virtual ~StopCheck() = default;
    // Asked after each band or window of work (a few hundred KiB at most, a
    // millisecond or so), never per byte, so that an answer may cost a clock
    // read. Once it has said true, it says true again.
    virtual bool stopNow() = 0;
};

// Whether `check` (when there is one) asks to stop.
inline bool stopNow(StopCheck* check) { return check && check->stopNow(); }

}  // namespace simg::core
