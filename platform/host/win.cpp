// The host stand-in of the Windows functions: deterministic, scriptable, and strict where the platform is
// strict (activation needs an apartment) so that a missing set-up fails here and not first on a user's PC.
#include "platform/host/control.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <mutex>
#include <thread>
#include <utility>

namespace {

// The address of a Library inside State::libraries serves as its HMODULE. std::map nodes stay put
// while other entries come and go, so that handle holds until its name is erased or Reset clears
// the table.
struct Library {
    std::map<std::string, FARPROC> entries;
};

// Every table here is read and written only under lock. The apartment and the last error live per
// thread outside it, and mtaKeptAlive is a separate atomic.
struct State {
    std::mutex lock;
    std::map<std::u16string, Library> libraries;
    std::vector<host::LibraryLoad> loads;
    std::vector<std::string> lookups;
    // Copied into each load and CoInitializeEx record, so tests can check that the directories
    // were set before those calls.
    DWORD dllDirectories = 0;
    // Each live block with the flags and size that it was asked with.
    std::map<void*, std::pair<UINT, SIZE_T>> localBlocks;
    // Capacity kept for one release of every live block, so that LocalFree never needs memory.
    std::vector<host::LocalEvent> localEvents;
    // Shared, so that LocalFree can take it out of the lock without copying the function.
    std::shared_ptr<const std::function<void(HLOCAL)>> localFreeHook;
    // Counts every LocalAlloc, the failed ones too.
    std::size_t localCalls = 0;
    // SIZE_MAX means no limit. After FailLocalAllocAfter(2), two calls succeed (2→1→0) and every
    // later call returns null.
    std::size_t localSucceedLeft = SIZE_MAX;
    host::PoolMode poolMode = host::PoolMode::Queue;
    // Each queued callback with its context, in submission order.
    std::vector<std::pair<PTP_SIMPLE_CALLBACK, PVOID>> queue;
    // Threads started in Threads mode, kept until JoinPoolThreads or Reset joins them.
    std::vector<std::thread> poolThreads;
    std::map<std::u16string, host::ActivatableClass> classes;
    std::map<HRESULT, std::u16string> messages;
    HRESULT coInitializeFailure = S_OK;
    std::vector<host::ApartmentRequest> coInitializeCalls;
    HRESULT mtaUsageFailure = S_OK;
    // WindowsCreateString calls that produced a handle, minus WindowsDeleteString calls of a
    // handle.
    std::size_t liveHstrings = 0;
};

// A function-local static, built on first use; its construction is thread-safe under C++11.
State& state() {
    static State instance;
    return instance;
}

std::atomic<bool> mtaKeptAlive{false};  // relaxed: tests set it up before any thread reads it
// Per thread, as on the platform: a new thread, pool threads included, starts in no apartment.
thread_local host::Apartment apartment = host::Apartment::None;
// Per thread, like the platform's last error.
thread_local DWORD lastError = 0;

// A null name becomes the empty string, so it never matches a registered library.
std::u16string TextOf(LPCWSTR text) {
    return text ? std::u16string(text) : std::u16string();
}

}  // namespace

