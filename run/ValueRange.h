// The accepted interval of a number (an option's, a setting's, an engine
// argument's): each end closed or open, and a description for messages.
#pragma once

#include <string>

struct Range {
    double low, high;
    bool lowOpen = false, highOpen = false;

    static Range Closed(double low, double high) { return {low, high, false, false}; }
    static Range LeftOpen(double low, double high) { return {low, high, true, false}; }
    // [low, infinity): any finite value from low on.
    static Range AtLeast(double low);
    bool contains(double v) const;
    // "between 0 and 1" for a closed range, "above 0 and at most 1" for (0, 1],
    // "at least 0" for [0, infinity), ...
    std::string describe() const;
};
