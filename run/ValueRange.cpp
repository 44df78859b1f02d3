/*
 * Tests numbers against an interval and words that interval for messages, with each end's open
 * flag deciding both.
 */
#include "ValueRange.h"

#include <cmath>
#include <cstdio>

namespace {

std::string number(double v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

} // namespace

bool Range::contains(double v) const
{
    // NaN fails every comparison, so no range contains it.
    const bool aboveLow = lowOpen ? v > low : v >= low;
    const bool belowHigh = highOpen ? v < high : v <= high;
    return aboveLow && belowHigh;
}

Range Range::AtLeast(double low)
{
    // The open upper end keeps infinity itself out.
    return {low, HUGE_VAL, false, true};
}

std::string Range::describe() const
{
    if (std::isinf(high))
        return (lowOpen ? "above " : "at least ") + number(low);
    if (!lowOpen && !highOpen)
        return "between " + number(low) + " and " + number(high);
    return (lowOpen ? "above " : "at least ") + number(low) + (highOpen ? " and below " : " and at most ") +
           number(high);
}
