# `cmake --build <dir> --target plot`: runs the program when one of its four
# files is missing, then draws them.
#   cmake -DPROGRAM=... -DPYTHON=... -DSOURCE=... -P kylcu_plot.cmake
set(scripts "${SOURCE}/test_scripts")
set(missing FALSE)
foreach(f randf_array.bin randf_array2.bin randint_array.bin randint_array2.bin)
  if(NOT EXISTS "${scripts}/${f}")
    set(missing TRUE)
  endif()
endforeach()
if(missing)
  message(STATUS "plot: running ${PROGRAM} for its files")
  # The program writes to ../test_scripts/ from its working directory; run
  # from test_scripts/ itself that is the same folder, wherever the build is.
  execute_process(COMMAND "${PROGRAM}" WORKING_DIRECTORY "${scripts}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "plot: the program exited with ${rc}")
  endif()
endif()
if(NOT PYTHON)
  message(FATAL_ERROR "plot: no python3 that imports numpy and matplotlib; install python3-numpy and "
                      "python3-matplotlib, or configure with -DKYLCU_PYTHON=/path/to/python")
endif()
execute_process(COMMAND "${PYTHON}" "${scripts}/plot_random_arrays.py" "${scripts}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "plot: plot_random_arrays.py exited with ${rc}")
endif()
