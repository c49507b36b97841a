#pragma once
// The clock of the operator services (alert mail, runtime facts, user controls, daily
// logs). These run on many threads and are called from code that has no context object,
// so the program hands its clock once at start; tests hand a simulated one.
#include "orvik_trader/clock.h"

namespace orvik::live {

// The clock handed by set_service_clock, else the process's real clock.
Clock& service_clock();
// nullptr goes back to the real clock. The clock must outlive every user.
void set_service_clock(Clock* clock);

// Eastern "now" helpers on the service clock.
// ISO 8601 with offset and microseconds (left out when zero).
std::string et_now_iso();
// ISO 8601 with offset, to the second.
std::string et_now_iso_seconds();
// "2026-10-09 17:35:28 ET".
std::string et_stamp();
std::string et_stamp(SysTime t);

}  // namespace orvik::live
