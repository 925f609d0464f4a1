-- 004: one running instance per group.
--
-- The instance that serves a group holds its row and renews it while it runs; another
-- instance for the same group starts no services until the row has expired (a crashed
-- holder's lease runs out by itself).
CREATE TABLE IF NOT EXISTS instance_lease (
  group_chat  VARCHAR(64)  NOT NULL,
  owner       VARCHAR(191) NOT NULL,  -- host, process and start of the holder
  expires_at  DATETIME(3)  NOT NULL,
  PRIMARY KEY (group_chat)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;
