/*
 * Fills a folder with the report fonts from a fixed table that pairs each expected name with a
 * system font file. One font's failure does not stop the others; the failures are collected as
 * texts for the caller, and nothing is thrown for a file that cannot be copied.
 */
#include "admin/ReportFonts.h"

namespace {

// name is the file name inside the target folder, source the absolute path it is copied from; two
// names may share one source, as tahoma.ttf and verdana.ttf do.
struct Font {
    const char* name;
    const char* source;
};

// Metric-compatible faces where there are (Liberation for Arial and Times),
// DejaVu Sans for the rest.
constexpr Font kFonts[] = {
    {"arial.ttf", "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf"},
    {"arialbold.ttf", "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf"},
    {"times.ttf", "/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf"},
    {"timesbold.ttf", "/usr/share/fonts/truetype/liberation2/LiberationSerif-Bold.ttf"},
    {"tahoma.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
    {"tahomabold.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"},
    {"verdana.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
    {"verdanabold.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"},
};

} // namespace

std::vector<std::string> ReportFonts::copyInto(const std::filesystem::path& folder) {
    std::vector<std::string> missing;
    for (const Font& font : kFonts) {
        std::error_code failed;
        std::filesystem::path target = folder / font.name;
        // A file already there is kept with its contents and permissions, so a second run fills
        // only the gaps.
        if (std::filesystem::exists(target, failed)) continue;
        std::filesystem::copy_file(font.source, target, failed);
        // The copy takes the source's permissions; installation files are
        // their owner's alone.
        if (!failed)
            std::filesystem::permissions(
                target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                failed);
        // Catches a failure of the copy as well as of the permission change, since both report
        // through the same error code.
        if (failed)
            missing.push_back(std::string(font.name) + " (from " + font.source + ": " +
                              failed.message() + ")");
    }
    return missing;
}
