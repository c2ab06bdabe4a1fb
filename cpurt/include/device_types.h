// device_types.h on the CPU runtime: the rounding modes of the device's
// arithmetic (kernels here compute in the host's round-to-nearest).
#pragma once

#define __DEVICE_TYPES_H__

enum cudaRoundMode { cudaRoundNearest, cudaRoundZero, cudaRoundPosInf, cudaRoundMinInf };
