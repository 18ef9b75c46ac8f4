#pragma once

#include <cstdint>
#include <vector>

namespace korvane {

// One event: start time and end time (time of the last sample, inclusive) in seconds, and the
// mean aligned moving variance over the event. The record itself imposes no shape.
using Event = std::vector<double>;
using EventList = std::vector<Event>;

// Events of one channel. Plain value type: memberwise copy and move are the behaviour.
struct DetectionResult {
    EventList SzTimes;         // seizure-like events
    EventList DischargeTimes;  // discharge events
    EventList SETimes;         // status-epilepticus-like events
};

// One channel's grid position, converted samples and events.
struct ChannelDetectionResult {
    std::int32_t Row = 0;
    std::int32_t Col = 0;
    std::vector<double> signal;
    DetectionResult result;
};

}  // namespace korvane
