// A Result's codes as the feed sends them ("1,4": banker and banker pair), read in one
// place for the table's state machine and the settlement alike. Pure; any thread.
#pragma once

#include <string>
#include <vector>

namespace tablebot::core {

// The codes of a Result, split at commas and taken exactly as sent.
std::vector<std::string> ResultCodes(const std::string& result);

// Why a Result's codes cannot all be true at once (more than one of banker, player and
// tie; lucky 6 without banker), or "" when they can.
std::string ContradictionIn(const std::vector<std::string>& codes);

}  // namespace tablebot::core
