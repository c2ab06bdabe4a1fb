#!/bin/bash
# nvcc's command lines as build systems write them, given to kylcu-c++.
#   test_driver_lines.sh PATH/TO/kylcu-c++ WORKDIR
# First table: each line under --dry-run, checked for the host compiler
# commands the driver gives (regexes that must match a line, and after `!`
# ones that must match none). Second table: lines run for real, checked for
# the files and output a makefile relies on.
set -u
driver=${1:?usage: test_driver_lines.sh PATH/TO/kylcu-c++ WORKDIR}
work=${2:?usage: test_driver_lines.sh PATH/TO/kylcu-c++ WORKDIR}
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
unset KYLCU_CXX KYLCU_VERBOSE KYLCU_CXX_RUNNING
failed=0 count=0

fail() {
  echo "FAIL: $*"
  failed=$((failed + 1))
}

# line RC 'must match' ... [! 'must not match' ...] -- nvcc's arguments
line() {
  local rc=$1 musts=() nots=() neg=0
  shift
  while [ "$1" != "--" ]; do
    if [ "$1" = "!" ]; then neg=1; elif [ $neg = 1 ]; then nots+=("$1"); else musts+=("$1"); fi
    shift
  done
  shift
  count=$((count + 1))
  local out got
  out=$("$driver" --dry-run "$@" 2>&1)
  got=$?
  [ "$got" = "$rc" ] || { fail "exit $got, expected $rc: $*"$'\n'"$out"; return; }
  for m in "${musts[@]}"; do
    grep -Eq -- "$m" <<<"$out" || { fail "no line matches '$m': $*"$'\n'"$out"; return; }
  done
  for m in "${nots[@]}"; do
    if grep -Eq -- "$m" <<<"$out"; then fail "a line matches '$m': $*"$'\n'"$out"; return; fi
  done
}

pp=' -E -x c\+\+ '            # the preprocessing of a .cu file
cc=' -x c\+\+-cpp-output -c ' # the compilation of its translation
printf -- '-O2 -Xcompiler "-fPIC -g"\n-DFROM_FILE=1 --std c++17\n' >opts.txt

# ---- CMake's CUDA rules (Makefile and Ninja generators)
line 0 "-MD -MT CMakeFiles/app.dir/k.cu.o -MF CMakeFiles/app.dir/k.cu.o.d$pp.*-DFOO=1 -I/inc .*-O3 -DNDEBUG .*-fPIC .*-std=c\+\+17 .*-include cuda_runtime.h k.cu " \
  "$cc[^ ]*k\.tr\.ii -o CMakeFiles/app.dir/k.cu.o .*-fPIC" ! "compute_75|generate-code|sm_75|-x cu" -- \
  -forward-unknown-to-host-compiler -DFOO=1 -I/inc -O3 -DNDEBUG "--generate-code=arch=compute_75,code=[compute_75,sm_75]" \
  -Xcompiler=-fPIC -std=c++17 -MD -MT CMakeFiles/app.dir/k.cu.o -MF CMakeFiles/app.dir/k.cu.o.d -x cu -c k.cu \
  -o CMakeFiles/app.dir/k.cu.o
line 0 "$cc.* -o k.o" ! "rdc|relocatable" -- -rdc=true -x cu -c k.cu -o k.o
line 0 "$cc.* -o k.o" -- --relocatable-device-code=true -dc k.cu -o k.o
# The device link: an empty object where the build expects it.
line 0 "-x c\+\+ -c /dev/null -o CMakeFiles/app.dir/cmake_device_link.o$" ! "$pp|k\.cu\.o" -- \
  -forward-unknown-to-host-compiler -O3 -DNDEBUG "--generate-code=arch=compute_75,code=[compute_75,sm_75]" \
  -Xcompiler=-fPIC -Wno-deprecated-gpu-targets -shared -dlink CMakeFiles/app.dir/k.cu.o -o \
  CMakeFiles/app.dir/cmake_device_link.o -lcudadevrt -lcudart_static
