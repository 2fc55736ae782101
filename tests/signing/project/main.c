/*
 * Shows one message box and exits with 0 if it returns IDOK, otherwise 1.
 */
#include <windows.h>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show) {
    (void)instance;
    (void)previous;
    (void)command_line;
    (void)show;
    return MessageBoxW(NULL, L"Vellumtide", L"Signing check", MB_OK) == IDOK ? 0 : 1;
}