namespace host {

void Reset() {
    // Joined before the lock is taken: a pool thread still running may need the lock, and holding
    // it here would deadlock. localBlocks and liveHstrings are left as they are, since they count
    // objects that are still live.
    JoinPoolThreads();
    State& s = state();
    // Destroyed after the lock is let go: what the hook holds may call back into the stand-in as it goes.
    std::shared_ptr<const std::function<void(HLOCAL)>> hook;
    std::lock_guard guard(s.lock);
    // clear keeps the capacity that the blocks still live need for their releases.
    s.localEvents.clear();
    hook.swap(s.localFreeHook);
    s.libraries.clear();
    s.loads.clear();
    s.lookups.clear();
    s.dllDirectories = 0;
    s.localCalls = 0;
    s.localSucceedLeft = SIZE_MAX;
    s.poolMode = PoolMode::Queue;
    s.queue.clear();
    s.classes.clear();
    s.messages.clear();
    s.coInitializeFailure = S_OK;
    s.coInitializeCalls.clear();
    s.mtaUsageFailure = S_OK;
    mtaKeptAlive.store(false, std::memory_order_relaxed);
    // Only the calling thread's apartment is reset; other threads keep their own thread_local
    // value.
    apartment = Apartment::None;
}

void RegisterLibrary(const std::u16string& name, std::map<std::string, FARPROC> entries) {
    std::lock_guard guard(state().lock);
    // Re-registering a name replaces its entries in the same node, so a handle from an earlier
    // load still finds the new ones.
    state().libraries[name] = Library{std::move(entries)};
}

void UnregisterLibrary(const std::u16string& name) {
    std::lock_guard guard(state().lock);
    // Later LoadLibraryExW calls for this name return null.
    state().libraries.erase(name);
}

std::vector<LibraryLoad> LibraryLoads() {
    std::lock_guard guard(state().lock);
    // Returned by copy, so the caller reads it without holding the lock.
    return state().loads;
}

std::vector<std::string> EntryLookups() {
    std::lock_guard guard(state().lock);
    return state().lookups;
}

DWORD DefaultDllDirectories() {
    std::lock_guard guard(state().lock);
    return state().dllDirectories;
}

HMODULE ExecutableModule() {
    // A static whose address is never that of a Library node, so GetProcAddress on this handle
    // finds no entry and returns null.
    static char image;
    return reinterpret_cast<HMODULE>(&image);
}

std::size_t LiveLocalBlocks() {
    std::lock_guard guard(state().lock);
    return state().localBlocks.size();
}

void FailLocalAllocAfter(std::size_t succeed) {
    std::lock_guard guard(state().lock);
    // 0 makes every following call fail; SIZE_MAX lifts the limit again.
    state().localSucceedLeft = succeed;
}

std::size_t LocalAllocCalls() {
    std::lock_guard guard(state().lock);
    return state().localCalls;
}

std::vector<LocalEvent> LocalEvents() {
    std::lock_guard guard(state().lock);
    return state().localEvents;
}

void OnLocalFree(std::function<void(HLOCAL)> hook) {
    // An empty function is stored as a null pointer, which LocalFree takes as no hook.
    auto shared = hook ? std::make_shared<const std::function<void(HLOCAL)>>(std::move(hook)) : nullptr;
    std::lock_guard guard(state().lock);
    // The old hook now in `shared` is destroyed after the guard lets the lock go, for the reason in Reset.
    shared.swap(state().localFreeHook);
}

void SetPoolMode(PoolMode mode) {
    std::lock_guard guard(state().lock);
    state().poolMode = mode;
}

std::size_t QueuedWork() {
    std::lock_guard guard(state().lock);
    return state().queue.size();
}

void RunQueuedWork() {
    std::vector<std::pair<PTP_SIMPLE_CALLBACK, PVOID>> work;
    {
        std::lock_guard guard(state().lock);
        work.swap(state().queue);
    }
    for (auto [callback, context] : work) {
        std::thread([callback = callback, context = context] { callback(nullptr, context); }).join();
    }
}

// The threads are moved out under the lock and joined outside it, because each may still take the
// lock. Threads started during the join wait for the next call.
void JoinPoolThreads() {
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(state().lock);
        threads.swap(state().poolThreads);
    }
    for (auto& thread : threads)
        thread.join();
}

Apartment ApartmentOfThisThread() {
    return apartment;
}

bool MtaKeptAlive() {
    return mtaKeptAlive.load(std::memory_order_relaxed);
}

void FailCoInitializeEx(HRESULT code) {
    std::lock_guard guard(state().lock);
    state().coInitializeFailure = code;
}

std::vector<ApartmentRequest> CoInitializeExCalls() {
    std::lock_guard guard(state().lock);
    return state().coInitializeCalls;
}

void FailCoIncrementMTAUsage(HRESULT code) {
    std::lock_guard guard(state().lock);
    state().mtaUsageFailure = code;
}

void RegisterClass(const std::u16string& name, ActivatableClass activatable) {
    std::lock_guard guard(state().lock);
    state().classes[name] = std::move(activatable);
}

std::size_t LiveHstrings() {
    std::lock_guard guard(state().lock);
    return state().liveHstrings;
}

void SetMessageText(HRESULT code, const std::u16string& text) {
    std::lock_guard guard(state().lock);
    state().messages[code] = text;
}

}  // namespace host

DWORD WINAPI GetLastError() {
    return lastError;
}

void WINAPI SetLastError(DWORD error) {
    lastError = error;
}

// Records every attempt, failed ones included, with the directory flags in force. The file handle
// is ignored, and success returns the registered Library's address.
HMODULE WINAPI LoadLibraryExW(LPCWSTR name, HANDLE, DWORD flags) {
    State& s = state();
    std::lock_guard guard(s.lock);
    const std::u16string text = TextOf(name);
    s.loads.push_back({text, flags, s.dllDirectories});
    auto found = s.libraries.find(text);
    return found == s.libraries.end() ? nullptr : reinterpret_cast<HMODULE>(&found->second);
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name) {
    State& s = state();
    std::lock_guard guard(s.lock);
    // The name is recorded before any check, so lookups on a bad handle show up too; a null name
    // is recorded as "".
    s.lookups.emplace_back(name ? name : "");
    if (!module || !name) return nullptr;
    // Compares module against each registered library's address. A handle that matches none,
    // including ExecutableModule(), gives null.
    for (auto& [libraryName, library] : s.libraries) {
        if (reinterpret_cast<HMODULE>(&library) != module) continue;
        auto entry = library.entries.find(name);
        return entry == library.entries.end() ? nullptr : entry->second;
    }
    return nullptr;
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR name) {
    // Only the null name (the executable itself) has a handle; every named module is reported as
    // not loaded.
    return name ? nullptr : host::ExecutableModule();
}

