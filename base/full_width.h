// Bet texts as members' input methods type them: a Chinese input method in full-width mode
// writes "庄１００" or "ＺＤ５００", which mean the same as "庄100" and "zd500".
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tablebot::base {

// The full-width forms U+FF01..U+FF5E as the ASCII characters they stand for (digits,
// letters, "／" and the other signs) and the ideographic space U+3000 as a space, as
// Unicode compatibility normalisation (NFKC) reads them. Every other character, and any
// byte that is not valid UTF-8, stays as it is.
std::string FoldFullWidth(std::string_view utf8);

// True when the text holds a decimal digit of a script other than ASCII and the full-width
// forms (Arabic-Indic "١٠٠", Devanagari, Thai, ...). Such amounts are not read as numbers.
bool HasOtherScriptDigit(std::string_view utf8);

}  // namespace tablebot::base
