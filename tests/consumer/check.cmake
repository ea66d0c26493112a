# Builds the consumer against the library both ways and runs it.
# -D BUILD_DIR=<the project's build> -D SOURCE_DIR=<the project>
# -D WORK_DIR=<scratch> -D CONSUMER_ARGS=<compiler and flags, |-separated>
file(REMOVE_RECURSE ${WORK_DIR})
string(REPLACE "|" ";" consumer_args "${CONSUMER_ARGS}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed:\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

function(expect_probe program)
  run(${program})
  if(NOT output STREQUAL "#FF2D00\n")
    message(FATAL_ERROR "${program} printed '${output}'")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${WORK_DIR}/installed
    ${consumer_args} -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/installed)
expect_probe(${WORK_DIR}/installed/consumer)

# From its sources the library is all that is built (the consumer's
# configure checks that no program is there), so it needs neither zlib nor
# libmicrohttpd.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${WORK_DIR}/subdirectory
    ${consumer_args} -DMANDELBROT_SOURCE_DIR=${SOURCE_DIR})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/subdirectory)
expect_probe(${WORK_DIR}/subdirectory/consumer)

# The programs are still there for a consumer who asks for them; configuring
# shows it (building them is what the project's own build does).
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${WORK_DIR}/programs
    ${consumer_args} -DMANDELBROT_SOURCE_DIR=${SOURCE_DIR}
    -DMANDELBROT_BUILD_PROGRAM=ON -DMANDELBROT_BUILD_RENDER=ON
    -DMANDELBROT_BUILD_SERVE=ON -DCONSUMER_EXPECTS_PROGRAMS=ON)
