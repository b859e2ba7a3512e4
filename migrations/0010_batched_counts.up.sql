-- The insert trigger of 0009 with a way out of its all-time counts for a writer that counts
-- a whole batch of listens itself (imports/batch_counts.cpp): one multi-row upsert per table
-- for a batch of five hundred listens costs a fraction of five hundred runs of seven
-- statements each, and the trigger's statements were most of an import's time.
--
-- The writer sets the user variable `tunelark_rows_counted_by_writer` to the number of rows
-- its next inserts store, right before them, on the same transaction; every row counts the
-- variable down instead of counting itself. Once those inserts succeeded, the variable is zero
-- again, so it cannot reach a later statement. Should an insert fail part-way, the variable
-- may be left above zero: the writer then has the connection closed instead of returned to
-- the pool (store::Transaction::closeSessionAfter), so no other statement ever runs in a
-- session that holds it. A user variable belongs to its session alone: other sessions never
-- see it, and it takes no lock. The period counts stay the trigger's, as before: a batch of
-- past years' listens skips them with the trigger's cheap test of the time.

DROP TRIGGER IF EXISTS `scrobbles_counted`;

CREATE TRIGGER `scrobbles_counted` AFTER INSERT ON `scrobbles` FOR EACH ROW
BEGIN
  DECLARE `local_day`, `week_start`, `month_start`, `year_start` DATE DEFAULT NULL;
  DECLARE `album_links` BIGINT DEFAULT 0;
  DECLARE `counted_after` DATETIME DEFAULT UTC_TIMESTAMP() - INTERVAL 2 DAY;
  -- A writer that stores many listens in one statement may count their all-time counts
  -- itself, once per batch: it sets the variable to the number of rows it counts, and each
  -- of them takes one off, so the variable is back at zero when that statement ends.
  IF @`tunelark_rows_counted_by_writer` > 0 THEN
    SET @`tunelark_rows_counted_by_writer` = @`tunelark_rows_counted_by_writer` - 1;
  ELSE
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
  END IF;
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
