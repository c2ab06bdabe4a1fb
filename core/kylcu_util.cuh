// The millisecond clock used to time host and device work.
#pragma once

namespace kylcuda::util {

// The C library's processor clock in milliseconds. On POSIX this is the CPU
// time of all threads together; on Windows it is elapsed wall time in whole
// milliseconds. Take differences of two readings.
double time_msec();

}  // namespace kylcuda::util
