// A DLL that a scenario plants beside the setup program in its downloads folder, under a name that no system
// directory holds. The test component asks the loader for it by that bare name from inside the program: it
// must not load, since the program restricts its DLL search to the system directory. It does nothing itself;
// that it loads at all is what a scenario looks at, and linked fully static it depends on system DLLs only,
// so that a failed load can only mean it was not searched for where it lies.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
