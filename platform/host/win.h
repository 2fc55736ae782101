// A stand-in of the Windows surface that the system calls, for the host build. The names, types and values
// are the platform's own, so the system's code reads the same in both builds; the behaviour behind the
// functions is scripted by tests through platform/host/control.h. Declared in the global namespace, as the
// real headers do.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#define WINAPI
#define CALLBACK
#define NTAPI
#define STDMETHODCALLTYPE

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using UINT32 = std::uint32_t;
using INT32 = std::int32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using BOOL = std::int32_t;
using WINBOOL = BOOL;
using HRESULT = std::int32_t;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using PCWSTR = const WCHAR*;
using PCNZWCH = const WCHAR*;
using LPCSTR = const char*;
using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using SIZE_T = std::size_t;
using UINT_PTR = std::uintptr_t;
using INT_PTR = std::intptr_t;
using LONG_PTR = std::intptr_t;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using boolean = unsigned char;

// Distinct incomplete types keep handle kinds from mixing, and none of them can be dereferenced.
struct HWND__;
using HWND = HWND__*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
using HANDLE = void*;
using HLOCAL = void*;
using FARPROC = LONG_PTR(WINAPI*)();

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
// Every failure code below has its top bit set, so it is negative as a 32-bit HRESULT and FAILED
// holds for it.
#define E_FAIL ((HRESULT)0x80004005)
#define E_NOTIMPL ((HRESULT)0x80004001)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_POINTER ((HRESULT)0x80004003)
#define E_UNEXPECTED ((HRESULT)0x8000FFFF)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define E_ILLEGAL_METHOD_CALL ((HRESULT)0x8000000E)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154)
// These test only the sign, that is, the severity bit; the facility and code bits play no part.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

#define TRUE 1
#define FALSE 0
#define LMEM_FIXED 0x0000
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define COINIT_MULTITHREADED 0x0
#define COINIT_APARTMENTTHREADED 0x2
#define SW_SHOWNORMAL 1
#define IDCANCEL 2
#define IDCLOSE 8
// Win32 error numbers, not HRESULTs; HRESULT_FROM_WIN32 maps them to failure codes.
#define ERROR_CANCELLED 1223L
#define ERROR_NOT_ENOUGH_MEMORY 8L

// Zero, and values that are already negative HRESULTs, pass through unchanged. Other values keep
// their low 16 bits, with facility 7 and the failure bit added: ERROR_CANCELLED (1223, 0x4C7)
// becomes 0x800704C7, and ERROR_NOT_ENOUGH_MEMORY (8) becomes 0x80070008.
constexpr HRESULT HRESULT_FROM_WIN32(unsigned long error) {
    return static_cast<HRESULT>(error) <= 0
               ? static_cast<HRESULT>(error)
               : static_cast<HRESULT>((error & 0x0000FFFF) | (7 << 16) | 0x80000000);
}

// Data1 to Data3 are integers, while Data4 holds raw bytes; GuidFromBytes in guid.h reads the
// first eight text bytes big-endian into them.
struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using IID = GUID;
using REFIID = const IID&;
using REFGUID = const GUID&;

// Compares field by field and is constexpr, so it also works in static assertions.
constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
}

// COM and the Windows Runtime base interfaces, slot for slot as the platform lays them out.
struct IUnknown {
    // The declaration order fixes the virtual-table slots, so the methods must not be reordered.
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};

struct HSTRING__;
using HSTRING = HSTRING__*;

enum TrustLevel { BaseTrust = 0, PartialTrust = 1, FullTrust = 2 };

struct IInspectable : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) = 0;
};

// Has no methods of its own; callers ask for it through QueryInterface by its identifier.
struct IAgileObject : IUnknown {};

// As in the platform's asyncinfo.h: a plain enum whose enumerators are global names.
enum AsyncStatus { Started = 0, Completed = 1, Canceled = 2, Error = 3 };

struct IAsyncInfo : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Status(AsyncStatus* status) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* code) = 0;
    virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

struct IActivationFactory : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** instance) = 0;
};

struct HSTRING_HEADER {
    void* Reserved[3];
};

struct TP_CALLBACK_INSTANCE;
struct TP_CALLBACK_ENVIRON;
using PTP_CALLBACK_INSTANCE = TP_CALLBACK_INSTANCE*;
using PTP_CALLBACK_ENVIRON = TP_CALLBACK_ENVIRON*;
using PTP_SIMPLE_CALLBACK = void(NTAPI*)(PTP_CALLBACK_INSTANCE instance, PVOID context);

struct CO_MTA_USAGE_COOKIE__;
using CO_MTA_USAGE_COOKIE = CO_MTA_USAGE_COOKIE__*;

// kernel32
DWORD WINAPI GetLastError();
// Sets the calling thread's value only.
void WINAPI SetLastError(DWORD error);
HMODULE WINAPI LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags);
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name);
HMODULE WINAPI GetModuleHandleW(LPCWSTR name);
BOOL WINAPI SetDefaultDllDirectories(DWORD flags);
HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL WINAPI LocalFree(HLOCAL block);
BOOL WINAPI TrySubmitThreadpoolCallback(PTP_SIMPLE_CALLBACK callback, PVOID context,
                                        PTP_CALLBACK_ENVIRON environment);
DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                            DWORD size, va_list* arguments);

// ole32 / combase
HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD coInit);
HRESULT WINAPI CoIncrementMTAUsage(CO_MTA_USAGE_COOKIE* cookie);
HRESULT WINAPI RoActivateInstance(HSTRING classId, IInspectable** instance);
HRESULT WINAPI RoGetActivationFactory(HSTRING classId, REFIID iid, void** factory);
HRESULT WINAPI WindowsCreateString(PCNZWCH text, UINT32 length, HSTRING* string);
HRESULT WINAPI WindowsDeleteString(HSTRING string);
PCWSTR WINAPI WindowsGetStringRawBuffer(HSTRING string, UINT32* length);
