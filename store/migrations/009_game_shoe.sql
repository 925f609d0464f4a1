-- 009: the shoe each game was dealt from, so the roads of the current shoe can be drawn
-- again after a restart or a takeover. The table's shuffle starts a new shoe; games
-- recorded before this step keep shoe 0 (no shoe known).
ALTER TABLE game ADD COLUMN IF NOT EXISTS shoe BIGINT NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS game_shoe ON game (shoe);
-- The rows step 007 kept aside keep the game's columns, so that step holds when run again.
ALTER TABLE game_duplicate ADD COLUMN IF NOT EXISTS shoe BIGINT NOT NULL DEFAULT 0;

-- One row per shoe, the latest being dealt. A game's row takes the latest shoe's id when
-- it is made. The first shoe starts with this step: the games dealt from its next game on.
CREATE TABLE IF NOT EXISTS shoe (
  id          BIGINT   NOT NULL AUTO_INCREMENT,
  started_at  DATETIME NOT NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;
INSERT INTO shoe (started_at) SELECT NOW() FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM shoe);
