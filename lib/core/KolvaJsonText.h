// Reading one JSON document that comes from outside the program: the files it keeps (settings,
// recent vaults, the backup catalogue, conversation history, management files), the pages'
// messages, agent peers and the MCP endpoint. Every such text goes through here.
//
// The parse itself never recurses, and arrays and objects nested deeper than a bound are
// refused like any other text that does not parse. The bound is what keeps the rest of the
// program safe: copying, comparing and printing a JSON value recurse once per level, so a few
// hundred kilobytes of brackets parsed without it would overflow a thread's stack later, in a
// copy or a dump far from the read.
//
// Stateless; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// How many arrays and objects may lie inside one another. No document the program reads or is
// sent comes near it; a thread's stack holds the recursion of a value this deep many times over.
inline constexpr size_t kKolvaJsonMaxDepth = 512;

// The JSON document that is the whole text (white space around it allowed). A text that does
// not parse, or nests more than maxDepth arrays and objects, throws nlohmann::json::parse_error;
// a number beyond every numeric type throws nlohmann::json::out_of_range (as nlohmann's own
// parse does).
nlohmann::json s_parseJsonText(std::string_view text, size_t maxDepth = kKolvaJsonMaxDepth);
nlohmann::json s_parseJsonText(std::span<const uint8_t> bytes, size_t maxDepth = kKolvaJsonMaxDepth);

// The same without exceptions: a discarded value (is_discarded()) where the above throws.
nlohmann::json s_parseJsonTextOrDiscarded(std::string_view text, size_t maxDepth = kKolvaJsonMaxDepth);
nlohmann::json s_parseJsonTextOrDiscarded(std::span<const uint8_t> bytes, size_t maxDepth = kKolvaJsonMaxDepth);
