// A package manager and a Uri class for the end-to-end tests under Wine, which has neither. Registered in a
// throw-away prefix as the platform's activatable classes, it lets the shipped executable go through real
// activation while a scenario decides, by environment variables, how the deployment behaves:
//
//   FAKE_DEPLOY       "key=value;key=value…", the keys below; an item that is not key=value, an unknown key
//                     and an unknown release point are each logged as {"event":"refused_setting","item":…,
//                     "why":…} and change nothing
//   FAKE_DEPLOY_TEXT  the result's ErrorText; \n \r \t \\ and \uXXXX stand for the characters they name, so
//                     that white space of every kind can be given
//   FAKE_DEPLOY_LOG   a file to which every call received is appended as one JSON object per line; each line
//                     names the apartment of the thread it was written on, as CoGetApartmentType gives it
//                     ("apt_type", "apt_qualifier", "apt_hr"); a "factory" line names every VELLUMTIDE_SIGN_*
//                     variable that reached the process (names only), and what became of planted.dll, which
//                     a scenario puts beside the program: whether LoadLibraryW by its bare name loaded it
//                     ("planted_loaded", then "planted_from") or not ("planted_error", GetLastError), and
//                     whether it loads by its full path beside the program ("planted_loadable")
//   FAKE_DEPLOY_RELEASE  a directory in which the harness releases the points named by release= below: the
//                     operation goes on from point P once a file named P exists there
//
//   delay=MS            before the first progress report (after the completion handler is set)
//   progress=P,P,…      percentages reported in this order, one every step=MS
//   step=MS             time between reports, and after the last one
//   end=completed|canceled|error|started     the final status when nothing cancels
//   errorcode=HR        what IAsyncInfo::ErrorCode gives once the operation has ended with Error
//   errorcodefails=HR   IAsyncInfo::ErrorCode fails with HR
//   extended=HR         the result's ExtendedErrorCode; extendedfails=HR makes asking fail
//   textfails=HR        asking for ErrorText fails
//   getresults=fail|null                     GetResults fails, or succeeds without a result
//   hold=1              after the reports, wait for a cancel (at most 60 s) before ending
//   oncancel=canceled|error|completed|ignore how a cancel ends the operation
//   release=P,P,…       the points at which the operation waits for the harness: "report" before each
//                       progress report (the file report-1 before the first, report-2 before the second, …),
//                       "end" before it ends without a cancel, "cancel" after a cancel, before it ends as
//                       oncancel says. So a scenario looks at a page for as long as it needs, whatever the
//                       machine's load, instead of racing a fixed delay.
//   releasewait=MS      how long one point waits at most (60000); a point never released logs release_timeout
//                       and the operation goes on, so that a forgotten release fails the run, never hangs it
//   cancelfails=HR      IAsyncInfo::Cancel fails with HR (after recording the call)
//   early=1             end at once: AddPackageByAppInstallerFileAsync returns an operation that has ended
//   addfails=HR         AddPackageByAppInstallerFileAsync fails at once with HR
//   manager=missing|noiface                  no PackageManager class, or no IPackageManager6 on it
//   urirefuse=HR        Uri's CreateUri fails with HR
//
// Without early=1 the operation waits (at most 5 s) for its completion handler before it reports anything, so
// that a scenario's progress sequence reaches the program whole.
#include "platform/deployment.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <string>
#include <vector>

// Named, not anonymous: classes that implement platform interfaces must not have internal linkage.
namespace vellumtide::fake {

using abi::DeploymentProgress;
using abi::IDeploymentCompletedHandler;
using abi::IDeploymentOperation;
using abi::IDeploymentProgressHandler;
using abi::IDeploymentResult;
using abi::IidOf;
using abi::IPackageManager6;
using abi::IUriRuntimeClass;
using abi::IUriRuntimeClassFactory;

// ---------------------------------------------------------------------------------------------------------
// Environment and behaviour

std::wstring Environment(const wchar_t* name, bool* present = nullptr) {
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (present) *present = size != 0;
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    DWORD length = GetEnvironmentVariableW(name, value.data(), size);
    value.resize(length);
    return value;
}

std::wstring Unescape(const std::wstring& text) {
    std::wstring out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        wchar_t c = text[i];
        if (c != L'\\' || i + 1 == text.size()) {
            out += c;
            continue;
        }
        wchar_t kind = text[++i];
        if (kind == L'n') {
            out += L'\n';
        } else if (kind == L'r') {
            out += L'\r';
        } else if (kind == L't') {
            out += L'\t';
        } else if (kind == L'u' && i + 4 < text.size()) {
            out += static_cast<wchar_t>(std::wcstoul(text.substr(i + 1, 4).c_str(), nullptr, 16));
            i += 4;
        } else {
            out += kind;
        }
    }
    return out;
}

