-- 001: the four tables of the tablebot database.
--
-- Texts are utf8mb4 with the binary no-pad collation: member names and ids (which may
-- carry emoji, quotes and trailing blanks) are stored byte for byte, and every filter
-- by name, member or side matches exactly those bytes.
--
-- Migration steps are applied in order by store::ApplyMigrations, which records each in
-- schema_version. Every step must hold when run again on a database that already has
-- it (databases older than schema_version were made from one all-in-one schema file).
-- A statement ends with ";" at the end of a line.

-- One row per bet: one side of one member in one game.
CREATE TABLE IF NOT EXISTS play (
  id         BIGINT NOT NULL AUTO_INCREMENT,
  userid     VARCHAR(32)  NOT NULL,              -- Telegram user id, decimal
  name       VARCHAR(255) NOT NULL DEFAULT '',   -- display name at the time of the bet
  ju         VARCHAR(64)  NOT NULL,              -- game number
  fangwei    VARCHAR(8)   NOT NULL,              -- 庄 闲 和 庄对 闲对 l
  jine       INT          NOT NULL,              -- stake
  time       DATETIME     NOT NULL,              -- when it was booked (server's now())
  peilv      DOUBLE       NOT NULL,              -- odds; reads back as written: 0.95, 1, 20
  zhuangtai  VARCHAR(4)   NOT NULL DEFAULT '0',  -- '0' open, '1' listed in the result table
  peifu      INT          NULL DEFAULT NULL,     -- winnings paid; NULL while not paid
  PRIMARY KEY (id),
  KEY play_ju_fangwei (ju, fangwei),
  KEY play_ju_userid (ju, userid),
  KEY play_ju_name (ju, name),
  KEY play_ju_zhuangtai (ju, zhuangtai)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

-- One row per member. Accounts are created outside the program.
CREATE TABLE IF NOT EXISTS user (
  userid   VARCHAR(32)   NOT NULL,
  yue      DECIMAL(16,2) NOT NULL DEFAULT 0,  -- balance
  liushui  DECIMAL(18,2) NOT NULL DEFAULT 0,  -- turnover: every stake ever placed
  PRIMARY KEY (userid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

-- One row per game, a record for the operators.
CREATE TABLE IF NOT EXISTS game (
  id        BIGINT NOT NULL AUTO_INCREMENT,
  ju        VARCHAR(64) NOT NULL,
  z1        VARCHAR(32) NOT NULL DEFAULT '',  -- banker's cards as the feed gives them
  z2        VARCHAR(32) NOT NULL DEFAULT '',
  z3        VARCHAR(32) NOT NULL DEFAULT '',
  x1        VARCHAR(32) NOT NULL DEFAULT '',  -- player's cards
  x2        VARCHAR(32) NOT NULL DEFAULT '',
  x3        VARCHAR(32) NOT NULL DEFAULT '',
  fangwei1  VARCHAR(8)  NOT NULL DEFAULT '',  -- 庄 or 闲
  fangwei2  VARCHAR(8)  NOT NULL DEFAULT '',  -- 和
  fangwei3  VARCHAR(8)  NOT NULL DEFAULT '',  -- 庄对
  fangwei4  VARCHAR(8)  NOT NULL DEFAULT '',  -- 幸运6
  fangwei5  VARCHAR(8)  NOT NULL DEFAULT '',  -- 闲对
  PRIMARY KEY (id),
  KEY game_ju (ju)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;

-- The configuration: only the first row is read.
CREATE TABLE IF NOT EXISTS pz_info (
  id                  INT NOT NULL AUTO_INCREMENT,
  fuzhushuru          TEXT NOT NULL DEFAULT '',      -- reply keyboard JSON (side tokens allowed)
  anniuyangshi        TEXT NOT NULL DEFAULT '',      -- inline keyboard, placed in request URLs as stored
  cishuxianzhi        INT  NOT NULL DEFAULT 0,
  fengpanjinyan       INT  NOT NULL DEFAULT 0,
  kefu1               VARCHAR(255) NOT NULL DEFAULT '',  -- customer-service contact
  kefu2               VARCHAR(255) NOT NULL DEFAULT '',
  shangxiafengongqun  VARCHAR(255) NOT NULL DEFAULT '',
  usdt                VARCHAR(255) NOT NULL DEFAULT '',
  huiwangzhanghu      VARCHAR(255) NOT NULL DEFAULT '',
  huiwanghuming       VARCHAR(255) NOT NULL DEFAULT '',
  dankexiazhu         INT  NOT NULL DEFAULT 0,         -- most one member may stake in a game
  danbianxiazhu       INT  NOT NULL DEFAULT 0,         -- single-side limit
  wsUrl               VARCHAR(512) NOT NULL DEFAULT '',  -- live table feed address
  wsToken             VARCHAR(512) NOT NULL DEFAULT '',  -- live table feed token
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin;
