// Small pure helpers of the views that talk to pages: font-preset names of the
// editor-settings dialog, single-line texts cleaned for display, and the labels of the
// title strip's context commands. (Theme names live with the theme palette.)
#pragma once

#include <string>

// True exactly for "default", "gothic", "mincho", "mono-gothic", "mono-mincho", "custom".
bool s_isValidFontPreset(const std::string& utf8);
// A copy without the bytes 0 to 31 and 127; every other byte, UTF-8 sequences included,
// kept in order.
std::string s_stripControlChars(const std::string& utf8);
// The label of a context command ("cut", "copy", "paste", "selectAll", "copyFullText");
// null for any other command.
const char16_t* s_contextCommandLabel(const std::string& command);
