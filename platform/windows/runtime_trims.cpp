// Parts of the static C++ runtime that this program never needs, replaced by small ones of its own. Each of
// libstdc++'s originals drags in far more than itself; together they were two thirds of the file.
//
// Linked into the executable as an object of its own, not through a library: the linker must see these
// definitions before libstdc++'s, or it takes the library's.
#include "platform/error.h"

#include <cstdlib>
#include <new>

// The default terminate handler prints the type and text of the exception that escaped, and for that it pulls
// in the demangler and stdio (about 70 KB). Nothing may reach terminate here: every boundary where the
// platform calls in catches everything. Should it be reached all the same, the process ends at once, as the
// default handler would after printing.
namespace __gnu_cxx {

void __verbose_terminate_handler() {
    std::abort();
}

}  // namespace __gnu_cxx

// The containers raise these on a request that can never be met. libstdc++ builds std::length_error and
// std::logic_error from their texts, which pulls in std::string, the copy-on-write strings behind the
// standard exceptions and, through them, std::random_device (about 55 KB). The program's boundaries catch
// every error and answer anything but SetupError and std::bad_alloc with E_UNEXPECTED, so raising that code
// directly gives the same outcome.
namespace std {

void __throw_bad_alloc() {
    throw std::bad_alloc();
}

void __throw_bad_array_new_length() {
    throw std::bad_array_new_length();
}

void __throw_length_error(const char*) {
    throw vellumtide::SetupError(E_UNEXPECTED, std::u16string());
}

void __throw_logic_error(const char*) {
    throw vellumtide::SetupError(E_UNEXPECTED, std::u16string());
}

}  // namespace std
