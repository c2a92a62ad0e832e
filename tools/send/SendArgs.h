#pragma once

// quorvane-send's command line: what each option means, its default and its checks.

#include "SendCore.h"

#include <string>
#include <vector>

namespace qsend {

struct ParseResult {
    Options Opts;
    bool Help = false;
    bool Version = false;
    std::string Error; // non-empty: a usage error, one line, to be shown as it is
};

// args without the program's name.
ParseResult ParseArgs(const std::vector<std::string>& args);
// What --help prints.
std::string UsageText();

} // namespace qsend
