# Strictness in one place: every target of the system and its tests builds with warnings as errors.
set(VELLUMTIDE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Werror)

function(vellumtide_strict target)
    target_compile_options(${target} PRIVATE ${VELLUMTIDE_WARNINGS})
endfunction()

# Sanitizers apply to everything in the build, GoogleTest included, so that no uninstrumented code hides a fault.
set(VELLUMTIDE_SANITIZE "" CACHE STRING "Sanitizers for the host build: address,undefined or thread")
if(VELLUMTIDE_SANITIZE)
    add_compile_options(-fsanitize=${VELLUMTIDE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${VELLUMTIDE_SANITIZE})
endif()
