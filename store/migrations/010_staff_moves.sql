-- 010: the staff's credits and debits from the admin chat. One row per staff message,
-- keyed by its cause (admin:<chat>:<message id>, the cause of its ledger row), with the
-- outcome it had the first time: a message delivered again is answered from this row and
-- moves nothing. Refusals are kept as well, so that a message refused once stays refused
-- even after the balance has changed.
CREATE TABLE IF NOT EXISTS staff_move (
  cause     VARCHAR(191)  NOT NULL,
  userid    VARCHAR(32)   NOT NULL,            -- the member
  staff_id  VARCHAR(32)   NOT NULL,            -- Telegram user id of the staff member
  kind      VARCHAR(16)   NOT NULL,            -- credit, debit
  amount    DECIMAL(16,2) NOT NULL,            -- as asked, above 0
  outcome   VARCHAR(16)   NOT NULL,            -- done, short, no_member
  balance   DECIMAL(16,2) NOT NULL DEFAULT 0,  -- after the move (done) or as found (short)
  ledger_id BIGINT        NULL,                -- the ledger row of a move done
  note      VARCHAR(255)  NOT NULL DEFAULT '',
  time      DATETIME      NOT NULL,
  PRIMARY KEY (cause),
  KEY staff_move_time (time),
  KEY staff_move_userid (userid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

-- The day's report reads the ledger by time.
CREATE INDEX IF NOT EXISTS ledger_time ON ledger (time);
