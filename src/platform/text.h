#pragma once

// Small text helpers every layer uses, for ASCII text such as header names, file endings and
// keywords. None of them depends on the locale.

#include <string>
#include <string_view>

namespace si {

// `text` without the white space (space, tab, line breaks, form feed, vertical tab) at its
// ends. A publisher's name is compared after this, in the catalogue as in a signature.
std::string_view trim_space(std::string_view text);

// `text` with A-Z made a-z; every other byte, UTF-8 included, stays as it is.
std::string ascii_lower(std::string_view text);

// Whether `text` begins with `prefix`, or contains `part`, A-Z and a-z counting as equal.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);
bool contains_ignoring_case(std::string_view text, std::string_view part);

}  // namespace si
