// A stand-in index until the console's pages are generated into this table.
#include "dvrd/web/ConsoleFiles.h"

#include <array>

namespace kes::dvrd::web {

namespace {
constexpr std::string_view kIndex =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<title>Kestrune DVR console</title></head>\n"
    "<body><h1>Kestrune DVR console</h1><p>The console's pages are not built into this "
    "program.</p></body></html>\n";

constexpr std::array kFiles = {
    EmbeddedFile{"/index.html", "text/html; charset=utf-8", kIndex},
};
}  // namespace

std::span<const EmbeddedFile> ConsoleFiles() { return kFiles; }

}  // namespace kes::dvrd::web
