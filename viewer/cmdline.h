// The viewer's command line: long options with two dashes, -v with one (each
// v counts), text values as the next word or after "=". Words that are not
// options are ignored.
#pragma once

#include <string>
#include <vector>

#include "viewer/publish.h"

namespace vornviewer {

struct ParseOutcome {
    enum Kind { Ok, Help, Error } kind = Ok;
    std::string error;  ///< the parser's message for Error
};

/// Parses the words after the program name into `opts`.
ParseOutcome parseCommandLine(const std::vector<std::string>& args, Options& opts);

/// The usage text ("Usage of <name>:" and one line per visible option).
std::string usageText(const std::string& programName);

/// The version output (three lines).
std::string versionText(const ProgramInfo& info);

/// The last element of argv[0].
std::string programNameFrom(const char* argv0);

}  // namespace vornviewer
