// A thin layer over the platform task dialog: the description of a page, showing it modally, forwarding every
// notification of the shown page to the page's callback, and the messages that drive a shown dialog.
#pragma once

#include "platform/platform.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace vellumtide {

// One custom button of a page.
struct PageButton {
    std::int32_t Id = 0;
    std::u16string_view Text;  // empty: handed over as no text
};

// Receives every notification of the shown page: window, notification, wParam, lParam, bit for bit as the
// platform gave them. Returns the platform's answer: 0 lets the dialog go on or close, 1 keeps it open after
// a button click. May raise; the layer answers 0 then.
using PageCallback =
    std::function<std::int32_t(HWND window, std::uint32_t notification, WPARAM wParam, LPARAM lParam)>;

class TaskDialog {
public:
    // Task-dialog flags, common buttons, notifications, messages and icons that the system uses.
    static constexpr std::uint32_t TDF_ENABLE_HYPERLINKS = 0x1;
    static constexpr std::uint32_t TDF_ALLOW_DIALOG_CANCELLATION = 0x8;
    static constexpr std::uint32_t TDF_SHOW_MARQUEE_PROGRESS_BAR = 0x400;
    static constexpr std::uint32_t TDF_CALLBACK_TIMER = 0x800;
    static constexpr std::uint32_t TDF_SIZE_TO_CONTENT = 0x01000000;
    static constexpr std::uint32_t TDCBF_CANCEL_BUTTON = 0x8;
    static constexpr std::uint32_t TDCBF_CLOSE_BUTTON = 0x20;
    static constexpr std::uint32_t TDN_CREATED = 0;
    static constexpr std::uint32_t TDN_NAVIGATED = 1;
    static constexpr std::uint32_t TDN_BUTTON_CLICKED = 2;
    static constexpr std::uint32_t TDN_HYPERLINK_CLICKED = 3;
    static constexpr std::uint32_t TDN_TIMER = 4;
    static constexpr std::uint32_t TDN_DESTROYED = 5;
    static constexpr std::uint32_t TDM_CLICK_BUTTON = 0x466;
    static constexpr std::uint32_t TDM_SET_MARQUEE_PROGRESS_BAR = 0x467;
    static constexpr std::uint32_t TDM_SET_PROGRESS_BAR_RANGE = 0x469;
    static constexpr std::uint32_t TDM_SET_PROGRESS_BAR_POS = 0x46A;
    static constexpr std::uint32_t TDM_SET_PROGRESS_BAR_MARQUEE = 0x46B;
    static constexpr std::uint32_t TDM_ENABLE_BUTTON = 0x46F;
    static constexpr std::uint32_t TDM_UPDATE_ELEMENT_TEXT = 0x472;
    static constexpr WPARAM TDE_CONTENT = 0;
    static constexpr std::uint16_t TD_ERROR_ICON = 0xFFFE;
    static constexpr std::uint16_t ProgramIcon = 32512;

    // The description of one page. Constructing one allocates nothing: its texts are views of storage that
    // the page's maker keeps alive until Show has returned, and the default Buttons is the one shared empty
    // sequence.
    struct Page {
        std::u16string_view Title = u"Vellumtide Setup";
        std::u16string_view Instruction;
        std::u16string_view Content;
        std::span<const PageButton> Buttons;
        PageCallback Callback;
        std::uint32_t Flags = 0;
        std::uint32_t CommonButtons = 0;
        std::int32_t DefaultButton = 0;
        std::uint16_t Icon = ProgramIcon;
    };

#pragma pack(push, 1)
    // TASKDIALOG_BUTTON, as the platform lays it out on 64-bit Windows.
    struct Button {
        std::int32_t nButtonID;
        const WCHAR* pszButtonText;
    };