line 0 "-c /dev/null -o a_dlink.o$" -- -dlink k.o
line 0 " -o CMakeFiles/app.dir/cmake_device_link.o$" -- --device-link k.o --output-file CMakeFiles/app.dir/cmake_device_link.o
# nvcc as the linker: the library in place of the toolkit's runtime.
line 0 "k.o .*-lkylculib3 -pthread -o app$" ! "-lcudart|-lcudadevrt|-lcuda( |$)" -- \
  -forward-unknown-to-host-compiler -O3 -DNDEBUG k.o -o app -lcudadevrt -lcudart_static -lrt -lpthread -ldl -lcuda
# Options files (CMake's response files for long lines).
line 0 "$pp.*-fPIC -g .*-DFROM_FILE=1 .*-std=c\+\+17" "$cc.*-O2 -fPIC -g" -- --options-file opts.txt -c k.cu
line 0 "$pp.*-DFROM_FILE=1" -- -optf=opts.txt -c k.cu

# ---- the CUDA samples' makefiles and others
line 0 "^g\+\+ .*$pp.*-I../../../Common .*-m64 .*-std=c\+\+17 .*vectorAdd.cu" "^g\+\+$cc.*-o vectorAdd.o" \
  ! "threads|gencode|arch" -- \
  -ccbin g++ -I../../../Common -m64 --threads 0 --std=c++17 -gencode arch=compute_75,code=sm_75 \
  -gencode arch=compute_80,code=compute_80 -o vectorAdd.o -c vectorAdd.cu
line 0 "^g\+\+ .*-m64 .*vectorAdd.o .*-lkylculib3" ! "-lcudart" -- \
  -ccbin g++ -m64 -gencode arch=compute_75,code=sm_75 -o vectorAdd vectorAdd.o -lcudart
line 0 "$cc.*-O3 -march=native -fopenmp -Wall" -- -Xcompiler "-O3 -march=native" -Xcompiler -fopenmp,-Wall -c k.cu
line 0 "$cc.*-O3 -march=native" -- --compiler-options="-O3 -march=native" -c k.cu
line 0 "$pp.*-DQUOTED=a b -std" -- -Xcompiler '"-DQUOTED=a b"' -c k.cu
line 0 "$cc.*-o k.o .*-g( |$)" ! "diag|177|550|per-thread|static|esa_on|-G|keep|ptxas|-v( |$)|-t( |$)| 4 | 2 " -- \
  -diag-suppress 177 -diag-suppress=550 --display-error-number -t 4 --threads=2 \
  -Xcudafe --diag_suppress=esa_on_defaulted_function_ignored -G -g -lineinfo -res-usage -Xptxas -v,-O3 --keep \
  --keep-dir /tmp/keep -cudart static --default-stream per-thread -use_fast_math -maxrregcount 64 -dc k.cu -o k.o
line 0 "$pp.*-std=c\+\+20" -- -std c++20 -c k.cu
line 0 "$pp.*-std=c\+\+17" -- --std=c++17 -c k.cu
line 0 "$cc.*-O2" -- -O 2 -c k.cu
line 0 "$cc.*-O2" -- --optimize=2 -c k.cu
line 0 "$pp.*-Ia -Ib -DX=1 -DY=2 -DZ -UW -isystem /sys" "-L/lib1 -lm -ldl .*-lkylculib3" -- \
  -I a,b -D X=1,Y=2 --define-macro=Z --undefine-macro W --system-include=/sys -L /lib1 -l m --library=dl k.cu -o app
line 0 "$pp.*-include cuda_runtime.h -include first.h -include second.h k.cu" -- \
  -include first.h --pre-include=second.h -c k.cu
