// How tests script the host stand-in of the Windows functions. Only tests include this header.
#pragma once

#include "platform/platform.h"

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace host {

// Back to a fresh process: every table empty, queued work dropped, pool threads joined, counters zero, and
// the calling thread in no apartment.
void Reset();

// --- Libraries (LoadLibraryExW, GetProcAddress) ---
// Registers a library under its file name with its entries; a library that is not registered fails to load.
void RegisterLibrary(const std::u16string& name, std::map<std::string, FARPROC> entries);
void UnregisterLibrary(const std::u16string& name);
struct LibraryLoad {
    std::u16string name;
    DWORD flags;
    DWORD defaultDirectories;  // the SetDefaultDllDirectories flags in force then, 0 if never set
};
std::vector<LibraryLoad> LibraryLoads();
std::vector<std::string> EntryLookups();  // every GetProcAddress name, found or not, in order
DWORD DefaultDllDirectories();            // the last SetDefaultDllDirectories flags, 0 if never called

template <class Fn>
FARPROC Entry(Fn* function) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

// The handle that GetModuleHandleW(nullptr) gives.
HMODULE ExecutableModule();

// --- LocalAlloc / LocalFree ---
std::size_t LiveLocalBlocks();
// The next LocalAlloc calls fail after `succeed` more have succeeded (fail forever once reached).
void FailLocalAllocAfter(std::size_t succeed);
std::size_t LocalAllocCalls();
struct LocalEvent {
    bool allocated;  // true: LocalAlloc gave the block; false: LocalFree took it back
    HLOCAL block;
    UINT flags;    // as LocalAlloc was asked; a release repeats its allocation's values
    SIZE_T bytes;  // ditto
};
// Every LocalAlloc that succeeded and every LocalFree of a block, in order.
std::vector<LocalEvent> LocalEvents();
// Runs inside each LocalFree of a block, before the block is freed (its contents still readable), on the
// freeing thread, while the stand-in holds no lock: the hook may call any function here. Empty: none.
void OnLocalFree(std::function<void(HLOCAL)> hook);

// --- Thread pool (TrySubmitThreadpoolCallback) ---
enum class PoolMode {
    Queue,    // work waits until RunQueuedWork
    Threads,  // each item starts at once on a thread of its own
    Refuse,   // the submission fails, with ERROR_NOT_ENOUGH_MEMORY as the thread's last error
};
void SetPoolMode(PoolMode mode);
std::size_t QueuedWork();
// Runs every queued item, each on a new thread (as a pool thread would, with no apartment), and waits for it.
void RunQueuedWork();
// Waits for every item started in Threads mode.
void JoinPoolThreads();

// --- COM apartments and activation ---
enum class Apartment { None, SingleThreaded, MultiThreaded };
Apartment ApartmentOfThisThread();
bool MtaKeptAlive();                         // CoIncrementMTAUsage was called
void FailCoIncrementMTAUsage(HRESULT code);  // 0: succeed again
void FailCoInitializeEx(HRESULT code);       // 0: succeed again
struct ApartmentRequest {
    DWORD coInit;
    DWORD defaultDirectories;  // the SetDefaultDllDirectories flags in force then, 0 if never set
};
std::vector<ApartmentRequest> CoInitializeExCalls();  // every call, also the failed ones, in order
// RoActivateInstance and RoGetActivationFactory find a class here; an unknown one gives REGDB_E_CLASSNOTREG,
// and a thread that joined no apartment (while the MTA is not kept alive) gets CO_E_NOTINITIALIZED.
struct ActivatableClass {
    std::function<HRESULT(IInspectable**)> activate;
    std::function<HRESULT(REFIID, void**)> factory;
};
void RegisterClass(const std::u16string& name, ActivatableClass activatable);
std::size_t LiveHstrings();

// --- FormatMessageW ---
void SetMessageText(HRESULT code, const std::u16string& text);

}  // namespace host
