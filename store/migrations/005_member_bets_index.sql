-- 005: a member's own bets, newest first (the recent-bets button), without reading the
-- whole table: the index holds the key as well, so it is already in bet order.
CREATE INDEX IF NOT EXISTS play_userid ON play (userid);
