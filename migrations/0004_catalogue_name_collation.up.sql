-- Catalogue names compare under utf8mb4_unicode_520_ci instead of utf8mb4_unicode_ci. The
-- older collation gives every character outside the Basic Multilingual Plane one and the
-- same weight, so "😀" and "😎" (or two names in CJK Extension B) were one artist, and the
-- listens of the second were stored against the first. The newer one weighs those characters
-- apart and still ignores case and accents; it exists under the same name on MariaDB and
-- MySQL 8.
--
-- It is not finer in every respect: it also equates some texts that the older one kept apart
-- ("Ørjan" and "Orjan", "Æon" and "Aeon", a mathematical "𝐀" and "A"). A catalogue may
-- therefore already hold two rows whose names become equal, and a unique key on the name
-- alone would make this migration fail. Such rows are kept as they are, told apart by
-- `name_variant` (0 for the first row of each name, 1, 2, ... for the others, by key); the
-- service never writes the column, so every row it creates has 0 and is still refused as a
-- second copy of any name. The look-ups prefer a row whose name is the same text byte for
-- byte, so each such row goes on receiving the listens it received before.
--
-- What the older collation already merged stays merged: the listens of "😎" that were stored
-- against "😀" keep pointing at that row, since the name they arrived with was not stored.

ALTER TABLE `artists`
  ADD COLUMN `name_variant` SMALLINT UNSIGNED NOT NULL DEFAULT 0 INVISIBLE;
UPDATE `artists` JOIN (
  SELECT `uuid`, ROW_NUMBER() OVER (
    PARTITION BY `name` COLLATE utf8mb4_unicode_520_ci ORDER BY `uuid`) - 1 AS `variant`
  FROM `artists`) AS `ranked` ON `ranked`.`uuid` = `artists`.`uuid`
SET `artists`.`name_variant` = `ranked`.`variant`
WHERE `ranked`.`variant` > 0;
ALTER TABLE `artists`
  DROP KEY `artists_name`,
  MODIFY `name` VARCHAR(512) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_520_ci NOT NULL,
  ADD UNIQUE KEY `artists_name` (`name`, `name_variant`);

ALTER TABLE `albums`
  ADD COLUMN `name_variant` SMALLINT UNSIGNED NOT NULL DEFAULT 0 INVISIBLE;
UPDATE `albums` JOIN (
  SELECT `uuid`, ROW_NUMBER() OVER (
    PARTITION BY `name` COLLATE utf8mb4_unicode_520_ci ORDER BY `uuid`) - 1 AS `variant`
  FROM `albums`) AS `ranked` ON `ranked`.`uuid` = `albums`.`uuid`
SET `albums`.`name_variant` = `ranked`.`variant`
WHERE `ranked`.`variant` > 0;
ALTER TABLE `albums`
  DROP KEY `albums_name`,
  MODIFY `name` VARCHAR(512) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_520_ci NOT NULL,
  ADD UNIQUE KEY `albums_name` (`name`, `name_variant`);

-- Track names have no unique key of their own; track_keys holds one row per (album, artist,
-- name) of each track, and its names must compare as the tracks' names do.
ALTER TABLE `tracks`
  MODIFY `name` VARCHAR(512) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_520_ci NOT NULL;

ALTER TABLE `track_keys`
  ADD COLUMN `name_variant` SMALLINT UNSIGNED NOT NULL DEFAULT 0 INVISIBLE;
UPDATE `track_keys` JOIN (
  SELECT `album`, `artist`, `track`, ROW_NUMBER() OVER (
    PARTITION BY `album`, `artist`, `name` COLLATE utf8mb4_unicode_520_ci
    ORDER BY `track`) - 1 AS `variant`
  FROM `track_keys`) AS `ranked`
  ON `ranked`.`album` = `track_keys`.`album` AND `ranked`.`artist` = `track_keys`.`artist`
  AND `ranked`.`track` = `track_keys`.`track`
SET `track_keys`.`name_variant` = `ranked`.`variant`
WHERE `ranked`.`variant` > 0;
ALTER TABLE `track_keys`
  DROP PRIMARY KEY,
  MODIFY `name` VARCHAR(512) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_520_ci NOT NULL,
  ADD PRIMARY KEY (`album`, `artist`, `name`, `name_variant`);
