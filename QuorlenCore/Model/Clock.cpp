/*
 * Answers each time query afresh from Date::now, keeping nothing between calls.
 */
#include "QuorlenCore/Model/Clock.h"

namespace quorlen {

Date SystemClock::now() const { return Date::now(); }

}  // namespace quorlen
