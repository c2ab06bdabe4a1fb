# Known-answer tables run in kernels: every tests/<folder>/*_device.cu is a
# program that exits 0 when all checks pass, 1 when one fails and 2 when the
# device cannot run it. The cpu build runs them in ctest on our CPU runtime;
# the cuda build compiles them for a GPU machine (scripts/device_checks.sh).
file(GLOB kylcu_device_checks CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/*/*_device.cu")
foreach(src IN LISTS kylcu_device_checks)
  get_filename_component(name "${src}" NAME_WE)
  get_filename_component(dir "${src}" DIRECTORY)
  get_filename_component(folder "${dir}" NAME)
  if(folder IN_LIST KYLCU_ALL_MODULES AND NOT folder IN_LIST KYLCU_MODULES)
    continue()
  endif()
  set_source_files_properties("${src}" PROPERTIES LANGUAGE ${KYLCU_SOURCE_LANGUAGE})
  add_executable(${name} "${src}")
  target_link_libraries(${name} PRIVATE kylculib3)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_compile_definitions(${name} PRIVATE _USE_MATH_DEFINES)
  kylcu_warnings(${name})
  if(KYLCU_BACKEND STREQUAL "cuda")
    set_target_properties(${name} PROPERTIES CUDA_RUNTIME_LIBRARY Static RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/device_checks")
    # The tables hold host results to the bit; without contraction into fused
    # multiply-adds the device's plain arithmetic rounds as the host's does.
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CUDA>:--fmad=false>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
endforeach()
