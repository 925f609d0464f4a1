#include "telegram/update_record.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include "tests/support/telegram_fixtures.h"

namespace tablebot::telegram {
namespace {

Json::Value Parse(const std::string& text) {
  Json::Value v;
  std::string errors;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors;
  return v;
}

TEST(JsonPath, Segments) {
  const Json::Value root =
      Parse(R"([{"message":{"text":"hi","photo":[{"id":"a"},{"id":"b"}],"n":7}},{"x":1}])");
  struct Case {
    const char* path;
    const char* expected;  // nullptr: absent
  };
  const Case cases[] = {
      {"//[result].message.text", "hi"},  // a non-number index counts as 0
      {"//[0].message.text", "hi"},
      {"[1].x", "1"},
      {"//[2].x", nullptr},                 // past the end
      {"//[0].message.photo[1].id", "b"},   // member with an index
      {"//[0].message.photo.[1].id", "b"},  // index as its own segment
      {"//[0].message.missing", nullptr},
      {"//[0].message.text.deeper", nullptr},  // member of a string
      {"//message", nullptr},                  // member of an array
      {"//[-1].x", nullptr},                   // not a decimal number: element 0, which has no x
  };
  for (const Case& c : cases) {
    const Json::Value* v = JsonPath(root, c.path);
    if (c.expected == nullptr) {
      EXPECT_EQ(v, nullptr) << c.path;
    } else {
      ASSERT_NE(v, nullptr) << c.path;
      EXPECT_EQ(JsonText(*v), c.expected) << c.path;
    }
  }
  EXPECT_EQ(JsonPath(root, "//"), &root);
}

TEST(JsonConversions, NeverThrow) {
  const Json::Value v =
      Parse(R"({"s":"-7851293846297453425","big":1e30,"b":true,"o":{},"t":"12ab"})");
  EXPECT_EQ(JsonInt64(v["s"]), -7851293846297453425LL);
  EXPECT_EQ(JsonInt64(v["big"]), INT64_MAX);
  EXPECT_EQ(JsonInt64(v["b"]), 1);
  EXPECT_EQ(JsonInt64(v["o"]), 0);
  EXPECT_EQ(JsonInt64(v["t"]), 12);
  EXPECT_EQ(JsonText(v["o"]), "");
  EXPECT_TRUE(JsonBool(v["b"]));
  EXPECT_FALSE(JsonBool(v["o"]));
}

TEST(DecodeUpdate, PolledTextMessageFillsEveryMessageField) {
  testing::TextMessage m;
  m.update_id = 812345678;
  m.from_id = 5555555555;
  m.message_id = 321;
  m.name = "名字丨x";
  m.date = 1700000000;
  m.text = "庄100";
  m.reply_to_id = 99;
  const std::string polled = testing::PolledAnswer(testing::TextUpdateJson(m));
  const UpdateRecord r = DecodePolledUpdate(polled);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.update_id, 812345678);
  EXPECT_EQ(r.message_id, 321);
  EXPECT_EQ(r.from_id, 5555555555);
  EXPECT_FALSE(r.from_is_bot);
  EXPECT_EQ(r.from_first_name, "名字丨x");
  EXPECT_EQ(r.from_language_code, "zh-hans");
  EXPECT_EQ(r.chat_id, testing::kGroupChatIdNumber);
  EXPECT_EQ(r.chat_title, "测试群");
  EXPECT_EQ(r.chat_type, "supergroup");
  EXPECT_EQ(r.date, 1700000000);
  EXPECT_EQ(r.text, "庄100");
  EXPECT_EQ(r.reply_to_message_id, 99);
  EXPECT_TRUE(r.reply_to_from_is_bot);
  EXPECT_EQ(r.reply_to_from_username, testing::kBotUsername);
  EXPECT_FALSE(r.is_callback);
  EXPECT_FALSE(r.is_dice);

  // The webhook form of the same update: "ok" stays false, the rest is the same.
  const UpdateRecord w = DecodeWebhookUpdate(testing::TextUpdateJson(m));
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.update_id, r.update_id);
  EXPECT_EQ(w.text, r.text);
  EXPECT_EQ(w.from_first_name, r.from_first_name);
}

