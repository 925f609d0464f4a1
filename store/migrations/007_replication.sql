-- 007: a schema that replicates safely between several database nodes (a Galera cluster).
--
-- Synchronous replication certifies each transaction by its rows' keys: every replicated
-- table needs a primary key, and a uniqueness that two writers must not break needs a
-- unique key, since a check that reads first and writes after is local to one node.

-- One row per game number. Older databases may hold a game number twice (the program
-- always read the first row); the later rows are kept aside in game_duplicate, for the
-- operator's record, before the key is made.
CREATE TABLE IF NOT EXISTS game_duplicate LIKE game;
INSERT IGNORE INTO game_duplicate
  SELECT later.* FROM game later JOIN game first ON first.ju = later.ju AND first.id < later.id;
DELETE later FROM game later JOIN game first ON first.ju = later.ju AND first.id < later.id;
SET @unique_ju = (SELECT COUNT(*) FROM information_schema.statistics
                  WHERE table_schema = DATABASE() AND table_name = 'game'
                    AND index_name = 'game_ju' AND non_unique = 0);
SET @step = IF(@unique_ju > 0, 'DO 0',
               'ALTER TABLE game DROP INDEX IF EXISTS game_ju, ADD UNIQUE KEY game_ju (ju)');
PREPARE step FROM @step;
EXECUTE step;
DEALLOCATE PREPARE step;

-- ledger_start holds one row and had no key. A database whose step 003 ran more than once
-- may hold further rows; the audit reads the smallest, which is the one kept.
SET @first_bet = (SELECT MIN(first_bet_id) FROM ledger_start);
SET @step = IF((SELECT COUNT(*) FROM ledger_start) > 1, 'DELETE FROM ledger_start', 'DO 0');
PREPARE step FROM @step;
EXECUTE step;
DEALLOCATE PREPARE step;
INSERT INTO ledger_start (first_bet_id)
  SELECT @first_bet FROM DUAL WHERE @first_bet IS NOT NULL AND NOT EXISTS (SELECT 1 FROM ledger_start);
SET @keyed = (SELECT COUNT(*) FROM information_schema.statistics
              WHERE table_schema = DATABASE() AND table_name = 'ledger_start'
                AND index_name = 'PRIMARY');
SET @step = IF(@keyed > 0, 'DO 0', 'ALTER TABLE ledger_start ADD PRIMARY KEY (first_bet_id)');
PREPARE step FROM @step;
EXECUTE step;
DEALLOCATE PREPARE step;

-- The migration lock: a row every node sees (a named server lock is local to one node).
-- The migration runner also makes this table when it is missing, before this step runs.
CREATE TABLE IF NOT EXISTS schema_lock (
  name        VARCHAR(64)  NOT NULL,
  owner       VARCHAR(191) NOT NULL,
  expires_at  DATETIME(3)  NOT NULL,  -- a runner that died leaves it; taken over after this
  PRIMARY KEY (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;
