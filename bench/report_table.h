// The rows of the table scripts/bench ends with: figure, value, goal, met or MISSED.
#pragma once

#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>

namespace quillon::bench {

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