line 0 "$cc.*-Werror( |$)" -- -Werror all-warnings -c k.cu
line 0 "$cc.*-Werror=reorder -Werror=deprecated-declarations" -- -Werror reorder,deprecated-declarations -c k.cu
line 0 "$cc.*-Werror=shadow" ! "cross-execution" -- -Werror=cross-execution-space-call -Werror=shadow -c k.cu
line 0 "$cc.*-Wreorder -Wno-deprecated-declarations" ! "launch-bounds|gpu-targets" -- \
  -Wreorder -Wno-deprecated-declarations -Wmissing-launch-bounds -Wno-deprecated-gpu-targets -c k.cu
line 0 "$cc.*-fno-exceptions -pg -w -m64 -ftemplate-depth=512" -- -noeh --profile --disable-warnings --machine 64 \
  -ftemplate-depth 512 -c k.cu
line 0 "$cc.*-o objs/k.o" -- -odir objs -c k.cu
line 0 "-MD -MT objs/k.o -MF objs/k.d$pp" -- -MD -c k.cu -o objs/k.o
# -M and -MM: the list alone, no translation, no object.
line 0 "^[^ ]+ -MM$pp.*k.cu$" ! "--translate|$cc" -- -MM k.cu
line 0 "^[^ ]+ -M -MT k.o -MF k.d$pp.*k.cu$" ! "--translate|$cc" -- -M -MT k.o -MF k.d k.cu
line 0 "^[^ ]+ -M$pp.*k.cu -o k.d$" -- --generate-dependencies k.cu -o k.d
line 0 "^[^ ]+ -M -MT objs/k.o$pp" -- -M -odir objs k.cu
line 0 "$cc.*-O2 -std" ! "Ofc" -- -Ofc 1 -O2 -c k.cu
# -lib: an archive with ar or -arbin.
line 0 "$cc.*-o [^ ]*/k.o" "^ar rcs libk.a [^ ]*/k.o other.o$" -- -lib k.cu other.o -o libk.a
line 0 "^/opt/ar --plugin p rcs a.a " -- -arbin /opt/ar -Xarchive "--plugin p" --lib k.cu
# Linking: -shared, -Xlinker's comma list.
line 0 "-shared .*-Xlinker -rpath -Xlinker /opt/lib .*-o libk.so$" -- -shared -Xcompiler -fPIC \
  -Xlinker -rpath,/opt/lib k.cu -o libk.so
line 0 "-Xlinker --as-needed" -- --linker-options=--as-needed k.cu -o app
# -x cu: another extension taken as CUDA.
line 0 "$pp.*k.cpp" "--translate" -- -x cu -c k.cpp -o k.o
# The host compiler: -ccbin, a folder or a C compiler's name.
line 0 "^/usr/bin/[a-z+]+\+\+ .*$pp" -- --compiler-bindir /usr/bin -c k.cu
line 0 "^g\+\+-12 .*$pp" -- -ccbin=gcc-12 -c k.cu
line 0 "^/usr/bin/clang\+\+ .*$pp" -- -ccbin /usr/bin/clang -c k.cu
line 0 "^x86_64-linux-gnu-g\+\+-12 " -- -ccbin x86_64-linux-gnu-gcc-12 -c k.cu
# What has no meaning without a GPU, or does something else: refused by name.
for f in -ptx --ptx -cubin -fatbin -cuda -optix-ir -ltoir -run -clean; do
  line 1 "kylcu-c\+\+: $f is a flag of nvcc that the CPU runtime does not take" -- $f k.cu
done
line 1 "--sanitize=memcheck is a flag of nvcc" -- --sanitize=memcheck k.cu
line 1 "--no-such-flag is not a flag of nvcc or of the host compiler" -- --no-such-flag -c k.cu
line 1 "-o needs a value" -- -c k.cu -o
line 1 "-std=c\+\+14: CUDA programs on the CPU runtime need C\+\+17" -- --std c++14 -c k.cu
line 0 "^compute_75$" -- --list-gpu-arch
line 0 "usage: kylcu-c\+\+" -- --help

