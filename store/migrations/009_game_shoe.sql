-- 009: the shoe each game was dealt from, so the roads of the current shoe can be drawn
-- again after a restart or a takeover. The table's shuffle starts a new shoe; games
-- recorded before this step keep shoe 0 (no shoe known).
ALTER TABLE game ADD COLUMN IF NOT EXISTS shoe BIGINT NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS game_shoe ON game (shoe);
