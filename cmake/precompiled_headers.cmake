# Precompiled header sets. Each set is compiled once, in a holder target, and every target of
# ours reuses one of them: `lib` (standard library, fmt, nlohmann, Asio) by default, `test` (the
# same plus GoogleTest/GMock) for targets that link GoogleTest, `beast` (the same plus Beast) for
# targets that set the ORVANE_PCH property to "beast". ORVANE_PCH "none" opts a target out.
# A holder's flags must match its users' (same options and definitions), or GCC ignores the set.
# Off by default: each compile maps its 200-260 MB set and faults it in page by page, and with a
# compile per core that costs more than parsing the headers (a clean build on 8 cores took 7,550
# CPU-seconds with the sets against 4,540 without).
option(ORVANE_PCH "Build with precompiled headers" OFF)

# Test sources (targets that link GoogleTest) are compiled without optimisation: they do not ship,
# and -O2 doubles the compiler's time on these coroutine-heavy files. The code under test keeps the
# build's own flags. The `test` header set is built the same way, so its users can load it.
option(ORVANE_OPTIMIZE_TESTS "Optimise test sources like the program" OFF)
set(orvane_test_options "")
if(NOT ORVANE_OPTIMIZE_TESTS)
  set(orvane_test_options -O0)
endif()

function(orvane_pch_holder kind header)
  set(holder orvane_pch_${kind})
  add_library(${holder} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/holder.cpp)
  target_link_libraries(${holder} PRIVATE orvane_options nlohmann_json::nlohmann_json ${ARGN})
  target_precompile_headers(${holder} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/${header})
  if(kind STREQUAL "test")
    target_compile_options(${holder} PRIVATE ${orvane_test_options})
  endif()
  if(ccache_launcher)
    set_property(TARGET ${holder} PROPERTY CXX_COMPILER_LAUNCHER
      ${CMAKE_SOURCE_DIR}/cmake/pch_sum.sh ${ccache_launcher})
  endif()
endfunction()

function(orvane_pch_kind_of target out)
  get_target_property(kind ${target} ORVANE_PCH)
  if(NOT kind)
    set(kind lib)
    get_target_property(links ${target} LINK_LIBRARIES)
    if(links AND links MATCHES "GTest::")
      set(kind test)
    endif()
  endif()
  set(${out} ${kind} PARENT_SCOPE)
endfunction()

# Every target of ours, folder by folder: its files batched, test flags, and its header set.
function(orvane_apply_target_settings dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(imported ${target} IMPORTED)
    if(imported OR target MATCHES "^orvane_pch_"
       OR NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    orvane_batch_sources(${target})
    orvane_pch_kind_of(${target} kind)
    if(kind STREQUAL "test")
      target_compile_options(${target} PRIVATE ${orvane_test_options})
    endif()
    if(kind STREQUAL "none" OR NOT ORVANE_PCH)
      continue()
    endif()
    if(NOT TARGET orvane_pch_${kind})
      message(FATAL_ERROR "${target}: unknown precompiled header set '${kind}'")
    endif()
    target_precompile_headers(${target} REUSE_FROM orvane_pch_${kind})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    orvane_apply_target_settings(${sub})
  endforeach()
endfunction()

# Called once, after every folder has added its targets.
function(orvane_finish_targets)
  if(ORVANE_PCH)
    orvane_pch_holder(lib common.hpp)
    orvane_pch_holder(beast beast.hpp)
    orvane_pch_holder(test test.hpp GTest::gtest GTest::gmock)
  endif()
  orvane_apply_target_settings(${CMAKE_SOURCE_DIR})
endfunction()