# ---- run for real
run_count=0
check() {  # check DESCRIPTION COMMAND... : the command must succeed
  local what=$1
  shift
  run_count=$((run_count + 1))
  "$@" >out.txt 2>&1 || fail "$what: $(cat out.txt)"
}
refuse() {  # refuse DESCRIPTION REGEX COMMAND... : must fail, saying REGEX
  local what=$1 regex=$2
  shift 2
  run_count=$((run_count + 1))
  if "$@" >out.txt 2>&1; then fail "$what: succeeded"; return; fi
  grep -Eq -- "$regex" out.txt || fail "$what: no '$regex' in: $(cat out.txt)"
}

cat >k.cu <<'EOF'
#include <cooperative_groups.h>
#include <cooperative_groups/reduce.h>
#include <cuda/atomic>
#include <cuda_fp16.h>
#include <cuda_bf16.h>
#include <cassert>
#include <cstdio>
namespace cg = cooperative_groups;
__global__ void sum(const int* v, int* total) {
  cg::thread_block b = cg::this_thread_block();
  cg::thread_block_tile<32> w = cg::tiled_partition<32>(b);
  const int s = cg::reduce(w, v[b.thread_rank()], cg::plus<int>());
  if (w.thread_rank() == 0) atomicAdd(total, s);
}
__global__ void positive(const int* v) { assert(v[threadIdx.x] > 0); }
int run_sum(int n) {
  int *v, *total;
  cudaMallocManaged(&v, n * sizeof(int));
  cudaMallocManaged(&total, sizeof(int));
  for (int i = 0; i < n; ++i) v[i] = i;
  *total = 0;
  sum<<<1, n>>>(v, total);
  cudaDeviceSynchronize();
  positive<<<1, n>>>(v);  // v[0] = 0: the assert fails the launch
  const bool failed = cudaDeviceSynchronize() == cudaErrorAssert;
  return failed ? *total : -1;
}
EOF
cat >main.cu <<'EOF'
#include <cstdio>
int run_sum(int n);
int main() {
  const int t = run_sum(64);
  std::printf("total %d\n", t);
  return t == 2016 ? 0 : 1;
}
EOF
cat >shadow.cu <<'EOF'
int level;
__global__ void k(int* p) { int level = 2; p[0] = level; }
EOF
cat >first.h <<'EOF'
// Needs the runtime's types: comes after cuda_runtime.h, as under nvcc.
inline cudaError_t first_check() { return cudaSuccess; }
EOF
cat >uses_first.cu <<'EOF'
int main() { return first_check() == cudaSuccess ? 0 : 1; }
EOF
strict=(-Wall -Wextra -Wshadow -Werror)

# Our headers are system headers to the user's warnings; the user's own
# code is still warned about, and its assert still ends the launch.
check "strict warnings on the library's headers" "$driver" -c "${strict[@]}" -O2 k.cu -o k.o
check "strict warnings: the program" "$driver" "${strict[@]}" main.cu k.o -o app
check "strict warnings: the program runs" ./app
refuse "a shadowing in the user's file" "shadow.cu:2:[0-9]+: error: declaration of .level. shadows" \
  "$driver" -c "${strict[@]}" shadow.cu -o shadow.o
check "-E" "$driver" -E k.cu -o k.ii
grep -Eq '^# [0-9]+ "[^"]*/cuda_runtime.h" 1 3$' k.ii || fail "-E: cuda_runtime.h is not entered as a system header"
grep -Eq '^# [0-9]+ "[^"]*k.cu" 2$' k.ii || fail "-E: the user's file is marked as a system header"
grep -q 'kylcu_cpurt::assert_fail' k.ii || fail "-E: the user's assert is not the runtime's"

