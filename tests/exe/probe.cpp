// A stand-in for VellumtideSetup.exe until it exists: a graphical-subsystem program that does nothing, built
// only to carry the resources so that they can be checked in a real PE file.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    return 0;
}
