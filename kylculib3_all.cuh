// Every public header of kylculib3 in one include, for users who would rather
// not pick modules; the library's own sources include what they use.
#pragma once

#include "core/kylculib3.cuh"
#include "core/kylcu_backend.cuh"
#include "core/kylcu_cputhreading.cuh"
#include "core/kylcu_cudafunctions.cuh"
#include "core/kylcu_util.cuh"

#include "math/kylcumath.cuh"

#include "random/kylxoroshiro.cuh"
#include "random/kylcusplitmix.cuh"
#include "random/kylcurandom1.cuh"
#include "random/kylcurandjump.cuh"
#include "random/kylcurandom1_hbuff.cuh"
#include "random/kylcurandom1_dbuff.cuh"
#include "random/kylcurandlcg.cuh"
#include "random/kylcufhash.cuh"

#include "array/kylcuarray.cuh"
#include "array/kylcurarray.cuh"
#include "array/kylcuarray_dops.cuh"

#include "linalg/cuvec_impl.cuh"
#include "linalg/cuvec2.cuh"
#include "linalg/cuvec2f.cuh"
#include "linalg/cuvec2i.cuh"
#include "linalg/cuvec3.cuh"
#include "linalg/cuvec3f.cuh"
#include "linalg/cuvec3i.cuh"
#include "linalg/cuvec4.cuh"
#include "linalg/cuvec4f.cuh"
#include "linalg/cuvec4i.cuh"

#include "complex/kylcu_comp128.cuh"
#include "complex/kylcu_comp64.cuh"
