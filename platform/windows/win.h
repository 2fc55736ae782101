// The real Windows surface, from the mingw-w64 headers. What those headers lack (the deployment interfaces,
// the Uri factory) is declared by platform/deployment.h for both builds.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <objbase.h>
#include <inspectable.h>
#include <asyncinfo.h>
#include <activation.h>
#include <roapi.h>
#include <winstring.h>
