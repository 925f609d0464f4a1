// Small text operations shared by every part.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tablebot::base {

// Replaces every occurrence of `token`, left to right, case-sensitive; inserted text
// is not searched again.
std::string ReplaceAll(std::string_view text, std::string_view token, std::string_view value);

// The five side tokens ("zzzzzz", "xxxxxx", "hhhhhh", "zdzdzd", "xdxdxd") replaced, in
// that order, by their percent-encoded emoji.
std::string ApplySideEmoji(std::string_view text);

// A decimal prefix as a 32-bit signed integer: leading blanks and one sign allowed,
// stops at the first other character, 0 without digits, saturates at the int32 bounds.
int32_t ParseIntPrefix(std::string_view text);

// Drops the first `units` UTF-16 code units of a UTF-8 text (a 4-byte sequence counts
// as two units). Invalid bytes count as one unit each.
std::string DropUtf16Units(std::string_view utf8, size_t units);

// Percent-encodes UTF-8 text for a query value: A-Z a-z 0-9 - . _ ~ stay, every other
// byte becomes %XX (upper-case hex). Placeholder tokens and digits pass unchanged.
std::string UrlEncodeText(std::string_view text);
// The text back from its percent-encoding (%XX; "+" stays "+"). A "%" not followed by two
// hex digits stays as it is.
std::string UrlDecodeText(std::string_view text);

// Text placed into HTML as text: & < > " ' become entities, nothing else changes.
std::string EscapeHtml(std::string_view text);

// A game number the bot accepts from the feed: 1 to 64 of A-Z a-z 0-9 - _ ., not starting
// with "." and without "..". It keys rows, names files and appears in messages, so nothing
// else may pass.
bool IsPlainGameNumber(std::string_view game_number);

// A value from outside made fit for one log line: control bytes shown as '?', cut to
// `max_bytes` (at a UTF-8 boundary) with "…" when longer.
std::string ForLogLine(std::string_view text, size_t max_bytes = 80);

// A comma-separated list: items trimmed of blanks and tabs, empty items dropped.
std::vector<std::string> SplitCommaList(std::string_view text);

// The words of a line, split at blanks, tabs and line breaks (runs of them count once).
std::vector<std::string> SplitAtBlanks(std::string_view line);

}  // namespace tablebot::base
