#include "taskdialog/task_dialog.h"

#include "platform/bind.h"
#include "platform/error.h"
#include "taskdialog/task_dialog_bindings.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace vellumtide {

const TaskDialog::Page* TaskDialog::CurrentPage = nullptr;

namespace {

using TaskDialogIndirectFunction = HRESULT(WINAPI*)(const TaskDialog::Config*, int*, int*, BOOL*);
using SendMessageWFunction = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM);

// Empty until a call finds its entry, then kept for the life of the process. A failed binding leaves its slot
// empty, so the next call tries again. Only the thread that shows the dialogs binds or calls them.
TaskDialogIndirectFunction taskDialogIndirect = nullptr;
SendMessageWFunction sendMessageW = nullptr;

// The system's pages carry at most one custom button, so their button entries and their list of copies fit in
// the stack frame of Show. A page with more buttons takes both from the heap, before anything is copied.
constexpr std::size_t InlineButtons = 4;
constexpr std::size_t TextsBesideButtons = 3;  // title, main instruction, content

// A zero-filled array of a size known at its construction: inline when it fits, else on the heap.
template <class T, std::size_t Inline>
class SmallArray {
public:
    explicit SmallArray(std::size_t size) : heap_(size > Inline ? std::make_unique<T[]>(size) : nullptr) {}
    T* Data() noexcept { return heap_ ? heap_.get() : inline_.data(); }
    T& operator[](std::size_t index) noexcept { return Data()[index]; }

private:
    std::array<T, Inline> inline_{};
    std::unique_ptr<T[]> heap_;
};

// The text copies of one call of Show, first made first. Room for every text that the page can have is taken
// up front, so a copy that LocalAlloc has handed out is always recorded and never lost.
class Copies {
public:
    explicit Copies(std::size_t buttons) : slots_(buttons + TextsBesideButtons) {}
    Copies(const Copies&) = delete;
    Copies& operator=(const Copies&) = delete;

    // A zero-terminated copy of the text, or null for an empty one.
    const WCHAR* Str(std::u16string_view text) {
        if (text.empty()) return nullptr;
        auto* copy = static_cast<char16_t*>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(char16_t)));
        // No platform text for this error: describing it would need the memory that has just run out.
        if (!copy) throw SetupError(E_OUTOFMEMORY, std::u16string());
        slots_[count_++] = copy;
        std::memcpy(copy, text.data(), text.size() * sizeof(char16_t));
        copy[text.size()] = u'\0';
        return Wide(copy);
    }

    void ReleaseAll() noexcept {
        for (std::size_t index = 0; index < count_; ++index)
            LocalFree(slots_[index]);
        count_ = 0;
    }

private:
    SmallArray<HLOCAL, InlineButtons + TextsBesideButtons> slots_;
    std::size_t count_ = 0;
};

// A 32-bit signed value travels in wParam with its sign: -1 arrives with every bit set.
WPARAM Widen(std::int32_t value) noexcept {
    return static_cast<WPARAM>(static_cast<INT_PTR>(value));
}

}  // namespace

void ForgetTaskDialogBindings() noexcept {
    taskDialogIndirect = nullptr;
    sendMessageW = nullptr;
}

std::int32_t TaskDialog::Show(const Page& page) {
    const std::size_t count = page.Buttons.size();
    Copies copies(count);
    SmallArray<Button, InlineButtons> entries(std::max<std::size_t>(count, 1));

    // However the call ends, the page stops being current before any of its copies is released, so nothing
    // can reach the page once the texts that the dialog showed for it are gone.
    struct Cleanup {
        Copies& copies;
        ~Cleanup() {
            CurrentPage = nullptr;
            copies.ReleaseAll();
        }
    } cleanup{copies};

    for (std::size_t index = 0; index < count; ++index) {
        entries[index].nButtonID = page.Buttons[index].Id;
        entries[index].pszButtonText = copies.Str(page.Buttons[index].Text);
    }
    const HMODULE module = GetModuleHandleW(nullptr);
    const WCHAR* title = copies.Str(page.Title);
    const WCHAR* instruction = copies.Str(page.Instruction);
    const WCHAR* content = copies.Str(page.Content);

    Config config{};
    config.cbSize = sizeof(Config);
    config.hInstance = module;
    config.dwFlags = page.Flags | TDF_SIZE_TO_CONTENT;
    config.dwCommonButtons = page.CommonButtons;
    config.pszWindowTitle = title;
    // An integer resource identifier: the 16-bit value zero-extended to the pointer's width.
    config.pszMainIcon = reinterpret_cast<const WCHAR*>(static_cast<std::uintptr_t>(page.Icon));
    config.pszMainInstruction = instruction;
    config.pszContent = content;
    config.cButtons = static_cast<std::uint32_t>(count);
    config.pButtons = count ? entries.Data() : nullptr;
    config.nDefaultButton = page.DefaultButton;
    config.pfCallback = &OnNotify;

    // The dialog's first notification arrives inside the call below and must already find the page.
    CurrentPage = &page;
    int pressed = 0;
    const HRESULT result = TaskDialogIndirect(&config, &pressed, nullptr, nullptr);
    if (FAILED(result)) throw SetupError::FromPlatform(result);
    return pressed;
}

HRESULT CALLBACK TaskDialog::OnNotify(HWND window, UINT notification, WPARAM wParam, LPARAM lParam,
                                      LONG_PTR) noexcept {
    try {
        const Page* page = CurrentPage;
        if (!page) return S_OK;
        const PageCallback& callback = page->Callback;
        if (!callback) return S_OK;
        return callback(window, notification, wParam, lParam);
    } catch (...) {
        // Nothing may cross the platform's modal loop: the dialog goes on as if the page had answered 0.
        return S_OK;
    }
}

void TaskDialog::ClickButton(HWND window, std::int32_t id) {
    SendMessageW(window, TDM_CLICK_BUTTON, Widen(id), 0);
}

void TaskDialog::StartMarquee(HWND window) {
    SendMessageW(window, TDM_SET_PROGRESS_BAR_MARQUEE, 1, 0);  // 1: animate; lParam 0: the default speed
}

void TaskDialog::UsePercentBar(HWND window) {
    constexpr LPARAM ZeroToHundred = LPARAM{100} << 16;  // low word the minimum, high word the maximum
    SendMessageW(window, TDM_SET_MARQUEE_PROGRESS_BAR, 0, 0);
    SendMessageW(window, TDM_SET_PROGRESS_BAR_RANGE, 0, ZeroToHundred);
}

void TaskDialog::SetProgress(HWND window, std::int32_t percent) {
    SendMessageW(window, TDM_SET_PROGRESS_BAR_POS, Widen(percent), 0);
}

HRESULT TaskDialog::TaskDialogIndirect(const Config* pTaskConfig, int* pnButton, int* pnRadioButton,
                                       BOOL* pfVerificationFlagChecked) {
    return BindEntry(taskDialogIndirect, u"comctl32.dll", "TaskDialogIndirect")(
        pTaskConfig, pnButton, pnRadioButton, pfVerificationFlagChecked);
}

HMODULE TaskDialog::GetModuleHandleW(LPCWSTR lpModuleName) {
    return ::GetModuleHandleW(lpModuleName);
}

LRESULT TaskDialog::SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return BindEntry(sendMessageW, u"user32.dll", "SendMessageW")(window, message, wParam, lParam);
}

}  // namespace vellumtide
