// The program's version, kept here and nowhere else. The version block in VellumtideSetup.rc is built from
// it, and CMake can read the four numbers from the #define lines below by their names.
#ifndef VELLUMTIDE_RESOURCES_VERSION_H
#define VELLUMTIDE_RESOURCES_VERSION_H

#define VELLUMTIDE_VERSION_MAJOR 1
#define VELLUMTIDE_VERSION_MINOR 0
#define VELLUMTIDE_VERSION_PATCH 13
#define VELLUMTIDE_VERSION_BUILD 0

#define VELLUMTIDE_STRINGIZE_(x) #x
#define VELLUMTIDE_STRINGIZE(x) VELLUMTIDE_STRINGIZE_(x)

// Adjacent string literals: windres joins them as a C compiler does. "1.0.13", the part before the "+" of the
// product version.
#define VELLUMTIDE_VERSION_TRIPLE_TEXT             \
    VELLUMTIDE_STRINGIZE(VELLUMTIDE_VERSION_MAJOR) \
    "." VELLUMTIDE_STRINGIZE(VELLUMTIDE_VERSION_MINOR) "." VELLUMTIDE_STRINGIZE(VELLUMTIDE_VERSION_PATCH)

// "1.0.13.0"
#define VELLUMTIDE_VERSION_TEXT \
    VELLUMTIDE_VERSION_TRIPLE_TEXT "." VELLUMTIDE_STRINGIZE(VELLUMTIDE_VERSION_BUILD)

#endif