BOOL WINAPI SetDefaultDllDirectories(DWORD flags) {
    std::lock_guard guard(state().lock);
    state().dllDirectories = flags;
    return TRUE;
}

HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes) {
    State& s = state();
    std::lock_guard guard(s.lock);
    // Counted before the limit check, so refused calls appear in LocalAllocCalls.
    ++s.localCalls;
    if (s.localSucceedLeft == 0) return nullptr;
    if (s.localSucceedLeft != SIZE_MAX) --s.localSucceedLeft;
    // A request for zero bytes still gets a distinct non-null block.
    void* block = std::malloc(bytes ? bytes : 1);
    if (!block) return nullptr;
    try {
        // Room for this event and for the release of every live block, this one included.
        s.localEvents.reserve(s.localEvents.size() + s.localBlocks.size() + 2);
        s.localBlocks.emplace(block, std::pair{flags, bytes});
    } catch (const std::bad_alloc&) {
        // A test that makes operator new fail reaches the stand-in's own records too; the platform's
        // allocator, short of memory, fails the call in the same way.
        std::free(block);
        return nullptr;
    }
    // Cannot reallocate, thanks to the reserve, so nothing can throw after the block has been
    // recorded.
    s.localEvents.push_back({true, block, flags, bytes});
    return block;
}

HLOCAL WINAPI LocalFree(HLOCAL block) {
    // A null block returns at once: no hook runs and no event is recorded.
    if (!block) return nullptr;
    State& s = state();
    std::shared_ptr<const std::function<void(HLOCAL)>> hook;
    {
        std::lock_guard guard(s.lock);
        // The hook is copied under the lock and called outside it. The copy keeps the function
        // alive even if OnLocalFree or Reset replaces it while it runs.
        hook = s.localFreeHook;
    }
    if (hook) (*hook)(block);
    std::lock_guard guard(s.lock);
    auto found = s.localBlocks.find(block);
    if (found == s.localBlocks.end()) std::abort();  // freeing what LocalAlloc never gave: a fault
    const auto [flags, bytes] = found->second;
    s.localEvents.push_back({false, block, flags, bytes});  // within the capacity that LocalAlloc kept
    s.localBlocks.erase(found);
    std::free(block);
    return nullptr;
}

// Callbacks get a null instance in both Queue and Threads mode, and the environment is ignored. In
// Threads mode the thread starts while the lock is held, so a callback that takes the lock waits
// until this call returns.
BOOL WINAPI TrySubmitThreadpoolCallback(PTP_SIMPLE_CALLBACK callback, PVOID context, PTP_CALLBACK_ENVIRON) {
    State& s = state();
    std::lock_guard guard(s.lock);
    switch (s.poolMode) {
        case host::PoolMode::Refuse:
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        case host::PoolMode::Queue:
            s.queue.emplace_back(callback, context);
            return TRUE;
        case host::PoolMode::Threads:
            s.poolThreads.emplace_back([callback, context] { callback(nullptr, context); });
            return TRUE;
    }
    // Reached only for a mode outside the three enumerators; last error is left unchanged.
    return FALSE;
}

// Only the FORMAT_MESSAGE_ALLOCATE_BUFFER and FORMAT_MESSAGE_FROM_SYSTEM form is served; any other
// form returns 0. Source, language, size and arguments are ignored, and a code without
// SetMessageText text returns 0.
DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPWSTR buffer, DWORD, va_list*) {
    if (!(flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) || !(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buffer)
        return 0;
    std::u16string text;
    try {
        std::lock_guard guard(state().lock);
        // The id is cast back to HRESULT to match the keys that SetMessageText stored.
        auto found = state().messages.find(static_cast<HRESULT>(messageId));
        if (found == state().messages.end()) return 0;
        text = found->second;
    } catch (const std::bad_alloc&) {
        return 0;  // the platform, short of memory, fails the call
    }
    // Allocated after the lock is released, because LocalAlloc takes the same non-recursive mutex.
    // The block therefore shows up in LocalEvents, obeys FailLocalAllocAfter, and must be released
    // with LocalFree.
    auto* copy = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(WCHAR)));
    if (!copy) return 0;
    std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    *reinterpret_cast<LPWSTR*>(buffer) = copy;
    // The length excludes the terminator, which is still copied.
    return static_cast<DWORD>(text.size());
}

