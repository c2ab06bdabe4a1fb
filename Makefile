# The two everyday commands: `make run` builds and runs the program from
# build/, `make test` builds and runs every test. Both install what a fresh
# machine lacks first.
.PHONY: run test setup asan racecheck racecheck_corpus initcheck initcheck_corpus valgrind cuda mingw example fuzz plot clean

setup:
	bash scripts/setup.sh

run: setup
	cmake --preset cpu
	cmake --build --preset cpu
	mkdir -p test_scripts
	cd build && ./kylculib3_tests

test: setup
	cmake --preset cpu
	cmake --build --preset cpu
	ctest --preset cpu
	ctest --preset corpus

asan: setup
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan
	bash scripts/scratch_run.sh build-asan/kylculib3_tests

# The tests of cooperating kernels, the race cases and the CUDA programs
# under ThreadSanitizer, every GPU thread a fiber of its own.
racecheck: setup
	cmake --preset racecheck
	cmake --build --preset racecheck --target racecheck_tests
	ctest --preset racecheck

# Reads of device memory nothing wrote: the cases of tests/initcheck with
# every kernel access checked; initcheck_corpus runs the public CUDA
# programs so, which must all stay silent.
initcheck: setup
	cmake --preset initcheck
	cmake --build --preset initcheck --target initcheck_tests
	ctest --preset initcheck

initcheck_corpus: setup
	cmake --preset initcheck
	cmake --build --preset initcheck --target initcheck_tests
	ctest --preset initcheck_corpus

# The public CUDA programs of ../shared/cuda-programs under racecheck (long).
racecheck_corpus: setup
	cmake --preset racecheck
	cmake --build --preset racecheck --target racecheck_tests
	ctest --test-dir build-race -L corpus_checks --output-on-failure

valgrind: setup
	bash scripts/setup.sh valgrind
	cmake --preset cpu
	cmake --build --preset cpu
	bash scripts/scratch_run.sh valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect build/kylculib3_tests
	ctest --preset valgrind

cuda: setup
	cmake --preset cuda
	cmake --build --preset cuda

example: setup
	bash scripts/example.sh cpu
	bash scripts/example.sh cuda

fuzz: setup
	bash scripts/fuzz.sh 60

# Draws the program's four files into test_scripts/random_arrays.png with the
# first python3 that has NumPy and matplotlib; runs the program first when a
# file is missing.
plot: setup
	cmake --preset cpu
	cmake --build --preset cpu --target plot

# Everything the project makes: the preset folders, the program's files and
# their plot (and a complete file a run stopped just before its rename left
# under its temporary name), Python caches, and this checkout's temporary
# folders of interrupted Python test runs (tests/python/conftest.py names them
# by a hash of the checkout's path: other checkouts' may be in use).
clean:
	rm -rf build build-asan build-race build-initcheck build-cuda build-mingw build-fuzz build-cuda-report build-windows-cuda build-windows-cpu
	rm -f test_scripts/*.bin test_scripts/*.png test_scripts/*.npy test_scripts/*.tmp
	rm -rf test_scripts/__pycache__ tests/python/__pycache__ scripts/__pycache__
	tag=$$(printf '%s' "$(CURDIR)" | sha1sum | cut -c1-12) && rm -rf "$${TMPDIR:-/tmp}"/kylcu_pytest_$${tag}_*

mingw:
	bash scripts/setup.sh g++-mingw-w64-x86-64-posix wine wine64
	cmake --preset mingw
	cmake --build --preset mingw
	ctest --preset mingw
	cmake --preset cpu
	cmake --build --preset cpu --target kylculib3_tests kylcu_program_at_count
	bash scripts/compare_windows_files.sh build build-mingw
