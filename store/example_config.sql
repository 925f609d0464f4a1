-- An example configuration row for a demo or a fresh installation. Load it into the
-- database after the schema (store/migrations/, in order); loading it again replaces the
-- same row.
--
-- fuzhushuru: a Telegram reply keyboard; the program URL-encodes it and puts the side
--   emoji in place of the tokens zzzzzz (banker), xxxxxx (player), hhhhhh (tie),
--   zdzdzd (banker pair) and xdxdxd (player pair).
-- anniuyangshi: the inline keyboard of the betting-open announcement. The program puts
--   it into the request address exactly as stored, so it is stored percent-encoded.
--   Decoded it reads:
--   {"inline_keyboard":[[{"text": "查询余额", "callback_data": "CXYE"}, {"text": "最近投注", "callback_data": "ZJTZ"}, {"text": "观看直播", "url": "https://live.example.com/table"}],[{"text": "上下分群", "url": "https://t.me/+example_deposit"}]]}
REPLACE INTO pz_info
  (id, fuzhushuru, anniuyangshi, cishuxianzhi, fengpanjinyan, kefu1, kefu2,
   shangxiafengongqun, usdt, huiwangzhanghu, huiwanghuming, dankexiazhu, danbianxiazhu,
   wsUrl, wsToken)
VALUES
  (1,
   '{"keyboard":[[{"text":"zzzzzz庄100"},{"text":"xxxxxx闲100"},{"text":"hhhhhh和100"}],[{"text":"zdzdzd庄对100"},{"text":"xdxdxd闲对100"}]],"resize_keyboard":true}',
   '%7B%22inline_keyboard%22%3A%5B%5B%7B%22text%22%3A%20%22%E6%9F%A5%E8%AF%A2%E4%BD%99%E9%A2%9D%22%2C%20%22callback_data%22%3A%20%22CXYE%22%7D%2C%20%7B%22text%22%3A%20%22%E6%9C%80%E8%BF%91%E6%8A%95%E6%B3%A8%22%2C%20%22callback_data%22%3A%20%22ZJTZ%22%7D%2C%20%7B%22text%22%3A%20%22%E8%A7%82%E7%9C%8B%E7%9B%B4%E6%92%AD%22%2C%20%22url%22%3A%20%22https%3A%2F%2Flive.example.com%2Ftable%22%7D%5D%2C%5B%7B%22text%22%3A%20%22%E4%B8%8A%E4%B8%8B%E5%88%86%E7%BE%A4%22%2C%20%22url%22%3A%20%22https%3A%2F%2Ft.me%2F%2Bexample_deposit%22%7D%5D%5D%7D',
   0, 0,
   '@kefu_example', '@kefu_example2',
   'https://t.me/+example_deposit', 'TExampleUsdtAddress0000000000000000', '6222000000000000000', '示例户名',
   100000, 50000,
   'ws://127.0.0.1:9400', 'demo-token');
