// Prints what the visible window titled "Vellumtide Setup" shows, as one line of JSON: every child window
// (class, identifier, text, style, enabled, rectangle on the screen), and the task dialog's parts read from
// them: main instruction, content, buttons, progress bar and link. A scenario compares texts exactly, so
// nothing here trims or translates.
//
// Run with no argument: one line, then it ends. The line has "windows": 0 when no such window is shown.
// Run with "serve": one line for each line read from standard input, until it ends. Starting a Wine process
// costs from a tenth of a second on an idle machine to many seconds on a loaded one; a scenario that samples
// a page many times a second pays that once.
#include "tests/e2e/json_out.h"

#include <commctrl.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vellumtide::e2e {

struct Child {
    HWND window;
    std::wstring className;
    int id;
    std::wstring text;
    LONG style;
    bool enabled;
    bool visible;
    RECT rect;
};

BOOL CALLBACK CollectTop(HWND window, LPARAM list) {
    if (IsWindowVisible(window) && WindowText(window) == L"Vellumtide Setup")
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
    return TRUE;
}

BOOL CALLBACK CollectChild(HWND window, LPARAM list) {
    Child child{window,
                ClassOf(window),
                GetDlgCtrlID(window),
                WindowText(window),
                GetWindowLongW(window, GWL_STYLE),
                IsWindowEnabled(window) != FALSE,
                IsWindowVisible(window) != FALSE,
                {}};
    GetWindowRect(window, &child.rect);
    reinterpret_cast<std::vector<Child>*>(list)->push_back(child);
    return TRUE;
}

std::string Rect(const RECT& r) {
    return "[" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom) + "]";
}

bool Is(const std::wstring& name, const wchar_t* wanted) {
    return lstrcmpiW(name.c_str(), wanted) == 0;
}

// False when the window was hidden while it was being read: a page that closes is hidden first and then loses
// its children one by one, and a reading taken meanwhile shows a page that never was.
bool Snapshot(std::string& out) {
    std::vector<HWND> tops;
    EnumWindows(CollectTop, reinterpret_cast<LPARAM>(&tops));
    out = "{\"windows\":" + std::to_string(tops.size());
    if (tops.empty()) {
        out += "}";
        return true;
    }
    HWND top = tops.front();
    DWORD pid = 0;
    GetWindowThreadProcessId(top, &pid);
    RECT topRect{};
    GetWindowRect(top, &topRect);
    out += ",\"hwnd\":" + std::to_string(reinterpret_cast<std::uintptr_t>(top));
    out += ",\"pid\":" + std::to_string(pid);
    out += ",\"rect\":" + Rect(topRect);
    out += ",\"enabled\":" + std::string(IsWindowEnabled(top) ? "true" : "false");

    std::vector<Child> children;
    EnumChildWindows(top, CollectChild, reinterpret_cast<LPARAM>(&children));

    std::string all, buttons, progress = "null", links;
    std::vector<const Child*> texts;
    for (const Child& c : children) {
        if (!all.empty()) all += ",";
        all += "{\"class\":" + Quote(c.className) + ",\"id\":" + std::to_string(c.id) +
               ",\"text\":" + Quote(c.text) +
               ",\"style\":" + std::to_string(static_cast<unsigned long>(c.style)) +
               ",\"enabled\":" + (c.enabled ? "true" : "false") +
               ",\"visible\":" + (c.visible ? "true" : "false") + ",\"rect\":" + Rect(c.rect) + "}";
        if (!c.visible) continue;
        if (Is(c.className, L"Button")) {
            if (!buttons.empty()) buttons += ",";
            buttons += "{\"id\":" + std::to_string(c.id) + ",\"text\":" + Quote(c.text) +
                       ",\"enabled\":" + (c.enabled ? "true" : "false") + ",\"rect\":" + Rect(c.rect) + "}";
        } else if (Is(c.className, PROGRESS_CLASSW)) {
            // The range and position come back as results, so no pointer has to cross the process boundary.
            // Bounded: a dialog that is closing, or a program that hangs, must not hang the scenario too.
            auto ask = [&](UINT message, WPARAM wParam) {
                DWORD_PTR result = 0;
                if (!SendMessageTimeoutW(c.window, message, wParam, 0, SMTO_ABORTIFHUNG, 2000, &result))
                    return std::string("null");
                return std::to_string(result);
            };
            std::string low = ask(PBM_GETRANGE, TRUE), high = ask(PBM_GETRANGE, FALSE),
                        position = ask(PBM_GETPOS, 0);
            progress = "{\"marquee\":" + std::string((c.style & PBS_MARQUEE) ? "true" : "false") +
                       ",\"min\":" + low + ",\"max\":" + high + ",\"pos\":" + position +
                       ",\"rect\":" + Rect(c.rect) + "}";
        } else if (Is(c.className, WC_LINK)) {
            if (!links.empty()) links += ",";
            links += "{\"text\":" + Quote(c.text) + ",\"rect\":" + Rect(c.rect) + "}";
            texts.push_back(&c);
        } else if (Is(c.className, L"Static") && !c.text.empty()) {
            texts.push_back(&c);
        }
    }
    std::stable_sort(texts.begin(), texts.end(),
                     [](const Child* a, const Child* b) { return a->rect.top < b->rect.top; });
    // The dialog lays its texts out top to bottom: the main instruction first, the content next.
    out += ",\"instruction\":" + (texts.size() > 0 ? Quote(texts[0]->text) : std::string("null"));
    out += ",\"content\":" + (texts.size() > 1 ? Quote(texts[1]->text) : std::string("null"));
    out += ",\"buttons\":[" + buttons + "]";
    out += ",\"progress\":" + progress;
    out += ",\"links\":[" + links + "]";
    out += ",\"children\":[" + all + "]}";
    return IsWindowVisible(top) != FALSE;
}

void Inspect() {
    std::string out;
    // A page closes within milliseconds; the next reading no longer lists it.
    for (int attempt = 0; attempt < 100 && !Snapshot(out); ++attempt) {
    }
    WriteLine(out);
}

int Main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) != "serve") {
        Inspect();
        return 0;
    }
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char unit = 0;
    DWORD got = 0;
    while (ReadFile(input, &unit, 1, &got, nullptr) && got == 1) {
        if (unit == '\n') Inspect();
    }
    return 0;
}

}  // namespace vellumtide::e2e

int main(int argc, char** argv) {
    return vellumtide::e2e::Main(argc, argv);
}
