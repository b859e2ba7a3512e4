-- Listens per user and UTC hour, and per user and UTC day, beside the quarter hours of 0005,
-- so that the activity graph reads a row per day for the days that lie whole inside one of
-- its buckets, a row per hour for the hours that do, and quarter hours only where a bucket
-- starts inside an hour (zones such as Asia/Kolkata). A year of weeks of a listener who
-- plays all day then reads about 1,700 rows instead of 35,000 quarter hours.
--
-- Counted by the one trigger on `scrobbles`, which this file replaces with the same work plus
-- the two new tables, and uncounted by the removal of a listen (reads/listen_deletion.cpp),
-- as the other counts; see 0005 for why there is a single trigger. The trigger is dropped
-- before it is created again: with no trigger left MariaDB removes the table's trigger file,
-- and the new one is written afresh instead of over a backup of the old.
--
--   user_hour_counts   COUNT(*) of scrobbles GROUP BY user and hour since 1970 (UTC)
--   user_day_counts    COUNT(*) of scrobbles GROUP BY user and day since 1970 (UTC)
--
-- Filled from the quarter hours, which hold the same listens already grouped: four quarter
-- hours make an hour and 96 a day (FLOOR keeps the slots before 1970 in their own hour).

CREATE TABLE `user_hour_counts` (
  `user` BINARY(16) NOT NULL,
  `hour` INT NOT NULL,
  `listens` BIGINT NOT NULL,
  PRIMARY KEY (`user`, `hour`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE `user_day_counts` (
  `user` BINARY(16) NOT NULL,
  `day` INT NOT NULL,
  `listens` BIGINT NOT NULL,
  PRIMARY KEY (`user`, `day`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

DROP TRIGGER IF EXISTS `scrobbles_counted`;

INSERT INTO `user_hour_counts` (`user`, `hour`, `listens`)
SELECT `user`, FLOOR(`slot` / 4) AS `whole_hour`, SUM(`listens`)
FROM `user_slot_counts` GROUP BY `user`, `whole_hour`;

INSERT INTO `user_day_counts` (`user`, `day`, `listens`)
SELECT `user`, FLOOR(`slot` / 96) AS `whole_day`, SUM(`listens`)
FROM `user_slot_counts` GROUP BY `user`, `whole_day`;

CREATE TRIGGER `scrobbles_counted` AFTER INSERT ON `scrobbles` FOR EACH ROW
BEGIN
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
END;
