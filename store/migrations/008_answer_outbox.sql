-- 008: the answers owed to members, kept until Telegram has taken them.
--
-- A bet's confirmation is written in the transaction that books it, a refusal as soon as it
-- is decided. The row is marked sent once Telegram accepted the message (alone or merged).
-- What is still waiting when its instance stops, is killed or loses the lease is sent by the
-- next holder of the group's lease: rows carry the fencing number of the holder that owes
-- them, and a holder takes over every waiting row of a smaller number.
CREATE TABLE IF NOT EXISTS answer_outbox (
  cause        VARCHAR(191) NOT NULL,   -- confirm:<member>:<message>, refuse:<member>:<message>
  group_chat   VARCHAR(64)  NOT NULL,
  fence        BIGINT       NOT NULL,   -- the lease holder that owes it
  kind         VARCHAR(16)  NOT NULL,   -- confirmation, refusal
  form         VARCHAR(16)  NOT NULL,   -- the request that sends it: confirmation, text, encoded
  ju           VARCHAR(64)  NOT NULL DEFAULT '',
  userid       VARCHAR(32)  NOT NULL,
  name         VARCHAR(255) NOT NULL DEFAULT '',
  reply_to     VARCHAR(32)  NOT NULL,   -- the member's message it answers
  body         TEXT         NOT NULL,   -- the request's text, as the form sends it
  merge_text   TEXT         NOT NULL,   -- its line when several are merged into one message
  balance      BIGINT       NOT NULL DEFAULT 0,
  state        VARCHAR(16)  NOT NULL DEFAULT 'waiting',  -- waiting, sent, given_up, expired
  created_at   DATETIME(3)  NOT NULL,
  settled_at   DATETIME(3)  NULL,
  PRIMARY KEY (cause),
  KEY answer_outbox_waiting (group_chat, state, fence),
  KEY answer_outbox_settled (settled_at)  -- answers settled long ago are pruned
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;