HRESULT ParseCode(const std::wstring& text) {
    return static_cast<HRESULT>(static_cast<std::uint32_t>(std::wcstoul(text.c_str(), nullptr, 0)));
}

struct Behaviour {
    DWORD delayMs = 50;
    DWORD stepMs = 200;
    std::vector<std::uint32_t> progress;
    AsyncStatus end = Completed;
    HRESULT errorCode = S_OK;
    HRESULT errorCodeFails = S_OK;
    HRESULT extended = S_OK;
    HRESULT extendedFails = S_OK;
    bool hasText = false;
    std::wstring text;
    HRESULT textFails = S_OK;
    std::wstring getResults = L"ok";
    bool hold = false;
    std::wstring onCancel = L"canceled";
    bool releaseReport = false;
    bool releaseEnd = false;
    bool releaseCancel = false;
    DWORD releaseWaitMs = 60000;
    HRESULT cancelFails = S_OK;
    bool early = false;
    HRESULT addFails = S_OK;
    std::wstring manager = L"ok";
    HRESULT uriRefuse = S_OK;
};

AsyncStatus ParseStatus(const std::wstring& text) {
    if (text == L"canceled") return Canceled;
    if (text == L"error") return Error;
    if (text == L"started") return Started;
    return Completed;
}

// The items of a list, in order; a separator at the very end starts no item.
std::vector<std::wstring> Split(const std::wstring& list, wchar_t separator) {
    std::vector<std::wstring> items;
    std::size_t at = 0;
    while (at < list.size()) {
        std::size_t end = list.find(separator, at);
        if (end == std::wstring::npos) end = list.size();
        items.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    return items;
}

// ---------------------------------------------------------------------------------------------------------
// The log: one JSON object per line, so that a scenario reads back exactly what arrived.

SRWLOCK logLock = SRWLOCK_INIT;

std::int64_t Microseconds() {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return now.QuadPart / frequency.QuadPart * 1000000 +
           now.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart;
}

class Line {
public:
    explicit Line(const char* event) {
        text_ = "{\"event\":\"";
        text_ += event;
        text_ += "\",\"thread\":" + std::to_string(GetCurrentThreadId());
        text_ += ",\"us\":" + std::to_string(Microseconds());
        // Which apartment each call comes from is part of what the program must get right, and Wine, which
        // never marshals, would let a call from the wrong one work: the log is the only place it shows.
        APTTYPE type = APTTYPE_CURRENT;
        APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
        HRESULT found = CoGetApartmentType(&type, &qualifier);
        Number("apt_type", type).Number("apt_qualifier", qualifier).Code("apt_hr", found);
    }
    Line& Number(const char* key, std::int64_t value) {
        Key(key);
        text_ += std::to_string(value);
        return *this;
    }
    Line& Code(const char* key, HRESULT value) { return Number(key, static_cast<std::uint32_t>(value)); }
    Line& Bool(const char* key, bool value) {
        Key(key);
        text_ += value ? "true" : "false";
        return *this;
    }
    Line& Text(const char* key, const wchar_t* value, std::size_t length) {
        Key(key);
        text_ += '"';
        for (std::size_t i = 0; i < length; ++i) {
            auto unit = static_cast<std::uint16_t>(value[i]);
            if (unit == '"' || unit == '\\') {
                text_ += '\\';
                text_ += static_cast<char>(unit);
            } else if (unit >= 0x20 && unit < 0x7F) {
                text_ += static_cast<char>(unit);
            } else {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", unit);
                text_ += escape;
            }
        }
        text_ += '"';
        return *this;
    }
    ~Line() {
        text_ += "}\n";
        std::wstring path = Environment(L"FAKE_DEPLOY_LOG");
        if (path.empty()) return;
        AcquireSRWLockExclusive(&logLock);
        HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(file, text_.data(), static_cast<DWORD>(text_.size()), &written, nullptr);
            CloseHandle(file);
        }
        ReleaseSRWLockExclusive(&logLock);
    }

private:
    void Key(const char* key) {
        text_ += ",\"";
        text_ += key;
        text_ += "\":";
    }
    std::string text_;
};

