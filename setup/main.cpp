// The process entry point: the C runtime has split the wide command line (-municode); StartUp holds the rest,
// so that the host build tests it too.
#include "setup/start_up.h"

int wmain(int argc, wchar_t** argv) {
    return vellumtide::StartUp(argc, argv);
}
