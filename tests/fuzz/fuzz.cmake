# libFuzzer targets. libFuzzer comes with clang, while the project builds with
# GCC, so each fuzz target is compiled by clang through custom commands: the
# listed sources (the project's own and the target's), with AddressSanitizer
# and UndefinedBehaviorSanitizer, linked into one program. ctest then runs it
# for a few seconds from a fresh copy of its seed corpus.
#
# orlavine_fuzz(<name>
#   SOURCES <files>...          sources to compile with clang (project and target)
#   [LIBS <link arguments>...]  system libraries, e.g. -licuuc
#   [DEFINES <NAME=VALUE>...]   preprocessor definitions
#   [INCLUDES <folders>...]     more folders of headers, e.g. a system library's
#   [SEEDS <files or folders>...]  committed seeds, copied to the run's corpus
#   [SEED_WRITER <target>]      a program of this build that writes more seeds
#                               into the folder given as its argument
#   [DEPENDS <targets>...]      targets that make files the sources or seeds need
#   [SECONDS <n>])              how long ctest fuzzes (default 10)
#
# Nothing is built where clang cannot link libFuzzer, nor in a sanitizer build
# (the fuzz targets carry their own sanitizers).

set(ORLAVINE_FUZZ_AVAILABLE FALSE)
if(NOT ORLAVINE_SANITIZE)
  find_program(ORLAVINE_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
  if(ORLAVINE_CLANGXX)
    set(probe ${CMAKE_BINARY_DIR}/fuzz_probe.cpp)
    file(WRITE ${probe} "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }\n")
    execute_process(COMMAND ${ORLAVINE_CLANGXX} -fsanitize=fuzzer ${probe} -o ${CMAKE_BINARY_DIR}/fuzz_probe
                    RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_QUIET)
    if(probe_result EQUAL 0)
      set(ORLAVINE_FUZZ_AVAILABLE TRUE)
    endif()
  endif()
  if(NOT ORLAVINE_FUZZ_AVAILABLE)
    message(STATUS "clang with libFuzzer not found: the fuzz targets are not built")
  endif()
endif()

set(ORLAVINE_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

function(orlavine_fuzz name)
  if(NOT ORLAVINE_FUZZ_AVAILABLE)
    return()
  endif()
  cmake_parse_arguments(F "" "SEED_WRITER;SECONDS" "SOURCES;LIBS;DEFINES;INCLUDES;SEEDS;DEPENDS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 10)
  endif()
  set(shim ${ORLAVINE_FUZZ_DIR}/expected_shim.h)
  set(flags -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
      -include ${shim} -I${PROJECT_SOURCE_DIR} -I${PROJECT_BINARY_DIR})
  foreach(define IN LISTS F_DEFINES)
    list(APPEND flags -D${define})
  endforeach()
  foreach(include IN LISTS F_INCLUDES)
    list(APPEND flags -isystem ${include})
  endforeach()
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir)
  # Ninja makes the folders of a custom command's outputs; Make does not.
  file(MAKE_DIRECTORY ${work})
  set(objects)
  foreach(source IN LISTS F_SOURCES)
    get_filename_component(source ${source} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${source})
    if(rel MATCHES "^\\.\\.")
      file(RELATIVE_PATH rel ${PROJECT_BINARY_DIR} ${source})
    endif()
    string(REGEX REPLACE "[/.]" "_" stem ${rel})
    set(object ${work}/${stem}.o)
    add_custom_command(OUTPUT ${object}
      COMMAND ${ORLAVINE_CLANGXX} ${flags} -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source} ${shim}
      DEPFILE ${object}.d
      COMMENT "Compiling ${rel} for ${name}" VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  set(fuzzer ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(OUTPUT ${fuzzer}
    COMMAND ${ORLAVINE_CLANGXX} -fsanitize=fuzzer,address,undefined ${objects} ${F_LIBS} -o ${fuzzer}
    DEPENDS ${objects} COMMENT "Linking the fuzz target ${name}" VERBATIM)
  add_custom_target(${name}_build ALL DEPENDS ${fuzzer})
  if(F_DEPENDS)
    add_dependencies(${name}_build ${F_DEPENDS})
  endif()

  set(writer)
  if(F_SEED_WRITER)
    set(writer --writer $<TARGET_FILE:${F_SEED_WRITER}>)
  endif()
  add_test(NAME ${name}
    COMMAND ${ORLAVINE_FUZZ_DIR}/run_fuzz.sh ${fuzzer} ${CMAKE_CURRENT_BINARY_DIR}/${name}_run ${F_SECONDS}
            ${writer} ${F_SEEDS})
  math(EXPR timeout "${F_SECONDS} * 3 + 60")
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT ${timeout})
endfunction()
