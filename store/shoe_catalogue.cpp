// The catalogue's statements about shoes: which shoe is being dealt, the start of a new
// one at a shuffle, and the results a shoe's roads are drawn from.
#include <cstdlib>

#include "store/catalogue.h"

namespace tablebot::store {

namespace {

constexpr std::string_view kCurrentShoe = "SELECT COALESCE(MAX(id), 0) AS shoe FROM shoe";
// Nothing is inserted while the latest shoe has no game (or when there is a shoe at all
// and it is empty): repeated shuffle messages before the first game make one shoe.
constexpr std::string_view kStartShoe =
    "INSERT INTO shoe (started_at) SELECT NOW() FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM shoe) "
    "OR EXISTS (SELECT 1 FROM game WHERE shoe=(SELECT MAX(id) FROM shoe))";
constexpr std::string_view kShoeOfGame = "SELECT shoe FROM game WHERE ju=? ORDER BY id LIMIT 1";
// Only results that stand: a cancelled game, or one whose result was refused, is not dealt
// on the roads.
constexpr std::string_view kShoeResults =
    "SELECT result_codes FROM game WHERE shoe=? AND result_codes<>'' AND state IN (?, ?) "
    "ORDER BY id";

int64_t ReadShoe(const ResultSet& rows, std::string_view column) {
  return rows.HasRow() ? std::strtoll(rows.ColumnText(column).c_str(), nullptr, 10) : 0;
}

}  // namespace

base::Outcome<int64_t> Catalogue::CurrentShoe() {
  Lease l = db_.Take();
  if (!l) return l.error();
  auto rows = db_.Query(l, kCurrentShoe);
  if (!rows) return rows.error();
  return ReadShoe(*rows, "shoe");
}

base::Outcome<int64_t> Catalogue::StartShoe() {
  {
    Lease l = db_.Take();
    if (!l) return l.error();
    if (auto started = db_.Execute(l, kStartShoe); !started) return started.error();
  }
  return CurrentShoe();
}

base::Outcome<int64_t> Catalogue::ShoeOfGame(const std::string& game) {
  Lease l = db_.Take();
  if (!l) return l.error();
  auto rows = db_.Query(l, kShoeOfGame, {game});
  if (!rows) return rows.error();
  return ReadShoe(*rows, "shoe");
}

base::Outcome<std::vector<std::string>> Catalogue::ShoeResults(int64_t shoe) {
  Lease l = db_.Take();
  if (!l) return l.error();
  auto rows = db_.Query(l, kShoeResults, {shoe, kGameResult, kGameSettled});
  if (!rows) return rows.error();
  std::vector<std::string> codes;
  for (; rows->HasRow(); rows->NextRow()) codes.push_back(rows->ColumnText("result_codes"));
  return codes;
}

}  // namespace tablebot::store
