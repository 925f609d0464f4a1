/*
 * Builds each table message as a jsoncpp object and writes it as one compact line. Envelope
 * supplies the action, an empty data object and the timestamp. Each message function fills data
 * with the table ids from PutTable plus its own fields, and Login replaces data with an array.
 * RoadMessage and ResultMessage derive their result text through ResultCodes and ResultText.
 * DealingOrder lists a coup's cards in the order their Dealing messages go out.
 */
#include "tools/simulator/feed_messages.h"

#include <json/json.h>

namespace tablebot::sim {
namespace {

std::string Write(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

Json::Value Envelope(const char* action, std::int64_t now_ms) {
  Json::Value message(Json::objectValue);
  message["action"] = action;
  message["data"] = Json::Value(Json::objectValue);
  // The explicit Json::Int64 selects jsoncpp's 64-bit constructor, so the millisecond value is
  // stored whole.
  message["timestamp"] = Json::Int64{now_ms};
  return message;
}

void PutTable(Json::Value& data, const TableIds& ids) {
  data["hId"] = ids.hall_id;
  data["tId"] = ids.table_id;
}

std::string OptionalCardText(const std::optional<Card>& card) {
  // An absent third card prints as an empty string, not as null.
  return card ? CardText(*card) : std::string();
}

}  // namespace

std::string LoginMessage(bool accepted, const TableIds& ids, std::int64_t now_ms) {
  Json::Value message = Envelope("Login", now_ms);
  message["msg"] = std::string(accepted ? kLoginOk : kLoginRefused);
  message["status"] = accepted ? 200 : 401;
  // Login's data is an array holding one hall object when accepted and nothing when refused.
  message["data"] = Json::Value(Json::arrayValue);
  if (accepted) {
    Json::Value hall(Json::objectValue);
    hall["hId"] = ids.hall_id;
    hall["isMaintenance"] = false;
    hall["memo"] = "";
    hall["ProductId"] = "SIM";
    message["data"].append(hall);
  }
  return Write(message);
}

std::string BettingMessage(const TableIds& ids, const std::string& round_id,
                           std::int64_t stop_time_ms, std::int64_t now_ms) {
  Json::Value message = Envelope("Betting", now_ms);
  Json::Value& data = message["data"];
  PutTable(data, ids);
  data["rId"] = round_id;
  data["state"] = kStateBetting;
  data["stopTime"] = Json::Int64{stop_time_ms};
  return Write(message);
}

std::string StateMessage(const TableIds& ids, const std::string& round_id, int state,
                         std::int64_t now_ms) {
  Json::Value message = Envelope("State", now_ms);
  Json::Value& data = message["data"];
  PutTable(data, ids);
  data["rId"] = round_id;
  data["state"] = state;
  return Write(message);
}

std::string DealingMessage(const TableIds& ids, const std::string& round_id,
                           std::string_view position, Card card, std::int64_t now_ms) {
  Json::Value message = Envelope("Dealing", now_ms);
  Json::Value& data = message["data"];
  PutTable(data, ids);
  data["rId"] = round_id;
  // The position text becomes the field name, e.g. {"P1": "HK"}.
  data[std::string(position)] = CardText(card);
  return Write(message);
}

std::string RoadMessage(const TableIds& ids, const std::string& round_id, const Coup& coup,
                        std::int64_t now_ms) {
  Json::Value message = Envelope("Road", now_ms);
  Json::Value& data = message["data"];
  PutTable(data, ids);
  // Unlike the other messages, rId sits under trends here, beside the result and the cards.
  data["state"] = kStateResult;
  Json::Value& trends = data["trends"];
  trends["rId"] = round_id;
  // The result is recomputed from the cards, e.g. a banker win with a pair in the banker's first
  // two cards gives "1,4".
  trends["result"] = ResultText(ResultCodes(coup));
  Json::Value& cards = trends["cards"];
  cards["P1"] = CardText(coup.p1);
  cards["B1"] = CardText(coup.b1);
  cards["P2"] = CardText(coup.p2);
  cards["B2"] = CardText(coup.b2);
  cards["P3"] = OptionalCardText(coup.p3);
  cards["B3"] = OptionalCardText(coup.b3);
  return Write(message);
}

std::string ResultMessage(const TableIds& ids, const std::string& round_id,
                          const std::vector<int>& codes, std::int64_t now_ms) {
  Json::Value message = Envelope("Result", now_ms);
  Json::Value& data = message["data"];
  PutTable(data, ids);
  data["rId"] = round_id;
  data["result"] = ResultText(codes);
  return Write(message);
}

std::string CancelMessage(const TableIds& ids, const std::string& round_id, std::int64_t now_ms) {
  Json::Value message = Envelope("Cancel", now_ms);
  Json::Value& data = message["data"];
  PutTable(data, ids);
  data["rId"] = round_id;
  return Write(message);
}

std::string ChangeShoeMessage(const TableIds& ids, int state, std::int64_t now_ms) {
  Json::Value message = Envelope("ChangeShoe", now_ms);
  Json::Value& data = message["data"];
  PutTable(data, ids);
  data["state"] = state;
  // trends goes out as an empty object for the new shoe.
  data["trends"] = Json::Value(Json::objectValue);
  return Write(message);
}

std::string DealerChangeMessage(const TableIds& ids, const Dealer& dealer, int state,
                                std::int64_t now_ms) {
  Json::Value message = Envelope("DealerChange", now_ms);
  Json::Value& data = message["data"];
  PutTable(data, ids);
  data["dName"] = dealer.name;
  data["phone"] = dealer.phone;
  data["dealerId"] = dealer.id;
  data["state"] = state;
  return Write(message);
}

std::string PingAnswer(std::int64_t now_ms) {
  Json::Value message = Envelope("PING", now_ms);
  message["msg"] = "PONG";
  Json::Value& data = message["data"];
  // Both times are the single now_ms, so the answer reports no gap between request and response.
  data["requestTime"] = Json::Int64{now_ms};
  data["responeTime"] = Json::Int64{now_ms};
  data["status"] = 200;
  return Write(message);
}

std::vector<std::pair<std::string, Card>> DealingOrder(const Coup& coup) {
  std::vector<std::pair<std::string, Card>> order = {
      {"P1", coup.p1}, {"B1", coup.b1}, {"P2", coup.p2}, {"B2", coup.b2}};
  // P3 before B3 matches DealCoup's draw order, giving four to six entries.
  if (coup.p3) order.emplace_back("P3", *coup.p3);
  if (coup.b3) order.emplace_back("B3", *coup.b3);
  return order;
}

}  // namespace tablebot::sim