TEST(DecodeUpdate, CallbackQueryFillsSharedFieldsFromItsMessage) {
  const UpdateRecord r = DecodeWebhookUpdate(testing::CallbackUpdateJson(42, 1001, "CXYE"));
  EXPECT_TRUE(r.is_callback);
  EXPECT_EQ(r.update_id, 42);
  EXPECT_EQ(r.callback_data, "CXYE");
  EXPECT_EQ(r.callback_from_id, 1001);
  EXPECT_EQ(r.callback_id, 4382);                        // a text id reads by its decimal prefix
  EXPECT_EQ(r.callback_query_id, "4382bfdwdsb323b2d9");  // verbatim, for the answer
  EXPECT_EQ(r.callback_chat_instance, -7851293846297453425LL);
  EXPECT_EQ(r.callback_message_id, 77);
  EXPECT_TRUE(r.callback_message_from_is_bot);
  EXPECT_EQ(r.chat_id, testing::kGroupChatIdNumber);  // shared field, from the callback path
  EXPECT_EQ(r.text, "庄100");
  EXPECT_EQ(r.message_id, 0);  // message paths are not read
  EXPECT_EQ(r.from_id, 0);
}

TEST(DecodeUpdate, WhatIsNotAnUpdateDecodesToAnEmptyRecord) {
  for (const char* text : {"", "not json", "{\"ok\":true,\"result\":[]}",
                           "{\"ok\":true,\"result\":[ ]}", "{\"ok\":false,\"error_code\":502}",
                           "{\"ok\":true,\"result\":{\"update_id\":5}}", "[[[[[[[[[[[[[[[["}) {
    const UpdateRecord r = DecodePolledUpdate(text);
    EXPECT_EQ(r.update_id, 0) << text;
    EXPECT_EQ(r.chat_id, 0) << text;
  }
  // Deep nesting beyond the reader's limit must not throw.
  EXPECT_EQ(DecodeWebhookUpdate(std::string(5000, '[')).update_id, 0);
  EXPECT_TRUE(DecodeWebhookUpdate(R"({"message":{"dice":{"value":3}}})").is_dice);
}

// A staff word must be the staff member's own, as typed: forwards and edits are marked.
TEST(DecodeUpdate, ForwardsAndEditsAreMarked) {
  const std::string plain =
      R"({"update_id":1,"message":{"message_id":5,"chat":{"id":-4},"text":"t")";
  EXPECT_FALSE(DecodeWebhookUpdate(plain + "}}").is_forwarded);
  EXPECT_FALSE(DecodeWebhookUpdate(plain + "}}").is_edited);
  for (const char* forward : {R"("forward_origin":{"type":"user"})", R"("forward_date":1)",
                              R"("forward_from":{"id":2})", R"("forward_from_chat":{"id":-9})",
                              R"("forward_sender_name":"x")", R"("is_automatic_forward":true)"}) {
    EXPECT_TRUE(DecodeWebhookUpdate(plain + "," + forward + "}}").is_forwarded) << forward;
  }
  EXPECT_TRUE(DecodeWebhookUpdate(plain + R"(,"edit_date":2}})").is_edited);
  const UpdateRecord edited = DecodeWebhookUpdate(
      R"({"update_id":1,"edited_message":{"message_id":5,"chat":{"id":-4},"text":"t"}})");
  EXPECT_TRUE(edited.is_edited);
  EXPECT_EQ(edited.chat_id, 0);  // an edit is never read as a message
}

TEST(HasBetPrefix, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"z100", true},    {"x100", true},    {"h100", true},  {"d100", true},    {"l100", true},
      {"庄100", true},   {"闲100", true},   {"和100", true}, {"对子100", true}, {"sb100", true},
      {"三宝100", true}, {"庄对100", true}, {"zd100", true}, {"Z100", false},   {"你好", false},
      {"s", false},      {"对", false},     {"三", false},   {"", false},       {" z100", false},
      {"100庄", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(HasBetPrefix(text), expected) << text;
}

}  // namespace
}  // namespace tablebot::telegram
