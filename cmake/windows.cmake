# The Windows build: the shipped executable and the checks made on it from outside.
# Small and self-contained: static runtime, sections the program never reaches dropped, symbols stripped.
target_compile_options(vellumtide_core PUBLIC -Os -ffunction-sections -fdata-sections)
target_link_options(vellumtide_core PUBLIC -static -Wl,--gc-sections -s)

add_subdirectory(resources)

# -municode: the entry point is wmain, so the C runtime splits the wide command line.
add_executable(VellumtideSetup WIN32 setup/main.cpp platform/windows/runtime_trims.cpp)
target_link_libraries(VellumtideSetup PRIVATE vellumtide_core vellumtide_resources)
target_link_options(VellumtideSetup PRIVATE -municode)
vellumtide_strict(VellumtideSetup)

include(cmake/signing.cmake)
vellumtide_sign(VellumtideSetup)

add_subdirectory(tests/exe)
add_subdirectory(tests/e2e)
add_subdirectory(tests/signing)
