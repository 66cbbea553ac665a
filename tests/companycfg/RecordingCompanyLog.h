// A shared log for the company configuration's tests: records every line it is given and wants
// only the levels up to a threshold of the test's choice.
#pragma once

#include <string>
#include <vector>

namespace kztest {

struct CompanyLogLine {
    int level;
    std::string source;
    int line;
    std::string function;
    std::string message;
};

// Levels above the threshold are not wanted; all levels are at first.
void SetCompanyLogThreshold(int highestWanted);
std::vector<CompanyLogLine> CompanyLogLines();
void ClearCompanyLog();

}  // namespace kztest