HRESULT WINAPI CoInitializeEx(LPVOID, DWORD coInit) {
    {
        std::lock_guard guard(state().lock);
        // Recorded before the scripted failure is applied, so failed calls appear too; a failure
        // leaves the thread's apartment unchanged.
        state().coInitializeCalls.push_back({coInit, state().dllDirectories});
        if (FAILED(state().coInitializeFailure)) return state().coInitializeFailure;
    }
    // Any flags with the COINIT_APARTMENTTHREADED bit ask for a single-threaded apartment; all
    // others ask for the multithreaded one.
    const host::Apartment wanted =
        coInit & COINIT_APARTMENTTHREADED ? host::Apartment::SingleThreaded : host::Apartment::MultiThreaded;
    if (apartment == host::Apartment::None) {
        apartment = wanted;
        return S_OK;
    }
    // A repeat call for the same kind gives S_FALSE, and one for the other kind gives
    // RPC_E_CHANGED_MODE; neither changes the apartment.
    return apartment == wanted ? S_FALSE : RPC_E_CHANGED_MODE;
}

HRESULT WINAPI CoIncrementMTAUsage(CO_MTA_USAGE_COOKIE* cookie) {
    if (!cookie) return E_INVALIDARG;
    *cookie = nullptr;
    {
        std::lock_guard guard(state().lock);
        if (FAILED(state().mtaUsageFailure)) return state().mtaUsageFailure;
    }
    // Affects every thread: from here on, FindClass admits threads that joined no apartment.
    mtaKeptAlive.store(true, std::memory_order_relaxed);
    *cookie = reinterpret_cast<CO_MTA_USAGE_COOKIE>(1);
    return S_OK;
}

namespace {

HRESULT FindClass(HSTRING classId, host::ActivatableClass& found) {
    // The apartment check comes first, so an unknown class on such a thread gives
    // CO_E_NOTINITIALIZED rather than REGDB_E_CLASSNOTREG.
    if (apartment == host::Apartment::None && !mtaKeptAlive.load(std::memory_order_relaxed)) {
        return CO_E_NOTINITIALIZED;
    }
    UINT32 length = 0;
    const WCHAR* raw = WindowsGetStringRawBuffer(classId, &length);
    std::lock_guard guard(state().lock);
    // A null classId reads as the empty name, since WindowsGetStringRawBuffer returns empty text
    // for it.
    auto entry = state().classes.find(std::u16string(raw, length));
    if (entry == state().classes.end()) return REGDB_E_CLASSNOTREG;
    found = entry->second;
    return S_OK;
}

}  // namespace

HRESULT WINAPI RoActivateInstance(HSTRING classId, IInspectable** instance) {
    if (!instance) return E_POINTER;
    *instance = nullptr;
    host::ActivatableClass found;
    if (HRESULT hr = FindClass(classId, found); FAILED(hr)) return hr;
    // A class registered without activate answers E_NOTIMPL, and *instance stays null.
    return found.activate ? found.activate(instance) : E_NOTIMPL;
}

HRESULT WINAPI RoGetActivationFactory(HSTRING classId, REFIID iid, void** factory) {
    if (!factory) return E_POINTER;
    *factory = nullptr;
    host::ActivatableClass found;
    if (HRESULT hr = FindClass(classId, found); FAILED(hr)) return hr;
    // A class without a factory answers E_NOINTERFACE, and *factory stays null.
    return found.factory ? found.factory(iid, factory) : E_NOINTERFACE;
}

struct HSTRING__ {
    std::u16string text;
};

HRESULT WINAPI WindowsCreateString(PCNZWCH text, UINT32 length, HSTRING* string) {
    if (!string) return E_INVALIDARG;
    *string = nullptr;
    // Empty text is the null handle with S_OK; it is not counted in LiveHstrings and needs no
    // delete.
    if (length == 0) return S_OK;
    if (!text) return E_POINTER;
    // The platform answers a lack of memory with a code, never an exception.
    *string = new (std::nothrow) HSTRING__;
    if (!*string) return E_OUTOFMEMORY;
    try {
        (*string)->text.assign(text, length);
    } catch (const std::bad_alloc&) {
        delete std::exchange(*string, nullptr);
        return E_OUTOFMEMORY;
    }
    std::lock_guard guard(state().lock);
    ++state().liveHstrings;
    return S_OK;
}

HRESULT WINAPI WindowsDeleteString(HSTRING string) {
    // The null (empty) handle is accepted and leaves the count unchanged.
    if (!string) return S_OK;
    delete string;
    std::lock_guard guard(state().lock);
    --state().liveHstrings;
    return S_OK;
}

PCWSTR WINAPI WindowsGetStringRawBuffer(HSTRING string, UINT32* length) {
    static const WCHAR kEmpty[] = u"";
    if (length) *length = string ? static_cast<UINT32>(string->text.size()) : 0;
    // Never returns null: a null handle gives a static empty string with length 0. The pointer
    // stays valid until the string is deleted.
    return string ? string->text.c_str() : kEmpty;
}