HSTRING MakeString(const std::wstring& text) {
    HSTRING result = nullptr;
    WindowsCreateString(text.c_str(), static_cast<UINT32>(text.size()), &result);
    return result;
}

bool Same(REFIID a, const GUID& b) {
    return IsEqualGUID(a, b) != 0;
}

// ---------------------------------------------------------------------------------------------------------
// Reading the behaviour; after the log, which names every setting that is not understood

// A setting that is not understood would leave the operation on its defaults while the row reads as if it
// said otherwise: a misspelt release point, for one, lets a held row race again, and it might still pass.
// Each is logged instead of ignored, and the scenarios fail the row on it.
void Refuse(const std::wstring& item, const std::wstring& why) {
    Line("refused_setting").Text("item", item.c_str(), item.size()).Text("why", why.c_str(), why.size());
}

// Read at every use, not once per process: nothing here may depend on what an earlier activation saw.
Behaviour ReadBehaviour() {
    Behaviour b;
    for (const std::wstring& item : Split(Environment(L"FAKE_DEPLOY"), L';')) {
        std::size_t equals = item.find(L'=');
        if (equals == std::wstring::npos) {
            Refuse(item, L"not key=value");
            continue;
        }
        std::wstring key = item.substr(0, equals);
        std::wstring value = item.substr(equals + 1);
        DWORD number = static_cast<DWORD>(std::wcstoul(value.c_str(), nullptr, 0));
        if (key == L"delay")
            b.delayMs = number;
        else if (key == L"step")
            b.stepMs = number;
        else if (key == L"progress") {
            for (const std::wstring& percent : Split(value, L','))
                b.progress.push_back(static_cast<std::uint32_t>(std::wcstoul(percent.c_str(), nullptr, 0)));
        } else if (key == L"end")
            b.end = ParseStatus(value);
        else if (key == L"errorcode")
            b.errorCode = ParseCode(value);
        else if (key == L"errorcodefails")
            b.errorCodeFails = ParseCode(value);
        else if (key == L"extended")
            b.extended = ParseCode(value);
        else if (key == L"extendedfails")
            b.extendedFails = ParseCode(value);
        else if (key == L"textfails")
            b.textFails = ParseCode(value);
        else if (key == L"getresults")
            b.getResults = value;
        else if (key == L"hold")
            b.hold = number != 0;
        else if (key == L"oncancel")
            b.onCancel = value;
        else if (key == L"release") {
            for (const std::wstring& point : Split(value, L',')) {
                if (point == L"report")
                    b.releaseReport = true;
                else if (point == L"end")
                    b.releaseEnd = true;
                else if (point == L"cancel")
                    b.releaseCancel = true;
                else
                    Refuse(item, L"unknown release point \"" + point + L"\"");
            }
        } else if (key == L"releasewait")
            b.releaseWaitMs = number;
        else if (key == L"cancelfails")
            b.cancelFails = ParseCode(value);
        else if (key == L"early")
            b.early = number != 0;
        else if (key == L"addfails")
            b.addFails = ParseCode(value);
        else if (key == L"manager")
            b.manager = value;
        else if (key == L"urirefuse")
            b.uriRefuse = ParseCode(value);
        else
            Refuse(item, L"unknown key");
    }
    std::wstring text = Environment(L"FAKE_DEPLOY_TEXT", &b.hasText);
    b.text = Unescape(text);
    return b;
}

// ---------------------------------------------------------------------------------------------------------
// Objects. Each counts its references; IInspectable's methods say little, since nobody asks them anything.

#define FAKE_REFCOUNT                                                      \
    ULONG STDMETHODCALLTYPE AddRef() override {                            \
        return ++refs_;                                                    \
    }                                                                      \
    ULONG STDMETHODCALLTYPE Release() override {                           \
        ULONG left = --refs_;                                              \
        if (left == 0) delete this;                                        \
        return left;                                                       \
    }                                                                      \
    HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) override { \
        *count = 0;                                                        \
        *iids = nullptr;                                                   \
        return S_OK;                                                       \
    }                                                                      \
    HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) override {  \
        *level = BaseTrust;                                                \
        return S_OK;                                                       \
    }                                                                      \
    std::atomic<ULONG> refs_ {                                             \
        1                                                                  \
    }

