include(GoogleTest)

# Adds the folders below DIR (absolute): a folder with a CMakeLists.txt is added (and then
# adds its own children, if it wants them, by calling this on itself); a folder without one
# is searched further. So a new area needs no edit of any parent file.
function(ombrix_add_tree dir)
  file(GLOB children LIST_DIRECTORIES true "${dir}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}")
      if(EXISTS "${child}/CMakeLists.txt")
        file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${child}")
        add_subdirectory("${child}" "${CMAKE_BINARY_DIR}/${rel}")
      else()
        ombrix_add_tree("${child}")
      endif()
    endif()
  endforeach()
endfunction()

# ombrix_test(NAME SOURCES ... LIBS ... [INTEGRATION] [LABELS ...])
# Unit tests are registered case by case so ctest -j spreads them; integration tests
# run as one process each, so a fixture's sandbox is started once.
function(ombrix_test name)
  cmake_parse_arguments(T "INTEGRATION" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    OMBRIX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    OMBRIX_BINARY_DIR="${CMAKE_BINARY_DIR}"
    OMBRIX_MODEL_DIR="${OMBRIX_MODEL_DIR}"
    OMBRIX_TESTDATA_DIR="${OMBRIX_TESTDATA_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_INTEGRATION)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS integration TIMEOUT ${T_TIMEOUT})
  else()
    # Test names carry the target as prefix ("target.Suite.Case"), which scripts/test selects on.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}."
      PROPERTIES LABELS unit TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()

# ombrix_bench(NAME SOURCES ... LIBS ...)
function(ombrix_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    OMBRIX_MODEL_DIR="${OMBRIX_MODEL_DIR}" OMBRIX_TESTDATA_DIR="${OMBRIX_TESTDATA_DIR}")
endfunction()
