-- 003: each game's state, the ledger of every balance change, and where the ledger began.
--
-- A game's row is made when betting opens and moves open → closed → result → settled (or
-- cancelled). A bet is booked only while its game is open, checked inside the booking
-- transaction. Rows from before this step keep the default, 'settled'.
ALTER TABLE game
  ADD COLUMN IF NOT EXISTS state VARCHAR(16) NOT NULL DEFAULT 'settled',
  ADD COLUMN IF NOT EXISTS result_codes VARCHAR(64) NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS lucky_six_three_cards TINYINT NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS game_state ON game (state);

-- One row per change of a balance, written in the same transaction as the change. The
-- cause is unique: the same cause (a message's stake, a bet's payout, an opening
-- balance) can never move money twice.
CREATE TABLE IF NOT EXISTS ledger (
  id      BIGINT NOT NULL AUTO_INCREMENT,
  userid  VARCHAR(32)   NOT NULL,
  amount  DECIMAL(16,2) NOT NULL,             -- the change of yue, signed
  kind    VARCHAR(16)   NOT NULL,             -- opening, stake, payout, refund, credit, debit
  cause   VARCHAR(191)  NOT NULL,             -- e.g. stake:<member>:<message>, payout:<bet id>
  ju      VARCHAR(64)   NOT NULL DEFAULT '',  -- the game, for stakes, payouts and refunds
  note    VARCHAR(255)  NOT NULL DEFAULT '',
  time    DATETIME      NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY ledger_cause (cause),
  KEY ledger_userid (userid),
  KEY ledger_ju_kind (ju, kind)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

-- The balances held when the ledger begins, so that every balance is explained by it.
INSERT INTO ledger (userid, amount, kind, cause, time)
  SELECT u.userid, u.yue, 'opening', CONCAT('opening:', u.userid), NOW() FROM user u
  WHERE NOT EXISTS (SELECT 1 FROM ledger l WHERE l.cause = CONCAT('opening:', u.userid));

-- Bets booked before the ledger began have no ledger rows; the audit starts after them.
CREATE TABLE IF NOT EXISTS ledger_start (
  first_bet_id BIGINT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;
-- (The aggregate is taken in a derived table: an aggregate query yields its one row even when
-- its WHERE is false, which would add a row each time this step runs again.)
INSERT INTO ledger_start (first_bet_id)
  SELECT next.first_bet_id FROM (SELECT COALESCE(MAX(id), 0) + 1 AS first_bet_id FROM play) AS next
  WHERE NOT EXISTS (SELECT 1 FROM ledger_start);
