# Runs one fuzz target for a bounded time: cmake -DFUZZER=… -DSEEDS=… -DCORPUS=… -DARTIFACTS=… -DSECONDS=…
# -DMAX_LEN=… -P run_fuzzer.cmake. New inputs go to CORPUS, never to the committed SEEDS.
if(DEFINED ENV{FUZZ_SECONDS} AND NOT "$ENV{FUZZ_SECONDS}" STREQUAL "")
    set(SECONDS "$ENV{FUZZ_SECONDS}")
endif()
if(NOT SECONDS MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "FUZZ_SECONDS must be a positive number of seconds, got '${SECONDS}'")
endif()
if(NOT IS_DIRECTORY "${SEEDS}")
    message(FATAL_ERROR "no seed corpus at ${SEEDS}")
endif()
file(MAKE_DIRECTORY "${CORPUS}" "${ARTIFACTS}")

execute_process(
    COMMAND "${FUZZER}" -max_total_time=${SECONDS} -max_len=${MAX_LEN} -timeout=10 -rss_limit_mb=2048
            -print_final_stats=1 -artifact_prefix=${ARTIFACTS}/ "${CORPUS}" "${SEEDS}"
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    file(GLOB found "${ARTIFACTS}/*")
    message(FATAL_ERROR "${FUZZER} failed (${result}); reproduce with: ${FUZZER} <input>\ninputs: ${found}")
endif()
