// The shape of an operator's repair words, judged before anything is connected, so that a
// mistyped line is refused at once (exit status 2) and never waits on the database:
//
//   settle GAME CODES   CODES the table's result codes, "1,4" or "1/4":
//                       1 庄 (banker), 2 闲 (player), 3 和 (tie), 4 庄对 (banker pair),
//                       5 闲对 (player pair), 6 幸运6 (lucky 6)
//   refund GAME         status           audit
//   member add|credit|debit ID AMOUNT REASON...      member show ID
//
// Pure; any thread.
#pragma once

#include <string>
#include <vector>

namespace tablebot::host {

// "" when `words` is a repair word in a usable shape; else the sentence that says what is
// wrong and how the word is written.
std::string RepairWordsProblem(const std::vector<std::string>& words);

// The result codes settle takes, for the help texts: "1 庄 2 闲 3 和 4 庄对 5 闲对 6 幸运6".
std::string ResultCodeList();

}  // namespace tablebot::host
