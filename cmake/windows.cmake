# The Windows build: the shipped executable and the checks made on it from outside.
# Small and self-contained: static runtime, sections the program never reaches dropped, symbols stripped.
target_compile_options(vellumtide_core PUBLIC -Os -ffunction-sections -fdata-sections)
target_link_options(vellumtide_core PUBLIC -static -Wl,--gc-sections -s)

if(EXISTS ${CMAKE_SOURCE_DIR}/resources/CMakeLists.txt)
    add_subdirectory(resources)
endif()

if(EXISTS ${CMAKE_SOURCE_DIR}/setup/main.cpp)
    # -municode: the entry point is wmain, so the C runtime splits the wide command line.
    add_executable(VellumtideSetup WIN32 ${CMAKE_SOURCE_DIR}/setup/main.cpp
                                         ${CMAKE_SOURCE_DIR}/platform/windows/runtime_trims.cpp)
    target_link_libraries(VellumtideSetup PRIVATE vellumtide_core)
    target_link_options(VellumtideSetup PRIVATE -municode)
    if(TARGET vellumtide_resources)
        target_link_libraries(VellumtideSetup PRIVATE vellumtide_resources)
    endif()
    vellumtide_strict(VellumtideSetup)
endif()

foreach(tier exe e2e)
    if(EXISTS ${CMAKE_SOURCE_DIR}/tests/${tier}/CMakeLists.txt)
        add_subdirectory(tests/${tier})
    endif()
endforeach()

include(cmake/signing.cmake)
add_subdirectory(tests/signing)
