-- Plays per user, calendar period of the user's own time zone (the week from Monday, the
-- month, the year) and artist, track or album, so that "this week", "this month" and "this
-- year" read as many rows as the chart shows, however many listens the period holds. Counted
-- from the listens, a year of a heavy listener took seconds.
--
--   user_period_artist_counts  COUNT(*) of scrobbles JOIN track_artist
--   user_period_track_counts   COUNT(*) of scrobbles JOIN track_album, by track (the track
--                              chart counts a listen once per album link; a track without an
--                              album has no row, as it has no entry in the chart)
--   user_period_album_counts   COUNT(*) of scrobbles JOIN track_album, by album
--
-- each GROUP BY user, period and the local date its period starts on, for the listens from
-- 1900 to 2100 (UTC; the charts outside those years count the listens), and only for a user
-- whose `period_counts_zone` equals `timezone`: the counts are in that zone. Any other user's
-- charts count the listens, until the service rebuilds that user's rows
-- (reads/period_counts.cpp): at start for every such user, and when a user changes zone.
-- A SQL migration cannot place a listen in a local period, so the existing users start with
-- no zone here and are counted by that rebuild; an account created later starts in the
-- default zone with no listens, and so counted.
--
-- MariaDB has no zone tables unless the operator loads them, so `zone_offsets` holds each
-- zone's UTC offsets from the service's own zone database: the offset from `utc_from` up to
-- `utc_until`, with the first and last rows reaching the ends of DATETIME. The service writes
-- a zone's rows before any user's counts are in it, and replaces them (and rebuilds those
-- users) when the zone database it runs on says otherwise. UTC is here from the start.
--
-- Only the current week, month and year are ever read, so rows are kept only for a period
-- that can still be: one whose local end is after `UTC_TIMESTAMP() - INTERVAL 2 DAY`. That
-- is a day of grace for clock skew between the service and the database and for the
-- rollover, and a day for the zone's offset (under a day in every zone), which the rule
-- leaves out: it keeps a few more rows, never fewer. A period once out of this window stays
-- out, so the trigger, the removal of a listen and the rebuild apply the same rule each at
-- its own time, and the rows of every period in the window equal a recount of its listens.
-- The rows of periods out of it are stale and deleted by an hourly job.
--
-- Kept by the one trigger on `scrobbles`, which this file replaces with the work of 0008 plus
-- one statement per table, and uncounted by the removal of a listen
-- (reads/listen_deletion.cpp); see 0005 for why there is one trigger. The trigger's read of
-- the user's row is a locking read (every read of a writing statement is, in InnoDB), so a
-- rebuild, which holds that row, and a listen stored meanwhile take turns.

ALTER TABLE `users` ADD COLUMN `period_counts_zone` VARCHAR(64) NULL;
ALTER TABLE `users` ALTER COLUMN `period_counts_zone` SET DEFAULT 'Etc/UTC';

