-- 006: the lease's fencing number, one more with each new holder.
--
-- Every money transaction of the serving instance reads the number inside the transaction
-- and writes nothing when it is no longer the one this instance took: a holder that was
-- frozen past its lease and woke up after another instance took over cannot move money.
-- The row is kept when its holder gives it back (only its expiry moves), so the number
-- never starts again.
ALTER TABLE instance_lease ADD COLUMN IF NOT EXISTS fence BIGINT NOT NULL DEFAULT 0;
