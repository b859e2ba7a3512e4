-- The whole schema of the first release.
--
-- Keys are UUIDs in 16 bytes, written and read through UUID_TO_BIN(x, true) and
-- BIN_TO_UUID(x, true). Text compares case-insensitively (utf8mb4_unicode_ci exists on
-- MariaDB and MySQL 8) except where a value is an exact secret or identifier: tokens,
-- external ids and settings keys use utf8mb4_bin, so "abc" never matches "ABC".

CREATE TABLE `users` (
  `uuid` BINARY(16) NOT NULL,
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `created_ip` VARBINARY(16) NULL,
  `modified_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `modified_ip` VARBINARY(16) NULL,
  `username` VARCHAR(255) NOT NULL,
  `email` VARCHAR(255) NOT NULL DEFAULT '',
  -- NULL for an empty address, so that any number of accounts may have none while a given
  -- address belongs to one account only.
  `email_key` VARCHAR(255) GENERATED ALWAYS AS (NULLIF(`email`, '')) STORED INVISIBLE,
  `password` VARBINARY(255) NOT NULL,
  `verified` BOOLEAN NOT NULL DEFAULT 0,
  `active` BOOLEAN NOT NULL DEFAULT 1,
  `admin` BOOLEAN NOT NULL DEFAULT 0,
  `mod` BOOLEAN NOT NULL DEFAULT 0,
  `timezone` VARCHAR(64) NOT NULL DEFAULT 'Etc/UTC',
  `token` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  PRIMARY KEY (`uuid`),
  UNIQUE KEY `users_username` (`username`),
  UNIQUE KEY `users_email` (`email_key`),
  KEY `users_token` (`token`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE `refresh_tokens` (
  `uuid` BINARY(16) NOT NULL,
  `user` BINARY(16) NOT NULL,
  `token` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `expiry` DATETIME NOT NULL DEFAULT (CURRENT_TIMESTAMP + INTERVAL 7 DAY),
  PRIMARY KEY (`uuid`),
  KEY `refresh_tokens_token` (`token`),
  KEY `refresh_tokens_user` (`user`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE `resettoken` (
  `user` BINARY(16) NOT NULL,
  `token` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `expiry` DATETIME NOT NULL,
  KEY `resettoken_token` (`token`),
  KEY `resettoken_user` (`user`),
  KEY `resettoken_expiry` (`expiry`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE `oauth_tokens` (
  `user` BINARY(16) NOT NULL,
  `service` VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `access_token` TEXT NOT NULL,
  `refresh_token` TEXT NOT NULL,
  `expiry` DATETIME(6) NOT NULL,
  `username` VARCHAR(255) NOT NULL,
  `last_synced` DATETIME(6) NOT NULL,
  `url` VARCHAR(2048) NOT NULL DEFAULT '',
  PRIMARY KEY (`user`, `service`),
  KEY `oauth_tokens_service` (`service`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE `scrobbles` (
  `uuid` BINARY(16) NOT NULL,
  `created_at` DATETIME(6) NOT NULL,
  `created_ip` VARBINARY(16) NULL,
  `user` BINARY(16) NOT NULL,
  `track` BINARY(16) NOT NULL,
  `source` VARCHAR(32) NOT NULL,
  PRIMARY KEY (`uuid`),
  KEY `scrobbles_user_created_at` (`user`, `created_at`),
  KEY `scrobbles_track` (`track`),
  KEY `scrobbles_created_at` (`created_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE `artists` (
  `uuid` BINARY(16) NOT NULL,
  `name` VARCHAR(512) NOT NULL,
  `desc` TEXT NULL,
  `img` VARCHAR(1024) NULL,
  `mbid` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `spotify_id` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  PRIMARY KEY (`uuid`),
  KEY `artists_name` (`name`),
  KEY `artists_mbid` (`mbid`),
  KEY `artists_spotify_id` (`spotify_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE `albums` (
  `uuid` BINARY(16) NOT NULL,
  `name` VARCHAR(512) NOT NULL,
  `desc` TEXT NULL,
  `img` VARCHAR(1024) NULL,
  `mbid` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `spotify_id` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  PRIMARY KEY (`uuid`),
  KEY `albums_name` (`name`),
  KEY `albums_mbid` (`mbid`),
  KEY `albums_spotify_id` (`spotify_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE `tracks` (
  `uuid` BINARY(16) NOT NULL,
  `name` VARCHAR(512) NOT NULL,
  `length` INT NOT NULL DEFAULT 0,
  `desc` TEXT NULL,
  `img` VARCHAR(1024) NULL,
  `mbid` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `spotify_id` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  PRIMARY KEY (`uuid`),
  KEY `tracks_name` (`name`),
  KEY `tracks_mbid` (`mbid`),
  KEY `tracks_spotify_id` (`spotify_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE `album_artist` (
  `album` BINARY(16) NOT NULL,
  `artist` BINARY(16) NOT NULL,
  PRIMARY KEY (`album`, `artist`),
  KEY `album_artist_artist` (`artist`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE `track_album` (
  `track` BINARY(16) NOT NULL,
  `album` BINARY(16) NOT NULL,
  PRIMARY KEY (`track`, `album`),
  KEY `track_album_album` (`album`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE `track_artist` (
  `track` BINARY(16) NOT NULL,
  `artist` BINARY(16) NOT NULL,
  PRIMARY KEY (`track`, `artist`),
  KEY `track_artist_artist` (`artist`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE `config` (
  `key` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `value` TEXT NOT NULL,
  PRIMARY KEY (`key`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

INSERT INTO `config` (`key`, `value`) VALUES
  ('REGISTRATION_ENABLED', '1'),
  ('SPOTIFY_API_ID', ''),
  ('SPOTIFY_API_SECRET', '');

-- MySQL 8 has UUID_TO_BIN and BIN_TO_UUID built in; MariaDB has neither. These stored
-- functions give MariaDB the same behaviour. Each sits in a comment that only MariaDB
-- executes ("/*M!"): MySQL would use its built-ins anyway, and with binary logging on it
-- refuses to create a function unless log_bin_trust_function_creators is set. They stay
-- last in this file: to MySQL what follows the last table is an empty statement, which the
-- migration runner takes as the end of the file.
--
-- With the swap flag the time-high group goes first, so that time-based UUIDs sort by
-- time: "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee" is stored as cccc bbbb aaaaaaaa dddd eeee...
-- A text that is not a UUID (36 characters with dashes, 32 hex digits, or the dashed form
-- in braces) is an error, as on MySQL.
/*M!CREATE FUNCTION `UUID_TO_BIN`(`uuid` TEXT, `swap_flag` BOOLEAN) RETURNS BINARY(16)
  DETERMINISTIC NO SQL
BEGIN
  DECLARE `digits` TEXT;
  DECLARE `message` VARCHAR(128);
  IF `uuid` IS NULL THEN
    RETURN NULL;
  END IF;
  IF CHAR_LENGTH(`uuid`) = 38 AND `uuid` LIKE '{%}' THEN
    SET `digits` = SUBSTRING(`uuid`, 2, 36);
  ELSE
    SET `digits` = `uuid`;
  END IF;
  IF CHAR_LENGTH(`digits`) = 36 AND `digits` REGEXP
      '^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$' THEN
    SET `digits` = REPLACE(`digits`, '-', '');
  ELSEIF CHAR_LENGTH(`digits`) <> 32 OR NOT (`digits` REGEXP '^[0-9A-Fa-f]{32}$') THEN
    SET `message` = CONCAT('Incorrect string value: ''', LEFT(`uuid`, 64),
                           ''' for function uuid_to_bin');
    SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = 1411, MESSAGE_TEXT = `message`;
  END IF;
  IF `swap_flag` THEN
    SET `digits` = CONCAT(SUBSTRING(`digits`, 13, 4), SUBSTRING(`digits`, 9, 4),
                          SUBSTRING(`digits`, 1, 8), SUBSTRING(`digits`, 17, 16));
  END IF;
  RETURN UNHEX(`digits`);
END */;

/*M!CREATE FUNCTION `BIN_TO_UUID`(`b` BINARY(16), `swap_flag` BOOLEAN) RETURNS CHAR(36)
  DETERMINISTIC NO SQL
BEGIN
  DECLARE `digits` CHAR(32);
  IF `b` IS NULL THEN
    RETURN NULL;
  END IF;
  SET `digits` = LOWER(HEX(`b`));
  IF `swap_flag` THEN
    RETURN CONCAT(SUBSTRING(`digits`, 9, 8), '-', SUBSTRING(`digits`, 5, 4), '-',
                  SUBSTRING(`digits`, 1, 4), '-', SUBSTRING(`digits`, 17, 4), '-',
                  SUBSTRING(`digits`, 21, 12));
  END IF;
  RETURN CONCAT(SUBSTRING(`digits`, 1, 8), '-', SUBSTRING(`digits`, 9, 4), '-',
                SUBSTRING(`digits`, 13, 4), '-', SUBSTRING(`digits`, 17, 4), '-',
                SUBSTRING(`digits`, 21, 12));
END */;
