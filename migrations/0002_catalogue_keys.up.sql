-- Keys that let the database refuse a second copy of a catalogue row when two transactions
-- meet the same new artist, album or track at the same moment. Each key states a rule that
-- insert-or-match already keeps for a single caller, so no lawful row is ever refused; the
-- loser of a race gets a duplicate-key error and repeats its transaction, which then
-- matches the winner's row.
--
-- Artists and albums: a row is only created after the look-up by name missed, so names are
-- unique (under the column's collation, the same comparison the look-up uses). A non-empty
-- MusicBrainz id is only stored after the look-up by that id missed, so it is unique too.
-- Spotify ids are not: a call that gives both ids looks up the MusicBrainz id only.

ALTER TABLE `artists`
  DROP KEY `artists_name`,
  ADD UNIQUE KEY `artists_name` (`name`),
  ADD COLUMN `mbid_key` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin
    GENERATED ALWAYS AS (NULLIF(`mbid`, '')) STORED INVISIBLE,
  ADD UNIQUE KEY `artists_mbid_key` (`mbid_key`);

ALTER TABLE `albums`
  DROP KEY `albums_name`,
  ADD UNIQUE KEY `albums_name` (`name`),
  ADD COLUMN `mbid_key` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin
    GENERATED ALWAYS AS (NULLIF(`mbid`, '')) STORED INVISIBLE,
  ADD UNIQUE KEY `albums_mbid_key` (`mbid_key`);

ALTER TABLE `tracks`
  ADD COLUMN `mbid_key` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin
    GENERATED ALWAYS AS (NULLIF(`mbid`, '')) STORED INVISIBLE,
  ADD UNIQUE KEY `tracks_mbid_key` (`mbid_key`);

-- Tracks are matched by name, album and any one shared artist, and a track is only created
-- when no track shares all three, so no two tracks share an (album, artist, name) triple.
-- One row per artist of a new track, written with the track; never read by the service.
CREATE TABLE `track_keys` (
  `album` BINARY(16) NOT NULL,
  `artist` BINARY(16) NOT NULL,
  `name` VARCHAR(512) NOT NULL,
  `track` BINARY(16) NOT NULL,
  PRIMARY KEY (`album`, `artist`, `name`),
  KEY `track_keys_track` (`track`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
