// libstdc++'s default terminate handler prints the type and text of the exception that escaped, and for that
// it pulls in the demangler and stdio: about 70 KB, a third of the file. Nothing may reach terminate here
// (every boundary where the platform calls in catches everything), so when it is reached all the same the
// process ends at once, as the default handler would after printing.
//
// Linked into the executable as an object of its own, not through a library: the linker must see this
// definition before libstdc++'s, or it takes the library's.
#include <cstdlib>

namespace __gnu_cxx {

void __verbose_terminate_handler() {
    std::abort();
}

}  // namespace __gnu_cxx
