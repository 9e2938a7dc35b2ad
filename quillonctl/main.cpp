// quillonctl: see quillonctl.h and --help.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "quillonctl/quillonctl.h"

int main(int argc, char** argv) {
#ifdef _WIN32
    const bool terminal = _isatty(_fileno(stdout)) != 0;
#else
    const bool terminal = isatty(fileno(stdout)) != 0;
#endif
    const std::vector<std::string> args(argv, argv + argc);
    return quillon::quillonctl::runQuillonctl(args, {std::cout, std::cerr, terminal});
}
