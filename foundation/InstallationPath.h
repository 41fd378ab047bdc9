// InstallationPath: the one check for names and paths made from outside
// text (sheet names from the configuration or from peers, file names typed
// by the user), so that nothing they name lands outside the installation.
//
// Every path of the programs is relative to the working directory, the
// root of the installation; a path stays inside when it is relative and
// none of its parts is "..". Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class InstallationPath {
public:
    // Longest word, in bytes: room for the suffixes the programs add
    // ("layout/layout-" + name + ".xml", name + ".qcj") within a file name.
    static constexpr size_t kMaxWordBytes = 100;

    // A non-empty word of letters, digits, "_" and "-" in valid UTF-8, at
    // most kMaxWordBytes long. Letters beyond ASCII count (ünits); blanks,
    // dots, slashes, controls and other signs do not.
    [[nodiscard]] static bool isWord(std::string_view name);
    // True for a non-empty relative path none of whose parts is "..", and
    // without a NUL byte.
    [[nodiscard]] static bool staysInside(std::string_view path);
    // Why name is no word, for messages: "is empty", "is longer than 100
    // bytes", "holds '/'", ... Empty for a word.
    static std::string whyNoWord(std::string_view name);
};
