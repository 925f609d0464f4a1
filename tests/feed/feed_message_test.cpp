#include "feed/feed_message.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tablebot::feed {
namespace {

using Record = FeedMessage;

struct DecodeCase {
  const char* name;
  const char* text;
  std::function<Record()> expected;
};

Record Make(const std::function<void(Record&)>& fill) {
  Record r;
  fill(r);
  return r;
}

void ExpectSame(const Record& got, const Record& want) {
  EXPECT_EQ(got.action, want.action);
  EXPECT_EQ(got.tId, want.tId);
  EXPECT_EQ(got.state, want.state);
  EXPECT_EQ(got.hId, want.hId);
  EXPECT_EQ(got.rId, want.rId);
  EXPECT_EQ(got.stopTime, want.stopTime);
  EXPECT_EQ(got.timestamp, want.timestamp);
  EXPECT_EQ(got.P1, want.P1);
  EXPECT_EQ(got.B1, want.B1);
  EXPECT_EQ(got.P2, want.P2);
  EXPECT_EQ(got.B2, want.B2);
  EXPECT_EQ(got.P3, want.P3);
  EXPECT_EQ(got.B3, want.B3);
  EXPECT_EQ(got.result, want.result);
  EXPECT_EQ(got.msg, want.msg);
  EXPECT_EQ(got.isMaintenance, want.isMaintenance);
  EXPECT_EQ(got.memo, want.memo);
  EXPECT_EQ(got.ProductId, want.ProductId);
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.dName, want.dName);
  EXPECT_EQ(got.phone, want.phone);
  EXPECT_EQ(got.dealerId, want.dealerId);
  EXPECT_EQ(got.requestTime, want.requestTime);
  EXPECT_EQ(got.responeTime, want.responeTime);
}

