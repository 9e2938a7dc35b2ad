// The rows of the table scripts/bench ends with: figure, value, goal, met or MISSED.
#pragma once

#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>

namespace quillon::bench {

// The value of "--NAME=N" among a benchmark's arguments, or `fallback`.
inline int argument(int argc, char** argv, const std::string& name, int fallback) {
    const std::string prefix = "--" + name + "=";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind(prefix, 0) == 0) {
            return std::atoi(arg.c_str() + prefix.size());
        }
    }
    return fallback;
}

inline std::string fixed(double value, int digits) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(digits) << value;
    return out.str();
}

inline void row(const std::string& figure, const std::string& value, const std::string& goal,
                bool met) {
    std::cout << "| " << std::left << std::setw(46) << figure << " | " << std::setw(30) << value
              << " | " << std::setw(16) << goal << " | " << (met ? "met" : "MISSED") << " |\n";
}

}  // namespace quillon::bench