class DeploymentResult final : public IDeploymentResult {
public:
    explicit DeploymentResult(Behaviour behaviour) : behaviour_(std::move(behaviour)) {}
    FAKE_REFCOUNT;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (Same(iid, IidOf<::IUnknown>) || Same(iid, IidOf<::IInspectable>) ||
            Same(iid, IidOf<IDeploymentResult>) || Same(iid, IidOf<::IAgileObject>)) {
            *out = static_cast<IDeploymentResult*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override {
        *name = MakeString(L"Windows.Management.Deployment.DeploymentResult");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ErrorText(HSTRING* value) override {
        Line("errortext").Code("hr", behaviour_.textFails);
        *value = nullptr;
        if (FAILED(behaviour_.textFails)) return behaviour_.textFails;
        *value = MakeString(behaviour_.text);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ActivityId(GUID* value) override {
        *value = GUID{};
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ExtendedErrorCode(HRESULT* value) override {
        Line("extendederrorcode").Code("hr", behaviour_.extendedFails);
        *value = S_OK;
        if (FAILED(behaviour_.extendedFails)) return behaviour_.extendedFails;
        *value = behaviour_.extended;
        return S_OK;
    }

private:
    ~DeploymentResult() = default;
    Behaviour behaviour_;
};

class Operation final : public IDeploymentOperation, public ::IAsyncInfo {
public:
    explicit Operation(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
        InitializeCriticalSection(&lock_);
        cancelled_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        handlerSet_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        endedEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    FAKE_REFCOUNT;

    // Runs the operation on a thread of its own, which keeps a reference until it has ended.
    HRESULT Start() {
        AddRef();
        HANDLE thread = CreateThread(nullptr, 0, &Operation::ThreadMain, this, 0, nullptr);
        if (!thread) {
            Release();
            return HRESULT_FROM_WIN32(GetLastError());
        }
        CloseHandle(thread);
        // The program must find the operation ended when it sets its handlers.
        if (behaviour_.early) WaitForSingleObject(endedEvent_, 5000);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (Same(iid, IidOf<::IUnknown>) || Same(iid, IidOf<::IInspectable>) ||
            Same(iid, IidOf<IDeploymentOperation>) || Same(iid, IidOf<::IAgileObject>)) {
            *out = static_cast<IDeploymentOperation*>(this);
        } else if (Same(iid, IidOf<::IAsyncInfo>)) {
            *out = static_cast<::IAsyncInfo*>(this);
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override {
        *name = MakeString(L"Windows.Foundation.IAsyncOperationWithProgress`2");
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE put_Progress(IDeploymentProgressHandler* handler) override {
        Line("put_progress").Bool("null", handler == nullptr);
        if (handler) handler->AddRef();
        EnterCriticalSection(&lock_);
        IDeploymentProgressHandler* old = progressHandler_;
        progressHandler_ = handler;
        LeaveCriticalSection(&lock_);
        if (old) old->Release();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Progress(IDeploymentProgressHandler** handler) override {
        EnterCriticalSection(&lock_);
        *handler = progressHandler_;
        if (*handler) (*handler)->AddRef();
        LeaveCriticalSection(&lock_);
        return S_OK;
    }
    // As on the platform: a handler set after the end is called at once, on the thread that sets it.
    HRESULT STDMETHODCALLTYPE put_Completed(IDeploymentCompletedHandler* handler) override {
        EnterCriticalSection(&lock_);
        bool again = completedSet_;
        bool endedAlready = ended_;
        if (!again && handler) {
            completedSet_ = true;
            if (!endedAlready) {
                handler->AddRef();
                completedHandler_ = handler;
            }
        }
        LeaveCriticalSection(&lock_);
        Line("put_completed")
            .Bool("null", handler == nullptr)
            .Bool("again", again)
            .Bool("ended", endedAlready);
        if (again) return static_cast<HRESULT>(0x80000018);  // E_ILLEGAL_DELEGATE_ASSIGNMENT
        SetEvent(handlerSet_);
        if (handler && endedAlready) Invoke(handler);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Completed(IDeploymentCompletedHandler** handler) override {
        EnterCriticalSection(&lock_);
        *handler = completedHandler_;
        if (*handler) (*handler)->AddRef();
        LeaveCriticalSection(&lock_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetResults(IDeploymentResult** result) override {
        Line("getresults").Text("mode", behaviour_.getResults.c_str(), behaviour_.getResults.size());
        *result = nullptr;
        if (behaviour_.getResults == L"fail")
            return static_cast<HRESULT>(0x8000000E);  // E_ILLEGAL_METHOD_CALL
        if (behaviour_.getResults == L"null") return S_OK;
        *result = new DeploymentResult(behaviour_);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) override {
        *id = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Status(AsyncStatus* status) override {
        *status = status_.load();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* code) override {
        AsyncStatus status = status_.load();
        Line("errorcode").Number("status", status).Code("hr", behaviour_.errorCodeFails);
        *code = S_OK;
        if (FAILED(behaviour_.errorCodeFails)) return behaviour_.errorCodeFails;
        if (status == Error) *code = behaviour_.errorCode;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Cancel() override {
        int count = ++cancels_;
        EnterCriticalSection(&lock_);
        bool endedAlready = ended_;
        LeaveCriticalSection(&lock_);
        Line("cancel").Number("count", count).Bool("ended", endedAlready).Code("hr", behaviour_.cancelFails);
        if (FAILED(behaviour_.cancelFails)) return behaviour_.cancelFails;
        if (!endedAlready) SetEvent(cancelled_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        Line("close");
        return S_OK;
    }

private:
    ~Operation() {
        if (progressHandler_) progressHandler_->Release();
        if (completedHandler_) completedHandler_->Release();
        CloseHandle(cancelled_);
        CloseHandle(handlerSet_);
        CloseHandle(endedEvent_);
        DeleteCriticalSection(&lock_);
    }

    static DWORD WINAPI ThreadMain(void* self) {
        auto* operation = static_cast<Operation*>(self);
        operation->Run();
        operation->Release();
        return 0;
    }

    void Run() {
        Line("thread");
        if (behaviour_.early) {
            End(behaviour_.end);
            return;
        }
        if (WaitForSingleObject(handlerSet_, 5000) != WAIT_OBJECT_0) Line("no_completed_handler");
        if (Wait(behaviour_.delayMs)) return;
        int reported = 0;
        for (std::uint32_t percent : behaviour_.progress) {
            if (behaviour_.releaseReport) Hold(L"report-" + std::to_wstring(++reported));
            Report(percent);
            if (Wait(behaviour_.stepMs)) return;
        }
        // A cancel that the behaviour ignores ends the hold as well.
        if (behaviour_.hold && !cancelSeen_) {
            if (Wait(60000)) return;
            if (!cancelSeen_) Line("hold_timeout");
        }
        if (behaviour_.releaseEnd) Hold(L"end");
        End(behaviour_.end);
    }

    // Waits until the harness releases the point, at most releaseWaitMs. A cancel that comes meanwhile is
    // only noted, and what follows the point decides: held before a report, the operation sees it at the wait
    // after that report; held at "end", nothing looks at it again and the operation ends as end= says, as if
    // the cancel had come too late; held at "cancel", a cancel has been seen already and this one changes
    // nothing.
    void Hold(const std::wstring& point) {
        std::wstring path = Environment(L"FAKE_DEPLOY_RELEASE") + L"\\" + point;
        Line("release_wait").Text("point", point.c_str(), point.size());
        DWORD start = GetTickCount();
        while (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            if (GetTickCount() - start >= behaviour_.releaseWaitMs) {
                Line("release_timeout").Text("point", point.c_str(), point.size());
                return;
            }
            Sleep(5);
        }
        Line("released").Text("point", point.c_str(), point.size());
    }

    // Waits, and ends the operation as the behaviour says when a cancel comes; true when it has ended.
    bool Wait(DWORD milliseconds) {
        if (cancelSeen_) {
            Sleep(milliseconds);
            return false;
        }
        if (WaitForSingleObject(cancelled_, milliseconds) != WAIT_OBJECT_0) return false;
        cancelSeen_ = true;
        if (behaviour_.onCancel == L"ignore") return false;
        if (behaviour_.releaseCancel) Hold(L"cancel");
        if (behaviour_.onCancel == L"error")
            End(Error);
        else if (behaviour_.onCancel == L"completed")
            End(Completed);
        else
            End(Canceled);
        return true;
    }

    void Report(std::uint32_t percent) {
        EnterCriticalSection(&lock_);
        IDeploymentProgressHandler* handler = progressHandler_;
        if (handler) handler->AddRef();
        LeaveCriticalSection(&lock_);
        if (!handler) {
            Line("progress").Number("percent", percent).Bool("delivered", false);
            return;
        }
        // Logged once the program has taken the report, so that a scenario reading the log knows it has.
        HRESULT result = handler->Invoke(this, DeploymentProgress{1, percent});
        Line("progress").Number("percent", percent).Bool("delivered", true).Code("hr", result);
        handler->Release();
    }

    void End(AsyncStatus status) {
        EnterCriticalSection(&lock_);
        status_.store(status);
        ended_ = true;
        IDeploymentCompletedHandler* handler = completedHandler_;
        completedHandler_ = nullptr;
        LeaveCriticalSection(&lock_);
        Line("end").Number("status", status).Bool("delivered", handler != nullptr);
        SetEvent(endedEvent_);
        if (!handler) return;
        Invoke(handler);
        handler->Release();
    }

    void Invoke(IDeploymentCompletedHandler* handler) {
        AsyncStatus status = status_.load();
        HRESULT result = handler->Invoke(this, status);
        Line("completed_invoked").Number("status", status).Code("hr", result);
    }

    Behaviour behaviour_;
    CRITICAL_SECTION lock_;
    HANDLE cancelled_;
    HANDLE handlerSet_;
    HANDLE endedEvent_;
    IDeploymentProgressHandler* progressHandler_ = nullptr;
    IDeploymentCompletedHandler* completedHandler_ = nullptr;
    bool completedSet_ = false;
    bool ended_ = false;
    bool cancelSeen_ = false;  // only the operation's thread touches it
    std::atomic<AsyncStatus> status_{Started};
    std::atomic<int> cancels_{0};
};

class Uri final : public IUriRuntimeClass {
public:
    explicit Uri(std::wstring raw) : raw_(std::move(raw)) {}
    FAKE_REFCOUNT;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (Same(iid, IidOf<::IUnknown>) || Same(iid, IidOf<::IInspectable>) ||
            Same(iid, IidOf<IUriRuntimeClass>) || Same(iid, IidOf<::IAgileObject>)) {
            *out = static_cast<IUriRuntimeClass*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override {
        *name = MakeString(L"Windows.Foundation.Uri");
        return S_OK;
    }
    // The raw text is all that a package manager of this kind reads; the parts are not modelled.
    HRESULT STDMETHODCALLTYPE get_AbsoluteUri(HSTRING* value) override { return Raw(value); }
    HRESULT STDMETHODCALLTYPE get_DisplayUri(HSTRING* value) override { return Raw(value); }
    HRESULT STDMETHODCALLTYPE get_Domain(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Extension(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Fragment(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Host(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Password(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Path(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Query(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_QueryParsed(abi::IWwwFormUrlDecoder**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_RawUri(HSTRING* value) override { return Raw(value); }
    HRESULT STDMETHODCALLTYPE get_SchemeName(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_UserName(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Port(INT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Suspicious(boolean*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Equals(IUriRuntimeClass*, boolean*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CombineUri(HSTRING, IUriRuntimeClass**) override { return E_NOTIMPL; }

private:
    ~Uri() = default;
    HRESULT Raw(HSTRING* value) {
        *value = MakeString(raw_);
        return S_OK;
    }
    std::wstring raw_;
};

// The names of the VELLUMTIDE_SIGN_* variables in this process's environment, comma-separated. Their values
// are secrets of the build and are never read.
std::wstring SigningVariables() {
    static constexpr wchar_t kPrefix[] = L"VELLUMTIDE_SIGN_";
    constexpr int kPrefixLength = static_cast<int>(std::size(kPrefix) - 1);
    std::wstring names;
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return names;
    for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
        const wchar_t* equals = std::wcschr(entry + 1, L'=');  // "=C:=…" entries start with '='
        int length = static_cast<int>(equals ? equals - entry : std::wcslen(entry));
        if (length >= kPrefixLength &&
            CompareStringOrdinal(entry, kPrefixLength, kPrefix, kPrefixLength, TRUE) == CSTR_EQUAL) {
            if (!names.empty()) names += L',';
            names.append(entry, static_cast<std::size_t>(length));
        }
    }
    FreeEnvironmentStringsW(block);
    return names;
}

std::wstring ModulePath(HMODULE module) {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

// What the loader does, inside the program, with a DLL that a scenario planted beside it: asked for by its
// bare name, it must not load. That it is there and loads by its full path is asked too, since otherwise a
// failed load would prove nothing.
struct PlantedProbe {
    bool loaded = false;
    DWORD error = ERROR_SUCCESS;
    std::wstring from;
    bool loadable = false;
};

PlantedProbe ProbePlanted() {
    static constexpr wchar_t kName[] = L"planted.dll";
    PlantedProbe probe;
    if (HMODULE module = LoadLibraryW(kName)) {
        probe.loaded = true;
        probe.from = ModulePath(module);
        FreeLibrary(module);
    } else {
        probe.error = GetLastError();
    }
    // Asked second: while the bare name's load held the module, this one would only have counted it again.
    std::wstring beside = ModulePath(nullptr);
    beside.resize(beside.rfind(L'\\') + 1);
    beside += kName;
    if (HMODULE module = LoadLibraryW(beside.c_str())) {
        probe.loadable = true;
        FreeLibrary(module);
    }
    return probe;
}

std::wstring TextOf(HSTRING text) {
    UINT32 length = 0;
    const wchar_t* buffer = WindowsGetStringRawBuffer(text, &length);
    return std::wstring(buffer ? buffer : L"", length);
}

class PackageManager final : public IPackageManager6 {
public:
    explicit PackageManager(Behaviour behaviour) : behaviour_(std::move(behaviour)) {}
    FAKE_REFCOUNT;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        bool manager6 = Same(iid, IidOf<IPackageManager6>);
        if (manager6) Line("query_manager6").Bool("answered", behaviour_.manager != L"noiface");
        if (Same(iid, IidOf<::IUnknown>) || Same(iid, IidOf<::IInspectable>) ||
            Same(iid, IidOf<::IAgileObject>) || (manager6 && behaviour_.manager != L"noiface")) {
            *out = static_cast<IPackageManager6*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override {
        *name = MakeString(L"Windows.Management.Deployment.PackageManager");
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE ProvisionPackageForAllUsersAsync(HSTRING, IDeploymentOperation**) override {
        return Unexpected("ProvisionPackageForAllUsersAsync");
    }
    HRESULT STDMETHODCALLTYPE AddPackageByAppInstallerFileAsync(IUriRuntimeClass* uri,
                                                                abi::AddPackageByAppInstallerOptions options,
                                                                abi::IPackageVolume* volume,
                                                                IDeploymentOperation** operation) override {
        *operation = nullptr;
        std::wstring text;
        HSTRING raw = nullptr;
        bool haveText = uri && SUCCEEDED(uri->get_RawUri(&raw));
        if (haveText) text = TextOf(raw);
        WindowsDeleteString(raw);
        Line("add")
            .Bool("uri_null", uri == nullptr)
            .Text("uri", text.c_str(), text.size())
            .Number("options", options)
            .Bool("volume_null", volume == nullptr)
            .Code("hr", behaviour_.addFails);
        if (FAILED(behaviour_.addFails)) return behaviour_.addFails;
        auto* started = new Operation(behaviour_);
        HRESULT result = started->Start();
        if (FAILED(result)) {
            started->Release();
            return result;
        }
        *operation = started;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RequestAddPackageByAppInstallerFileAsync(IUriRuntimeClass*,
                                                                       abi::AddPackageByAppInstallerOptions,
                                                                       abi::IPackageVolume*,
                                                                       IDeploymentOperation**) override {
        return Unexpected("RequestAddPackageByAppInstallerFileAsync");
    }
    HRESULT STDMETHODCALLTYPE AddPackageToVolumeAndRelatedSetAsync(abi::IUriRuntimeClass*,
                                                                   abi::IIterableOfUri*, std::uint32_t,
                                                                   abi::IPackageVolume*,
                                                                   abi::IIterableOfHstring*,
                                                                   abi::IIterableOfUri*, abi::IIterableOfUri*,
                                                                   IDeploymentOperation**) override {
        return Unexpected("AddPackageToVolumeAndRelatedSetAsync");
    }
    HRESULT STDMETHODCALLTYPE StagePackageToVolumeAndRelatedSetAsync(
        abi::IUriRuntimeClass*, abi::IIterableOfUri*, std::uint32_t, abi::IPackageVolume*,
        abi::IIterableOfHstring*, abi::IIterableOfUri*, abi::IIterableOfUri*,
        IDeploymentOperation**) override {
        return Unexpected("StagePackageToVolumeAndRelatedSetAsync");
    }
    HRESULT STDMETHODCALLTYPE RequestAddPackageAsync(abi::IUriRuntimeClass*, abi::IIterableOfUri*,
                                                     std::uint32_t, abi::IPackageVolume*,
                                                     abi::IIterableOfHstring*, abi::IIterableOfUri*,
                                                     IDeploymentOperation**) override {
        return Unexpected("RequestAddPackageAsync");
    }

private:
    ~PackageManager() = default;
    // A call of the wrong slot shows in the log instead of passing for a deployment.
    static HRESULT Unexpected(const char* method) {
        std::wstring name(method, method + std::strlen(method));
        Line("unexpected_method").Text("method", name.c_str(), name.size());
        return E_NOTIMPL;
    }
    Behaviour behaviour_;
};

// One factory class for both runtime classes; which one it makes is fixed when it is created.
class Factory final : public ::IActivationFactory, public IUriRuntimeClassFactory {
public:
    Factory(bool uri, Behaviour behaviour) : uri_(uri), behaviour_(std::move(behaviour)) {}
    FAKE_REFCOUNT;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (Same(iid, IidOf<::IUnknown>) || Same(iid, IidOf<::IInspectable>) ||
            Same(iid, IidOf<::IAgileObject>) || Same(iid, IidOf<::IActivationFactory>)) {
            *out = static_cast<::IActivationFactory*>(this);
        } else if (uri_ && Same(iid, IidOf<IUriRuntimeClassFactory>)) {
            *out = static_cast<IUriRuntimeClassFactory*>(this);
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override {
        *name = nullptr;
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE ActivateInstance(::IInspectable** instance) override {
        *instance = nullptr;
        Line("activate").Bool("uri", uri_);
        if (uri_) return E_NOTIMPL;  // Uri has no default constructor
        *instance = new PackageManager(behaviour_);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE CreateUri(HSTRING text, IUriRuntimeClass** instance) override {
        std::wstring raw = TextOf(text);
        Line("create_uri").Text("text", raw.c_str(), raw.size()).Code("hr", behaviour_.uriRefuse);
        *instance = nullptr;
        if (FAILED(behaviour_.uriRefuse)) return behaviour_.uriRefuse;
        *instance = new Uri(raw);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateWithRelativeUri(HSTRING, HSTRING, IUriRuntimeClass** instance) override {
        *instance = nullptr;
        Line("create_with_relative_uri");
        return E_NOTIMPL;
    }

private:
    ~Factory() = default;
    bool uri_;
    Behaviour behaviour_;
};

}  // namespace vellumtide::fake

using namespace vellumtide::fake;

extern "C" __declspec(dllexport) HRESULT WINAPI
    DllGetActivationFactory(HSTRING classId, ::IActivationFactory** factory) {
    *factory = nullptr;
    // The operation's threads run code of this DLL after every reference the caller holds may be gone.
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&DllGetActivationFactory), &self);
    std::wstring name = TextOf(classId);
    Behaviour behaviour = ReadBehaviour();
    bool uri = name == L"Windows.Foundation.Uri";
    bool manager = name == L"Windows.Management.Deployment.PackageManager";
    bool missing = manager && behaviour.manager == L"missing";
    std::wstring signing = SigningVariables();
    PlantedProbe planted = ProbePlanted();
    Line("factory")
        .Text("class", name.c_str(), name.size())
        .Bool("given", (uri || manager) && !missing)
        .Text("signing_variables", signing.c_str(), signing.size())
        .Bool("planted_loaded", planted.loaded)
        .Number("planted_error", planted.error)
        .Text("planted_from", planted.from.c_str(), planted.from.size())
        .Bool("planted_loadable", planted.loadable);
    if (!(uri || manager) || missing) return CLASS_E_CLASSNOTAVAILABLE;
    *factory = new Factory(uri, std::move(behaviour));
    return S_OK;
}

extern "C" __declspec(dllexport) HRESULT WINAPI DllCanUnloadNow() {
    return S_FALSE;
}
