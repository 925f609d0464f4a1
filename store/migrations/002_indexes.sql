-- 002: covering indexes for the stake sums of the bet checks.
--
-- The checks sum jine for a side, or for one member, in a game; with jine in the index
-- they run from the index alone (about twice the rate under load). A database made from
-- the all-in-one schema file has these indexes already: an index is rebuilt only while
-- it lacks jine, and both in one ALTER, so the table is altered at most once.

SET @side_covered = (SELECT COUNT(*) FROM information_schema.statistics
                     WHERE table_schema = DATABASE() AND table_name = 'play'
                       AND index_name = 'play_ju_fangwei' AND column_name = 'jine');
SET @member_covered = (SELECT COUNT(*) FROM information_schema.statistics
                       WHERE table_schema = DATABASE() AND table_name = 'play'
                         AND index_name = 'play_ju_userid' AND column_name = 'jine');
SET @changes = CONCAT_WS(', ',
    IF(@side_covered > 0, NULL,
       'DROP INDEX IF EXISTS play_ju_fangwei, ADD KEY play_ju_fangwei (ju, fangwei, jine)'),
    IF(@member_covered > 0, NULL,
       'DROP INDEX IF EXISTS play_ju_userid, ADD KEY play_ju_userid (ju, userid, fangwei, jine)'));
SET @step = IF(@changes = '', 'DO 0', CONCAT('ALTER TABLE play ', @changes));
PREPARE step FROM @step;
EXECUTE step;
DEALLOCATE PREPARE step;