# -M, -MM print the list and compile nothing; -MD writes it beside the object.
rm -f k.o
check "-M" "$driver" -M k.cu
grep -Eq '^k.o: k.cu' out.txt || fail "-M: no rule for k.o: $(head -3 out.txt)"
grep -q 'cuda_runtime.h' out.txt || fail "-M: cuda_runtime.h is not listed"
[ ! -e k.o ] || fail "-M compiled k.o"
check "-MM -o" "$driver" -MM k.cu -o k.dep
grep -Eq '^k.o: k.cu' k.dep || fail "-MM -o: k.dep has no rule"
[ ! -e k.o ] || fail "-MM compiled k.o"
mkdir -p objs
check "-MD" "$driver" -MD -c k.cu -o objs/k.o
grep -Eq '^objs/k.o: k.cu' objs/k.d || fail "-MD: objs/k.d has no rule for objs/k.o"
[ -s objs/k.o ] || fail "-MD: no object"
check "CMake's -MD -MT -MF" "$driver" -x cu -c -MD -MT obj -MF dep.d k.cu -o objs/k2.o
grep -Eq '^obj: k.cu' dep.d || fail "-MT -MF: dep.d has no rule for obj"

# -dc, -dlink and the link of both, as a makefile with separate compilation does.
check "-dc" "$driver" -dc -rdc=true -gencode arch=compute_75,code=sm_75 k.cu -o k.o
check "-dc main" "$driver" -dc main.cu -o main.o
check "-dlink" "$driver" -dlink -gencode arch=compute_75,code=sm_75 k.o main.o -o dlink.o
readelf -h dlink.o >/dev/null 2>&1 || fail "-dlink: dlink.o is not an object"
check "link with the device-link object" "$driver" k.o main.o dlink.o -o app2 -lcudart
check "the program runs" ./app2

# -lib: an archive a program links.
check "-lib" "$driver" -lib k.cu -o libk.a
ar t libk.a | grep -qx k.o || fail "-lib: libk.a has no k.o: $(ar t libk.a)"
check "link with the archive" "$driver" main.cu libk.a -o app3
check "the archive's program runs" ./app3

# The user's -include comes after cuda_runtime.h.
check "-include after cuda_runtime.h" "$driver" -include first.h uses_first.cu -o app4
check "the -include program runs" ./app4

# -Xcompiler with a quoted list, an options file, -x cu, -ccbin.
check "-Xcompiler \"-O3 -march=native\"" "$driver" -Xcompiler "-O3 -march=native" -c k.cu -o k.o
check "--options-file" "$driver" --options-file opts.txt -c k.cu -o k.o
cp k.cu k_as.cpp
check "-x cu on a .cpp file" "$driver" -x cu -c k_as.cpp -o k_as.o
cxx=$("$driver" --dry-run -c k.cu 2>&1 | head -1 | cut -d' ' -f1)
cat >logcc.sh <<EOF
#!/bin/sh
echo "\$@" >>"$work/logcc.txt"
exec "$cxx" "\$@"
EOF
chmod +x logcc.sh
rm -f logcc.txt
check "-ccbin a wrapper" env KYLCU_CXX=/nonexistent "$driver" -ccbin ./logcc.sh -c k.cu -o k.o
grep -q 'c++-cpp-output' logcc.txt 2>/dev/null || fail "-ccbin: the wrapper did not compile"

# A host compiler that leads back to the driver stops at once, in one line.
cat >loop.sh <<EOF
#!/bin/sh
exec "$driver" "\$@"
EOF
chmod +x loop.sh
for cxx in "$driver" ./loop.sh; do
  run_count=$((run_count + 1))
  if KYLCU_CXX=$cxx timeout 60 "$driver" -c k.cu -o k.o >out.txt 2>&1; then
    fail "KYLCU_CXX=$cxx: succeeded"
  elif [ "$(grep -c 'runs kylcu-c++ again' out.txt)" != 1 ] || [ "$(wc -l <out.txt)" != 1 ]; then
    fail "KYLCU_CXX=$cxx: not one line: $(head -5 out.txt)"
  fi
done
refuse "-ccbin the driver" "runs kylcu-c\+\+ again" "$driver" -ccbin "$driver" -c k.cu -o k.o

echo "driver lines: $count dry-run lines, $run_count runs, $failed failed"
[ "$failed" = 0 ]
