include_guard(GLOBAL)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)

# Adds every folder below ROOT (ROOT included) that has its own CMakeLists.txt.
function(sf_add_packages root)
  set(base ${CMAKE_SOURCE_DIR}/${root})
  if(NOT EXISTS ${base})
    return()
  endif()
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${base}/CMakeLists.txt)
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(dir ${l} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()

# sf_library(<package> SOURCES ... DEPS ...)
# The package "core/data" becomes the target skyfarrow_core_data; headers are included as
# "core/data/x.h" from src/.
function(sf_library pkg)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  string(REPLACE "/" "_" name ${pkg})
  if(A_SOURCES)
    add_library(skyfarrow_${name} STATIC ${A_SOURCES})
    target_include_directories(skyfarrow_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(skyfarrow_${name} PUBLIC ${A_DEPS} fmt::fmt Threads::Threads)
  else()
    add_library(skyfarrow_${name} INTERFACE)
    target_include_directories(skyfarrow_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(skyfarrow_${name} INTERFACE ${A_DEPS} fmt::fmt Threads::Threads)
  endif()
endfunction()

# sf_test(<name> SOURCES ... DEPS ... [LABEL unit|system] [TIMEOUT s])
# unit: needs nothing from the host; system: needs root, namespaces or outside programs.
function(sf_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # Without system tests the target still exists (so packages may configure it) but is not built.
  set(skip FALSE)
  if(A_LABEL STREQUAL "system" AND NOT SF_SYSTEM_TESTS)
    set(skip TRUE)
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  else()
    add_executable(${name} ${A_SOURCES})
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(skip)
    return()
  endif()
  if(A_LABEL STREQUAL "unit")
    set_property(GLOBAL APPEND PROPERTY SF_UNIT_TESTS ${name})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "SF_SOURCE_DIR=${CMAKE_SOURCE_DIR};SF_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# sf_kernel_test(<name> TEST <system test target> [ARGS ...] [ENV VAR=VALUE ...] [TIMEOUT s] [COST n])
# Runs a system test's program under Debian's own kernel (scripts/kernel-test: 6.1 under qemu,
# with the ESP, xfrm and nftables the build machines' kernel may lack). Label "kernel"; a test
# that skips itself there fails, since that kernel has what such tests skip for. Each guest takes
# two emulated CPUs, so ctest counts two processors for it; COST starts the long ones first.
function(sf_kernel_test name)
  cmake_parse_arguments(A "" "TEST;TIMEOUT;COST" "ARGS;ENV" ${ARGN})
  if(NOT SF_SYSTEM_TESTS OR NOT SF_KERNEL_TESTS)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  # The runner gives up a minute before ctest would, so its report of the guest comes out.
  math(EXPR guest_timeout "${A_TIMEOUT} - 60")
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/kernel-test --timeout ${guest_timeout} --cpus 2 -- $<TARGET_FILE:${A_TEST}> ${A_ARGS})
  if(NOT A_COST)
    set(A_COST 0)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS kernel TIMEOUT ${A_TIMEOUT} PROCESSORS 2 COST ${A_COST}
    FAIL_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
    ENVIRONMENT "SF_SOURCE_DIR=${CMAKE_SOURCE_DIR};SF_BINARY_DIR=${CMAKE_BINARY_DIR};${A_ENV}")
endfunction()