const DecodeCase kCases[] = {
    {"Betting reads table fields and the 64-bit stop time",
     R"({"action":"Betting","data":{"hId":3,"rId":"GB0012345","tId":7,"state":1,)"
     R"("stopTime":1700000012999},"timestamp":1700000000123})",
     [] {
       return Make([](Record& r) {
         r.action = "Betting", r.hId = 3, r.rId = "GB0012345", r.tId = 7, r.state = 1;
         r.stopTime = 1700000012999, r.timestamp = 1700000000123;
       });
     }},
    {"State becomes lower-case state and never reads stopTime",
     R"({"action":"State","data":{"hId":3,"rId":"G1","tId":7,"state":2,"stopTime":5},"timestamp":9})",
     [] {
       return Make([](Record& r) {
         r.action = "state", r.hId = 3, r.rId = "G1", r.tId = 7, r.state = 2, r.timestamp = 9;
       });
     }},
    {"numeric rId is read as its JSON text",
     R"({"action":"Cancel","data":{"rId":2024061500123,"tId":7},"timestamp":1})",
     [] {
       return Make([](Record& r) {
         r.action = "Cancel", r.rId = "2024061500123", r.tId = 7, r.timestamp = 1;
       });
     }},
    {"Dealing with P1 and B1 yields only P1",
     R"({"action":"Dealing","data":{"B1":"H5","P1":"S10","rId":"G1","tId":7},"timestamp":2})",
     [] {
       return Make([](Record& r) {
         r.action = "Dealing", r.P1 = "S10", r.rId = "G1", r.tId = 7, r.timestamp = 2;
       });
     }},
    {"Dealing prefers the player's third card over the banker's first",
     R"({"action":"Dealing","data":{"B1":"H5","P3":"D2","rId":"G1"}})",
     [] { return Make([](Record& r) { r.action = "Dealing", r.P3 = "D2", r.rId = "G1"; }); }},
    {"Dealing without a card reads nothing more",
     R"({"action":"Dealing","data":{"rId":"G1","tId":7},"timestamp":2})",
     [] { return Make([](Record& r) { r.action = "Dealing"; }); }},
    {"Road reads the six cards under trends",
     R"({"action":"Road","data":{"tId":7,"state":3,"hId":3,"trends":{"rId":"G1","cards":)"
     R"({"P1":"S1","B1":"H2","P2":"C3","B2":"D4","P3":"","B3":"S6"}}},"timestamp":5})",
     [] {
       return Make([](Record& r) {
         r.action = "Road", r.rId = "G1", r.P1 = "S1", r.B1 = "H2", r.P2 = "C3", r.B2 = "D4",
         r.B3 = "S6";
         r.tId = 7, r.state = 3, r.hId = 3, r.timestamp = 5;
       });
     }},
    {"Result reads no cards whatever it carries",
     R"({"action":"Result","data":{"rId":"G1","tId":7,"result":"1,4","P1":"S1","B3":"H2",)"
     R"("state":3},"timestamp":6})",
     [] {
       return Make([](Record& r) {
         r.action = "Result", r.rId = "G1", r.tId = 7, r.result = "1,4", r.timestamp = 6;
       });
     }},
    {"ChangeShoe",
     R"({"action":"ChangeShoe","data":{"tId":7,"state":4,"hId":3,"trends":{"a":[1]}},"timestamp":7})",
     [] {
       return Make([](Record& r) {
         r.action = "ChangeShoe", r.tId = 7, r.state = 4, r.hId = 3, r.timestamp = 7;
       });
     }},
    {"Login: the last element decides all four fields",
     R"({"action":"Login","msg":"登录成功","status":200,"timestamp":8,"data":[)"
     R"({"hId":1,"ProductId":"A","memo":"first","isMaintenance":true},{"hId":2,"ProductId":"B"}]})",
     [] {
       return Make([](Record& r) {
         r.action = "Login", r.msg = "登录成功", r.status = 200, r.timestamp = 8, r.hId = 2,
         r.ProductId = "B";
       });
     }},
    {"Login: a last element that is no object clears the four fields",
     R"({"action":"Login","msg":"x","data":[{"hId":1,"ProductId":"A","memo":"m","isMaintenance":true},7]})",
     [] { return Make([](Record& r) { r.action = "Login", r.msg = "x"; }); }},
    {"HallMaintenance",
     R"({"action":"HallMaintenance","data":{"hId":3,"tId":7,"isMaintenance":true,"memo":"维护"},"timestamp":1})",
     [] {
       return Make([](Record& r) {
         r.action = "HallMaintenance", r.hId = 3, r.isMaintenance = true, r.memo = "维护",
         r.timestamp = 1;
       });
     }},
    {"TableMaintenance",
     R"({"action":"TableMaintenance","data":{"hId":3,"tId":7,"isMaintenance":false,"memo":{"k":1}}})",
     [] {
       return Make([](Record& r) {
         r.action = "TableMaintenance", r.hId = 3, r.tId = 7, r.memo = R"({"k":1})";
       });
     }},
    {"DealerChange",
     R"({"action":"DealerChange","data":{"dName":"Lidia","phone":"123","hId":3,"tId":7,"state":6,)"
     R"("dealerId":42},"timestamp":3})",
     [] {
       return Make([](Record& r) {
         r.action = "DealerChange", r.dName = "Lidia", r.phone = "123", r.hId = 3, r.tId = 7,
         r.state = 6;
         r.dealerId = 42, r.timestamp = 3;
       });
     }},
    {"PING",
     R"({"action":"PING","msg":"PONG","data":{"requestTime":1700000000001,"responeTime":1700000000002,)"
     R"("status":0},"timestamp":4})",
     [] {
       return Make([](Record& r) {
         r.action = "PING", r.msg = "PONG", r.requestTime = 1700000000001,
         r.responeTime = 1700000000002;
         r.timestamp = 4;
       });
     }},
    {"numbers sent as text and a bool as text are converted",
     R"({"action":"Betting","data":{"hId":"3","rId":true,"tId":7.9,"state":"1","stopTime":"1700000001000"}})",
     [] {
       return Make([](Record& r) {
         r.action = "Betting", r.hId = 3, r.rId = "true", r.tId = 7, r.state = 1,
         r.stopTime = 1700000001000;
       });
     }},
    {"a lower-case action matches nothing",
     R"({"action":"betting","data":{"hId":3,"rId":"G1","state":1}})", [] { return Record{}; }},
    {"an unknown action gives an empty record", R"({"action":"Other","data":{"rId":"G1"}})",
     [] { return Record{}; }},
    {"text that is not JSON", "PONG", [] { return Record{}; }},
    {"a JSON array at the top", R"([{"action":"Betting"}])", [] { return Record{}; }},
    {"data that is not an object reads nothing",
     R"({"action":"Result","data":"1,4","timestamp":6})",
     [] { return Make([](Record& r) { r.action = "Result", r.timestamp = 6; }); }},
};

TEST(DecodeFeedMessage, Table) {
  for (const DecodeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectSame(DecodeFeedMessage(c.text), c.expected());
  }
}

TEST(DecodeFeedMessage, OutOfRangeIntegersSaturate) {
  Record r =
      DecodeFeedMessage(R"({"action":"State","data":{"tId":99999999999,"state":-99999999999}})");
  EXPECT_EQ(r.tId, INT32_MAX);
  EXPECT_EQ(r.state, INT32_MIN);
}

// The JSON reader throws past its nesting limit; a hostile feed must not end the thread.
TEST(DecodeFeedMessage, DeepNestingGivesAnEmptyRecord) {
  const std::string deep = R"({"action":"Betting","data":)" + std::string(5000, '[');
  EXPECT_EQ(DecodeFeedMessage(deep).action, "");
  EXPECT_EQ(DecodeFeedMessage(std::string(5000, '{')).action, "");
}

}  // namespace
}  // namespace tablebot::feed
