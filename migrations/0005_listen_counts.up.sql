-- Counts of listens kept beside the listens, so that a user's total and all-time charts read a
-- handful of rows however long the history: per user; per user and track; per user and
-- artist; per user and album. Counting the history on every request cost seconds for a user
-- with a million listens.
--
-- A stored listen is counted by a trigger, in the same transaction as its insert, so every
-- writer keeps the counts, whatever path it takes, and a transaction that rolls back takes its
-- counts with it. A removed listen is uncounted by the transaction that removes it
-- (reads/listen_deletion.cpp, the only removal): a second trigger on the table would have
-- MariaDB rewrite the table's trigger file, and under load the rewrite left a backup of it
-- behind ("scrobbles.TRG-"), which then kept DROP DATABASE from removing the folder. A track's artist and album links are
-- written once, with the new track and before its first listen (catalogue/tracks.cpp), and
-- never changed; the counts rely on that. Triggers on the link tables were tried and left out:
-- the look-up of a new track's counts in them locked an empty range that the next listen of
-- the same user inserts into, and fifty tracks ingested at once met in deadlocks. Whoever
-- changes the links of a track that has listens by hand recounts with the four statements
-- below that fill the tables (after emptying them).
--
-- Each table equals a recount of the join it stands for:
--
--   user_listen_counts   COUNT(*) of scrobbles GROUP BY user
--   user_track_plays     plays: COUNT(*) of scrobbles GROUP BY user, track;
--                        chart_plays: plays times the track's album links (the track chart
--                        counts a listen once per album)
--   user_artist_plays    COUNT(*) of scrobbles JOIN track_artist GROUP BY user, artist
--   user_album_plays     COUNT(*) of scrobbles JOIN track_album GROUP BY user, album
--   user_slot_counts     COUNT(*) of scrobbles GROUP BY user and quarter hour (since 1970,
--                        UTC): every zone's local midnight falls on a quarter hour, so these
--                        add up to any local day, week or month of the activity graph
--
-- The removal of a listen takes a row whose count falls to zero away, except a track row
-- whose chart_plays alone is zero (a track without an album still has its plays). The first storing of a listen by a
-- user takes that user's user_listen_counts row, so two transactions storing listens of one
-- user follow each other instead of meeting in the tables after it.
--
-- Descending keys (MariaDB 10.8 and later, MySQL 8) give the charts' order, most plays first
-- and equal counts by key, straight from the index. Filled from the listens already stored
-- before the triggers exist: migrations run before the service serves.

CREATE TABLE `user_listen_counts` (
  `user` BINARY(16) NOT NULL,
  `listens` BIGINT NOT NULL,
  PRIMARY KEY (`user`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE `user_track_plays` (
  `user` BINARY(16) NOT NULL,
  `track` BINARY(16) NOT NULL,
  `plays` BIGINT NOT NULL,
  `chart_plays` BIGINT NOT NULL,
  PRIMARY KEY (`user`, `track`),
  KEY `user_track_plays_chart` (`user`, `chart_plays` DESC, `track`),
  KEY `user_track_plays_track` (`track`, `plays` DESC)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE `user_artist_plays` (
  `user` BINARY(16) NOT NULL,
  `artist` BINARY(16) NOT NULL,
  `plays` BIGINT NOT NULL,
  PRIMARY KEY (`user`, `artist`),
  KEY `user_artist_plays_chart` (`user`, `plays` DESC, `artist`),
  KEY `user_artist_plays_artist` (`artist`, `plays` DESC)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE `user_album_plays` (
  `user` BINARY(16) NOT NULL,
  `album` BINARY(16) NOT NULL,
  `plays` BIGINT NOT NULL,
  PRIMARY KEY (`user`, `album`),
  KEY `user_album_plays_chart` (`user`, `plays` DESC, `album`),
  KEY `user_album_plays_album` (`album`, `plays` DESC)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE `user_slot_counts` (
  `user` BINARY(16) NOT NULL,
  `slot` INT NOT NULL,
  `listens` BIGINT NOT NULL,
  PRIMARY KEY (`user`, `slot`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

INSERT INTO `user_listen_counts` (`user`, `listens`)
SELECT `user`, COUNT(*) FROM `scrobbles` GROUP BY `user`;

INSERT INTO `user_slot_counts` (`user`, `slot`, `listens`)
SELECT `user`, FLOOR(TIMESTAMPDIFF(SECOND, '1970-01-01', `created_at`) / 900) AS `quarter`, COUNT(*)
FROM `scrobbles` GROUP BY `user`, `quarter`;

INSERT INTO `user_track_plays` (`user`, `track`, `plays`, `chart_plays`)
SELECT `played`.`user`, `played`.`track`, `played`.`plays`,
  `played`.`plays` * (SELECT COUNT(*) FROM `track_album` WHERE `track_album`.`track` = `played`.`track`)
FROM (SELECT `user`, `track`, COUNT(*) AS `plays` FROM `scrobbles` GROUP BY `user`, `track`) AS `played`;

INSERT INTO `user_artist_plays` (`user`, `artist`, `plays`)
SELECT `user_track_plays`.`user`, `track_artist`.`artist`, SUM(`user_track_plays`.`plays`)
FROM `user_track_plays` JOIN `track_artist` ON `track_artist`.`track` = `user_track_plays`.`track`
GROUP BY `user_track_plays`.`user`, `track_artist`.`artist`;

INSERT INTO `user_album_plays` (`user`, `album`, `plays`)
SELECT `user_track_plays`.`user`, `track_album`.`album`, SUM(`user_track_plays`.`plays`)
FROM `user_track_plays` JOIN `track_album` ON `track_album`.`track` = `user_track_plays`.`track`
GROUP BY `user_track_plays`.`user`, `track_album`.`album`;

CREATE TRIGGER `scrobbles_counted` AFTER INSERT ON `scrobbles` FOR EACH ROW
BEGIN
  INSERT INTO `user_listen_counts` (`user`, `listens`) VALUES (NEW.`user`, 1)
    ON DUPLICATE KEY UPDATE `listens` = `listens` + 1;
  INSERT INTO `user_slot_counts` (`user`, `slot`, `listens`)
    VALUES (NEW.`user`, FLOOR(TIMESTAMPDIFF(SECOND, '1970-01-01', NEW.`created_at`) / 900), 1)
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
