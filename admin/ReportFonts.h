// ReportFonts: the eight font files the PDF reports load from "fonts/"
// (arial.ttf, times.ttf, tahoma.ttf, verdana.ttf and their bold faces),
// copied from Debian's font packages fonts-liberation2 and
// fonts-dejavu-core under the names the reports expect.
//
// Stateless; main thread (it writes files).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

class ReportFonts {
public:
    // Copies every font into folder (which must exist), never over a file
    // there. The names it could not copy, each with its cause (the source
    // is missing: its package is not installed); empty when all are there.
    static std::vector<std::string> copyInto(const std::filesystem::path& folder);
    // The Debian packages the fonts come from, for a hint.
    static const char* packages() { return "fonts-liberation2 fonts-dejavu-core"; }
};
