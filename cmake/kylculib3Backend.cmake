# What a consumer needs to build .cu files against kylculib3, the same for
# the installed package and for add_subdirectory/FetchContent. Expects
# kylculib3_BACKEND ("cpu" or "cuda") to be set before inclusion.
include_guard(GLOBAL)

set_property(GLOBAL PROPERTY kylculib3_BACKEND "${kylculib3_BACKEND}")

# Makes the given .cu sources build for the library's backend: as CUDA (the
# caller enables the language) for cuda; for the cpu backend as C++ through
# kylcu-c++, which translates nvcc's dialect (chevron launches, __global__,
# __shared__, device variables) on the way: the check at the end of the
# configure step makes it the compiler launcher of their targets.
function(kylculib3_use_backend)
  get_property(backend GLOBAL PROPERTY kylculib3_BACKEND)
  if(backend STREQUAL "cpu")
    set_source_files_properties(${ARGN} PROPERTIES LANGUAGE CXX KYLCULIB3_TRANSLATE ON)
  else()
    set_source_files_properties(${ARGN} PROPERTIES LANGUAGE CUDA)
  endif()
endfunction()

# Without kylculib3_use_backend a .cu file of a C++-only project is silently
# left out of its target (the only error is then a missing main), and on the
# cpu backend a CUDA project would give it to nvcc beside our CPU runtime.
# At the end of the configure step every target that links the library
# directly is checked once, and every target with a source given to
# kylculib3_use_backend gets kylcu-c++ as its C++ compiler launcher.
function(_kylculib3_targets_of dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _kylculib3_targets_of("${sub}" more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# kylcu-c++ in front of any launcher the target had, when one of its sources
# was given to kylculib3_use_backend. The driver is a target of this build
# (the library's own, or a subproject) or the installed package's imported one.
function(_kylculib3_translate t)
  get_target_property(sources ${t} SOURCES)
  get_target_property(dir ${t} SOURCE_DIR)
  set(marked FALSE)
  foreach(src IN LISTS sources)
    if(src MATCHES "\\$<")
      continue()
    endif()
    # Relative to the target's folder, not to the one this runs in.
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${dir}/${src}")
    endif()
    get_source_file_property(translate "${src}" TARGET_DIRECTORY ${t} KYLCULIB3_TRANSLATE)
    if(translate)
      set(marked TRUE)
      break()
    endif()
  endforeach()
  if(NOT marked)
    return()
  endif()
  # kylcu-c++ is built with GCC or Clang on POSIX systems; elsewhere the
  # sources compile as plain C++ (KYLCU_LAUNCH, no chevrons), as before it.
  if(NOT TARGET kylculib3::kylcu-c++)
    return()
  endif()
  get_target_property(launcher ${t} CXX_COMPILER_LAUNCHER)
  if(NOT launcher)
    set(launcher "")
  endif()
  set_property(TARGET ${t} PROPERTY CXX_COMPILER_LAUNCHER "$<TARGET_FILE:kylculib3::kylcu-c++>;--launcher" ${launcher})
  get_target_property(driver kylculib3::kylcu-c++ ALIASED_TARGET)
  if(driver)
    add_dependencies(${t} ${driver})
  endif()
endfunction()

function(_kylculib3_check_sources)
  get_property(backend GLOBAL PROPERTY kylculib3_BACKEND)
  set(want CXX)
  set(hint "")
  if(backend STREQUAL "cuda")
    set(want CUDA)
    set(hint ", and enable_language(CUDA)")
  endif()
  _kylculib3_targets_of("${CMAKE_SOURCE_DIR}" targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    if(backend STREQUAL "cpu")
      _kylculib3_translate(${t})
    endif()
    get_target_property(links ${t} LINK_LIBRARIES)
    if(NOT links OR NOT ("kylculib3::kylculib3" IN_LIST links OR "kylculib3" IN_LIST links))
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    get_directory_property(cuda_here DIRECTORY "${dir}" DEFINITION CMAKE_CUDA_COMPILER_LOADED)
    get_target_property(sources ${t} SOURCES)
    foreach(src IN LISTS sources)
      if(src MATCHES "\\$<" OR NOT src MATCHES "\\.cu$")
        continue()
      endif()
      if(NOT IS_ABSOLUTE "${src}")
        set(src "${dir}/${src}")
      endif()
      get_source_file_property(lang "${src}" TARGET_DIRECTORY ${t} LANGUAGE)
      if(NOT lang AND cuda_here)
        set(lang CUDA)
      endif()
      # A language enabled only in the library's own folder does not compile
      # the parent's sources.
      if(lang STREQUAL "CUDA" AND NOT cuda_here)
        set(lang "")
      endif()
      if(NOT lang STREQUAL want)
        get_filename_component(name "${src}" NAME)
        message(FATAL_ERROR
          "kylculib3: ${name} of target ${t} would not be compiled as ${want} for the library's ${backend} "
          "backend: call kylculib3_use_backend(${name}) in the directory that adds ${t}"
          "${hint}")
      endif()
    endforeach()
  endforeach()
endfunction()

get_property(_kylculib3_check_armed GLOBAL PROPERTY _kylculib3_check_armed)
if(NOT _kylculib3_check_armed)
  set_property(GLOBAL PROPERTY _kylculib3_check_armed TRUE)
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _kylculib3_check_sources)
endif()
