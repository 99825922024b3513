// One collected manuscript of a book output run, as the EPUB and ODT builders
// read it: its heading path, whether it is laid out in a group, and its parse.
//
// Threads: a plain value; made and read on the output worker.
#pragma once

#include "model/text/KolvaManuscriptParser.h"

#include <string>
#include <vector>

struct KolvaManuscriptOutputSource {
    // Names from the first folder below the output target down to the manuscript
    // (outermost first); empty when headings are not written.
    std::vector<std::u16string> headings;
    // Laid out together with its neighbours instead of under headings of its own.
    // Only the ODT builder uses it.
    bool grouped = false;
    std::vector<KolvaManuscriptScene> scenes;
};
