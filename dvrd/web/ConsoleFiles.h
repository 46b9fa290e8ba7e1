// The console's pages, scripts and styles, built into the program: the server serves these and
// nothing from the disk.
#pragma once

#include <span>
#include <string_view>

namespace kes::dvrd::web {

struct EmbeddedFile {
    std::string_view path;  // "/index.html"
    std::string_view type;  // "text/html; charset=utf-8"
    std::string_view body;
};

// Every file of the console; "/" is served as "/index.html".
std::span<const EmbeddedFile> ConsoleFiles();

}  // namespace kes::dvrd::web