    // TASKDIALOGCONFIG, as the platform lays it out on 64-bit Windows: packed, 160 bytes.
    struct Config {
        std::uint32_t cbSize;
        HWND hwndParent;
        HMODULE hInstance;
        std::uint32_t dwFlags;
        std::uint32_t dwCommonButtons;
        const WCHAR* pszWindowTitle;
        const WCHAR* pszMainIcon;
        const WCHAR* pszMainInstruction;
        const WCHAR* pszContent;
        std::uint32_t cButtons;
        const Button* pButtons;
        std::int32_t nDefaultButton;
        std::uint32_t cRadioButtons;
        const Button* pRadioButtons;
        std::int32_t nDefaultRadioButton;
        const WCHAR* pszVerificationText;
        const WCHAR* pszExpandedInformation;
        const WCHAR* pszExpandedControlText;
        const WCHAR* pszCollapsedControlText;
        const WCHAR* pszFooterIcon;
        const WCHAR* pszFooter;
        HRESULT(CALLBACK* pfCallback)(HWND, UINT, WPARAM, LPARAM, LONG_PTR);
        LONG_PTR lpCallbackData;
        std::uint32_t cxWidth;
    };
#pragma pack(pop)

    // Shows the page modally on the calling thread and returns the identifier of the button that closed it.
    // Raises SetupError when the platform fails, cannot be bound, or memory for a text copy runs out.
    static std::int32_t Show(const Page& page);

    // The platform's callback for every page: hands the notification to CurrentPage's callback.
    static HRESULT CALLBACK OnNotify(HWND window, UINT notification, WPARAM wParam, LPARAM lParam,
                                     LONG_PTR referenceData) noexcept;

    // The page being shown, or none; written by Show alone, read by OnNotify alone, on the one UI thread.
    static const Page* CurrentPage;

    // Operations that drive a shown dialog, from a page callback.
    static void ClickButton(HWND window, std::int32_t id);
    static void StartMarquee(HWND window);
    static void UsePercentBar(HWND window);
    static void SetProgress(HWND window, std::int32_t percent);

    // Platform bindings. comctl32 and user32 are bound at their first call by their exact entry names and are
    // not in the executable's import table; a failed binding raises SetupError and is tried again next time.
    static HRESULT TaskDialogIndirect(const Config* pTaskConfig, int* pnButton, int* pnRadioButton,
                                      BOOL* pfVerificationFlagChecked);
    static HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
    static LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
};

// The platform reads these records by byte offset: a field out of place would show a different dialog, or
// none.
static_assert(sizeof(TaskDialog::Config) == 160);
static_assert(offsetof(TaskDialog::Config, cbSize) == 0);
static_assert(offsetof(TaskDialog::Config, hwndParent) == 4);
static_assert(offsetof(TaskDialog::Config, hInstance) == 12);
static_assert(offsetof(TaskDialog::Config, dwFlags) == 20);
static_assert(offsetof(TaskDialog::Config, dwCommonButtons) == 24);
static_assert(offsetof(TaskDialog::Config, pszWindowTitle) == 28);
static_assert(offsetof(TaskDialog::Config, pszMainIcon) == 36);
static_assert(offsetof(TaskDialog::Config, pszMainInstruction) == 44);
static_assert(offsetof(TaskDialog::Config, pszContent) == 52);
static_assert(offsetof(TaskDialog::Config, cButtons) == 60);
static_assert(offsetof(TaskDialog::Config, pButtons) == 64);
static_assert(offsetof(TaskDialog::Config, nDefaultButton) == 72);
static_assert(offsetof(TaskDialog::Config, cRadioButtons) == 76);
static_assert(offsetof(TaskDialog::Config, pRadioButtons) == 80);
static_assert(offsetof(TaskDialog::Config, nDefaultRadioButton) == 88);
static_assert(offsetof(TaskDialog::Config, pszVerificationText) == 92);
static_assert(offsetof(TaskDialog::Config, pszExpandedInformation) == 100);
static_assert(offsetof(TaskDialog::Config, pszExpandedControlText) == 108);
static_assert(offsetof(TaskDialog::Config, pszCollapsedControlText) == 116);
static_assert(offsetof(TaskDialog::Config, pszFooterIcon) == 124);
static_assert(offsetof(TaskDialog::Config, pszFooter) == 132);
static_assert(offsetof(TaskDialog::Config, pfCallback) == 140);
static_assert(offsetof(TaskDialog::Config, lpCallbackData) == 148);
static_assert(offsetof(TaskDialog::Config, cxWidth) == 156);
static_assert(sizeof(TaskDialog::Button) == 12);
static_assert(offsetof(TaskDialog::Button, nButtonID) == 0);
static_assert(offsetof(TaskDialog::Button, pszButtonText) == 4);

}  // namespace vellumtide
