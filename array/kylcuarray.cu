#include "array/kylcuarray.cuh"

namespace kylcuda {

template struct cuarray<int>;
template struct cuarray<float>;
template struct cuarray<double>;

}  // namespace kylcuda