CREATE TABLE `zone_offsets` (
  `zone` VARCHAR(64) NOT NULL,
  `utc_from` DATETIME(6) NOT NULL,
  `utc_until` DATETIME(6) NOT NULL,
  `offset_seconds` INT NOT NULL,
  PRIMARY KEY (`zone`, `utc_from`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

INSERT INTO `zone_offsets` (`zone`, `utc_from`, `utc_until`, `offset_seconds`)
VALUES ('Etc/UTC', '1000-01-01 00:00:00', '9999-12-31 23:59:59.999999', 0);

CREATE TABLE `user_period_artist_counts` (
  `user` BINARY(16) NOT NULL,
  `period` ENUM('week', 'month', 'year') NOT NULL,
  `period_start` DATE NOT NULL,
  `artist` BINARY(16) NOT NULL,
  `plays` BIGINT NOT NULL,
  PRIMARY KEY (`user`, `period`, `period_start`, `artist`),
  KEY `user_period_artist_counts_chart` (`user`, `period`, `period_start`, `plays` DESC, `artist`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE `user_period_track_counts` (
  `user` BINARY(16) NOT NULL,
  `period` ENUM('week', 'month', 'year') NOT NULL,
  `period_start` DATE NOT NULL,
  `track` BINARY(16) NOT NULL,
  `plays` BIGINT NOT NULL,
  PRIMARY KEY (`user`, `period`, `period_start`, `track`),
  KEY `user_period_track_counts_chart` (`user`, `period`, `period_start`, `plays` DESC, `track`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE `user_period_album_counts` (
  `user` BINARY(16) NOT NULL,
  `period` ENUM('week', 'month', 'year') NOT NULL,
  `period_start` DATE NOT NULL,
  `album` BINARY(16) NOT NULL,
  `plays` BIGINT NOT NULL,
  PRIMARY KEY (`user`, `period`, `period_start`, `album`),
  KEY `user_period_album_counts_chart` (`user`, `period`, `period_start`, `plays` DESC, `album`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

DROP TRIGGER IF EXISTS `scrobbles_counted`;

CREATE TRIGGER `scrobbles_counted` AFTER INSERT ON `scrobbles` FOR EACH ROW
BEGIN
  DECLARE `local_day`, `week_start`, `month_start`, `year_start` DATE DEFAULT NULL;
  DECLARE `album_links` BIGINT DEFAULT 0;
  DECLARE `counted_after` DATETIME DEFAULT UTC_TIMESTAMP() - INTERVAL 2 DAY;
  INSERT INTO `user_listen_counts` (`user`, `listens`) VALUES (NEW.`user`, 1)
    ON DUPLICATE KEY UPDATE `listens` = `listens` + 1;
  INSERT INTO `user_slot_counts` (`user`, `slot`, `listens`)
    VALUES (NEW.`user`, FLOOR(TIMESTAMPDIFF(SECOND, '1970-01-01', NEW.`created_at`) / 900), 1)
    ON DUPLICATE KEY UPDATE `listens` = `listens` + 1;
  INSERT INTO `user_hour_counts` (`user`, `hour`, `listens`)
    VALUES (NEW.`user`, FLOOR(TIMESTAMPDIFF(SECOND, '1970-01-01', NEW.`created_at`) / 3600), 1)
    ON DUPLICATE KEY UPDATE `listens` = `listens` + 1;
  INSERT INTO `user_day_counts` (`user`, `day`, `listens`)
    VALUES (NEW.`user`, FLOOR(TIMESTAMPDIFF(SECOND, '1970-01-01', NEW.`created_at`) / 86400), 1)
    ON DUPLICATE KEY UPDATE `listens` = `listens` + 1;
  INSERT INTO `user_track_plays` (`user`, `track`, `plays`, `chart_plays`)
    SELECT NEW.`user`, NEW.`track`, 1, COUNT(*) FROM `track_album`
    WHERE `track_album`.`track` = NEW.`track`
    ON DUPLICATE KEY UPDATE `user_track_plays`.`plays` = `user_track_plays`.`plays` + 1,
      `user_track_plays`.`chart_plays` = `user_track_plays`.`chart_plays` + VALUES(`chart_plays`);
  INSERT INTO `user_artist_plays` (`user`, `artist`, `plays`)
    SELECT NEW.`user`, `track_artist`.`artist`, 1 FROM `track_artist`
    WHERE `track_artist`.`track` = NEW.`track`
    ON DUPLICATE KEY UPDATE `user_artist_plays`.`plays` = `user_artist_plays`.`plays` + 1;
  INSERT INTO `user_album_plays` (`user`, `album`, `plays`)
    SELECT NEW.`user`, `track_album`.`album`, 1 FROM `track_album`
    WHERE `track_album`.`track` = NEW.`track`
    ON DUPLICATE KEY UPDATE `user_album_plays`.`plays` = `user_album_plays`.`plays` + 1;
  -- The local day is within a day of the UTC one, and the latest end of its periods is that
  -- of a week that began in its year: past the window, the zone is not even looked up (an
  -- import of past years costs the counts nothing more).
  IF NEW.`created_at` >= '1900-01-01' AND NEW.`created_at` < '2100-01-01'
      AND MAKEDATE(YEAR(NEW.`created_at` + INTERVAL 1 DAY) + 1, 1) + INTERVAL 7 DAY > `counted_after` THEN
    SET `local_day` = (SELECT DATE(NEW.`created_at` + INTERVAL `zone_offsets`.`offset_seconds` SECOND)
      FROM `users` JOIN `zone_offsets` ON `zone_offsets`.`zone` = `users`.`period_counts_zone`
        AND `zone_offsets`.`utc_from` <= NEW.`created_at`
      WHERE `users`.`uuid` = NEW.`user` AND `users`.`period_counts_zone` = `users`.`timezone`
      ORDER BY `zone_offsets`.`utc_from` DESC LIMIT 1);
  END IF;
  IF `local_day` IS NOT NULL THEN
    -- A period out of the window stays NULL, and is not counted.
    SET `week_start` = `local_day` - INTERVAL WEEKDAY(`local_day`) DAY;
    IF `week_start` + INTERVAL 7 DAY <= `counted_after` THEN SET `week_start` = NULL; END IF;
    SET `month_start` = `local_day` - INTERVAL (DAYOFMONTH(`local_day`) - 1) DAY;
    IF `month_start` + INTERVAL 1 MONTH <= `counted_after` THEN SET `month_start` = NULL; END IF;
    SET `year_start` = MAKEDATE(YEAR(`local_day`), 1);
    IF `year_start` + INTERVAL 1 YEAR <= `counted_after` THEN SET `year_start` = NULL; END IF;
  END IF;
  IF `week_start` IS NOT NULL OR `month_start` IS NOT NULL OR `year_start` IS NOT NULL THEN
    INSERT INTO `user_period_artist_counts` (`user`, `period`, `period_start`, `artist`, `plays`)
      SELECT NEW.`user`, 'week', `week_start`, `artist`, 1 FROM `track_artist`
        WHERE `track` = NEW.`track` AND `week_start` IS NOT NULL
      UNION ALL SELECT NEW.`user`, 'month', `month_start`, `artist`, 1 FROM `track_artist`
        WHERE `track` = NEW.`track` AND `month_start` IS NOT NULL
      UNION ALL SELECT NEW.`user`, 'year', `year_start`, `artist`, 1 FROM `track_artist`
        WHERE `track` = NEW.`track` AND `year_start` IS NOT NULL
      ON DUPLICATE KEY UPDATE `user_period_artist_counts`.`plays` = `user_period_artist_counts`.`plays` + 1;
    SET `album_links` = (SELECT COUNT(*) FROM `track_album` WHERE `track` = NEW.`track`);
    IF `album_links` > 0 THEN
      INSERT INTO `user_period_track_counts` (`user`, `period`, `period_start`, `track`, `plays`)
        SELECT NEW.`user`, 'week', `week_start`, NEW.`track`, `album_links` FROM DUAL
          WHERE `week_start` IS NOT NULL
        UNION ALL SELECT NEW.`user`, 'month', `month_start`, NEW.`track`, `album_links` FROM DUAL
          WHERE `month_start` IS NOT NULL
        UNION ALL SELECT NEW.`user`, 'year', `year_start`, NEW.`track`, `album_links` FROM DUAL
          WHERE `year_start` IS NOT NULL
        ON DUPLICATE KEY UPDATE `user_period_track_counts`.`plays` = `user_period_track_counts`.`plays` + VALUES(`plays`);
      INSERT INTO `user_period_album_counts` (`user`, `period`, `period_start`, `album`, `plays`)
        SELECT NEW.`user`, 'week', `week_start`, `album`, 1 FROM `track_album`
          WHERE `track` = NEW.`track` AND `week_start` IS NOT NULL
        UNION ALL SELECT NEW.`user`, 'month', `month_start`, `album`, 1 FROM `track_album`
          WHERE `track` = NEW.`track` AND `month_start` IS NOT NULL
        UNION ALL SELECT NEW.`user`, 'year', `year_start`, `album`, 1 FROM `track_album`
          WHERE `track` = NEW.`track` AND `year_start` IS NOT NULL
        ON DUPLICATE KEY UPDATE `user_period_album_counts`.`plays` = `user_period_album_counts`.`plays` + 1;
    END IF;
  END IF;
END;
