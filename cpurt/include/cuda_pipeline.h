// cuda_pipeline.h on the CPU runtime: __pipeline_memcpy_async, _commit, _wait_prior, _arrive_on.
#pragma once

#include "cpurt/device/libcu.hpp"
