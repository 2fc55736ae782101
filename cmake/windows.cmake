# The Windows build: the shipped executable and the checks made on it from outside.
# Small and self-contained: static runtime, sections the program never reaches dropped, symbols stripped.
target_compile_options(vellumtide_core PUBLIC -Os -ffunction-sections -fdata-sections)
target_link_options(vellumtide_core PUBLIC -static -Wl,--gc-sections -s)
