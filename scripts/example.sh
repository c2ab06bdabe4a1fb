#!/usr/bin/env bash
# The ways a user takes the library, each building and running examples/basic:
#  1. installed into a temporary prefix, found with find_package;
#  2. the same prefix through pkg-config, with a plain g++ (cpu) or nvcc (cuda);
#  3. as a subproject (examples/subproject, add_subdirectory; FetchContent on
#     cpu): only the library is built, nothing lands in the parent's cache or
#     build root;
#  4. a project that forgets kylculib3_use_backend must fail to configure,
#     naming the function;
#  5. examples/chevrons (chevron launches as written for nvcc) installed, as a
#     subproject and, on cpu, from a plain Makefile with the installed kylcu-c++.
#   scripts/example.sh [cpu|cuda]   (default cpu; the cuda run, without a GPU,
#                                    reports that and exits 0)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
backend=${1:-cpu}
bash scripts/setup.sh pkg-config
build=build
[ "$backend" = cuda ] && build=build-cuda
cmake --preset "$backend"
cmake --build --preset "$backend"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "example ($backend): $*"
  exit 1
}

# Runs a built example from $work and checks its file (a cpu run writes 1000
# floats; a cuda run without a GPU writes nothing and exits 0).
run_example() {
  local exe=$1 out=$2
  (cd "$work" && "$exe" "$out")
  if [ "$backend" = cpu ]; then
    local size
    size=$(stat -c %s "$out")
    [ "$size" = 4008 ] || fail "$out is $size bytes, expected 4008"
  fi
}

echo "== installed package (find_package)"
cmake --install "$build" --prefix "$work/prefix"
cmake -S examples/basic -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$work/prefix"
cmake --build "$work/build"
run_example "$work/build/kylcu_example" "$work/points.bin"

echo "== pkg-config"
pc=(env PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config)
flags=$("${pc[@]}" --cflags --libs kylculib3)
[ "$("${pc[@]}" --variable=backend kylculib3)" = "$backend" ] || fail "pkg-config names the wrong backend"
if [ "$backend" = cpu ]; then
  # shellcheck disable=SC2086
  g++ -O2 -x c++ examples/basic/main.cu -x none $flags -o "$work/pc_example"
else
  nvcc_bin=${CUDACXX:-$(command -v nvcc || echo /usr/local/cuda/bin/nvcc)}
  arch=$(sed -n 's/^CMAKE_CUDA_ARCHITECTURES:[A-Z]*=//p' "$build/CMakeCache.txt")
  # shellcheck disable=SC2086
  "$nvcc_bin" -O2 -arch="sm_${arch%%[-;]*}" -x cu examples/basic/main.cu $flags -o "$work/pc_example"
fi
run_example "$work/pc_example" "$work/pc_points.bin"

# Configures and builds examples/subproject in $1 with the extra arguments,
# then checks what a subproject may leave in its parent.
subproject() {
  local dir=$1
  shift
  cmake -S examples/subproject -B "$dir" -G Ninja -DKYLCU_BACKEND="$backend" "$@" >"$dir.log" ||
    { cat "$dir.log"; fail "examples/subproject did not configure"; }
  cmake --build "$dir" | tee "$dir.build.log"
  local cache="$dir/CMakeCache.txt"
  # The parent configured without a build type: the library must not choose one.
  grep -q '^CMAKE_BUILD_TYPE:[A-Z]*=$' "$cache" || fail "the subproject set the parent's CMAKE_BUILD_TYPE"
  if grep -E '^(KYLCU|KYLCULIB3)_[A-Z_]*:' "$cache" | grep -v '^KYLCU_BACKEND:'; then
    fail "the subproject wrote the entries above into the parent's cache"
  fi
  [ ! -e "$dir/device_checks" ] || fail "device_checks/ in the parent's build root"
  for t in kylculib3_tests kylcu_rngstream test_random; do
    [ -z "$(find "$dir" -name "$t" -type f)" ] || fail "the subproject built $t"
  done
  run_example "$dir/kylcu_example" "$dir.points.bin"
}

echo "== subproject (add_subdirectory)"
subproject "$work/sub"
if [ "$backend" = cpu ]; then
  echo "== subproject (FetchContent)"
  subproject "$work/fetch" -DEXAMPLE_FETCH=ON
fi

# examples/chevrons, a program written for nvcc with chevron launches: from
# the installed package and as a subproject with CMake, and (cpu) from its
# plain Makefile with the installed kylcu-c++ as NVCC. The cuda backend
# builds the CMake projects with nvcc; without a GPU they are not run.
chevrons() {
  local dir=$1
  shift
  cmake -S examples/chevrons -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKYLCU_BACKEND="$backend" "$@" \
    >"$dir.log" || { cat "$dir.log"; fail "examples/chevrons did not configure ($*)"; }
  cmake --build "$dir" || fail "examples/chevrons did not build ($*)"
  if [ "$backend" = cpu ]; then
    "$dir/chevrons" | tee "$dir.out"
    grep -q '^chevrons: sum .* as expected$' "$dir.out" || fail "examples/chevrons gave a wrong result ($*)"
  fi
}

echo "== chevrons (installed package)"
chevrons "$work/chevrons-installed" -DCMAKE_PREFIX_PATH="$work/prefix"
echo "== chevrons (subproject)"
chevrons "$work/chevrons-sub" -DEXAMPLE_KYLCULIB3_DIR="$src"
if [ "$backend" = cpu ]; then
  echo "== chevrons (Makefile, installed kylcu-c++)"
  [ -x "$work/prefix/bin/kylcu-c++" ] || fail "kylcu-c++ is not installed in <prefix>/bin"
  mkdir -p "$work/chevrons-make"
  # Relocatable: the installed tree moved elsewhere still finds its headers and library.
  mv "$work/prefix" "$work/moved-prefix"
  make -C examples/chevrons NVCC="$work/moved-prefix/bin/kylcu-c++" BUILD="$work/chevrons-make"
  mv "$work/moved-prefix" "$work/prefix"
  "$work/chevrons-make/chevrons" | tee "$work/chevrons-make.out"
  grep -q '^chevrons: sum .* as expected$' "$work/chevrons-make.out" || fail "the Makefile build gave a wrong result"
fi

# A C++-only project that adds a .cu file without kylculib3_use_backend, the
# library brought in by the CMake line $1.
forgotten_use_backend() {
  local dir=$work/forgot-$2
  mkdir -p "$dir"
  cp examples/basic/main.cu "$dir/main.cu"
  cat >"$dir/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(forgot LANGUAGES CXX)
$1
add_executable(forgot main.cu)
target_link_libraries(forgot PRIVATE kylculib3::kylculib3)
EOF
  if cmake -S "$dir" -B "$dir/build" -G Ninja -DKYLCU_BACKEND="$backend" -DCMAKE_PREFIX_PATH="$work/prefix" \
    >"$dir.log" 2>&1; then
    fail "a project ($2) without kylculib3_use_backend configured"
  fi
  grep -q 'call kylculib3_use_backend(main.cu)' "$dir.log" ||
    { cat "$dir.log"; fail "the configure error ($2) does not name kylculib3_use_backend"; }
  echo "  ($2: refused as it should be)"
  sed -n '/CMake Error/,/^$/p' "$dir.log" | sed 's/^/  | /'
}

echo "== a forgotten kylculib3_use_backend"
forgotten_use_backend "add_subdirectory(\"$src\" kylculib3)" subproject
forgotten_use_backend "find_package(kylculib3 3 REQUIRED)" installed

echo "example ($backend): installed package, pkg-config, subproject, chevrons and the forgotten kylculib3_use_backend check passed"
